/*
 * Builds the short texts for a model request that went wrong: unreachable, answered with an error
 * status, silent from the start, or stalled mid-reply. request_failure_text picks between the
 * first two by whether a status arrived, and the key is hidden there or in answered_text through
 * redact. cannot_reach_text hides nothing itself, so whoever calls it directly must redact the
 * error first.
 */
#include "llm/failure.hpp"

#include <utility>

#include "text/text.hpp"

namespace dozez::llm {

namespace {

// "30" for whole seconds, "0.25" otherwise (short limits are used in tests).
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string out = std::to_string(ms / 1000);
  if (const auto rest = ms % 1000; rest != 0) {
    std::string frac = std::to_string(rest);
    // Restores the leading zeros that to_string drops: 1050 ms leaves a rest of 50, padded to
    // "050" and trimmed to "05", giving "1.05". The padding counts on a limit that is not
    // negative.
    frac.insert(0, 3 - frac.size(), '0');
    while (frac.ends_with('0')) frac.pop_back();
    out += '.' + frac;
  }
  return out;
}

}  // namespace

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // Resuming behind the three asterisks keeps the search from matching its own replacement, so
  // even a secret of "*" comes to an end.
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

std::string cannot_reach_text(std::string_view provider, std::string_view error) {
  std::string out = "cannot reach ";
  out += provider;
  out += ": ";
  out += error;
  return out;
}

std::string answered_text(std::string_view provider, long status, std::string_view body, std::string_view api_key) {
  const std::string text = redact(text::repair_utf8(body), api_key);
  std::string out(provider);
  out += " answered ";
  out += status_text(status);
  out += ": ";
  out += text::first_chars(text, kExcerptChars);
  return out;
}

std::string request_failure_text(std::string_view provider, const http_client::Error& error, std::string_view api_key) {
  if (error.status != 0) return answered_text(provider, error.status, "", api_key);
  return cannot_reach_text(provider, redact(error.message, api_key));
}

std::string first_answer_text(std::string_view provider, std::chrono::milliseconds limit, bool ollama) {
  std::string out(provider);
  out += " didn't answer within ";
  out += seconds_text(limit);
  out += 's';
  if (ollama) out += " — even a cold model load should fit; is Ollama running?";
  return out;
}

std::string stalled_text(std::string_view provider, std::chrono::milliseconds limit) {
  return std::string(provider) + " stalled mid-reply (no data for " + seconds_text(limit) + "s)";
}

}  // namespace dozez::llm
