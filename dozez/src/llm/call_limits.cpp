/*
 * Puts the time limits on a model request and, when the call fails, turns the client's error into
 * text. Both steps take the head limit from first_answer_limit, so the text names the limit the
 * request ran under as long as the caller passes the same limits to both.
 */
#include "llm/call_limits.hpp"

#include "llm/failure.hpp"

namespace dozez::llm {

Millis first_answer_limit(std::string_view provider, const StreamLimits& limits) {
  return provider == "ollama" ? limits.ollama_first_answer : limits.first_answer;
}

void apply_limits(http_client::ClientRequest& request, std::string_view provider, const StreamOptions& options) {
  request.head_timeout = first_answer_limit(provider, options.limits);
  request.connect_timeout = Millis{0};
  request.total_timeout = Millis{0};
  request.idle_timeout = options.limits.stall;
  request.stop = options.stop;
}

std::string limited_call_failure(const MindConfig& mind, const http_client::Error& error, const StreamLimits& limits,
                                 std::string_view broken_prefix) {
  const std::string& provider = mind.provider;
  // A 2xx status means the head had arrived and the body failed. An idle timeout under status 500
  // is therefore not reported as a stall but goes to request_failure_text.
  const bool body_of_2xx = error.status >= 200 && error.status <= 299;
  if (error.kind == http_client::ErrorKind::head_timeout) {
    return first_answer_text(provider, first_answer_limit(provider, limits), provider == "ollama");
  }
  if (body_of_2xx && error.kind == http_client::ErrorKind::idle_timeout) return stalled_text(provider, limits.stall);
  if (body_of_2xx) return std::string(broken_prefix) + redact(error.message, mind.apiKey);
  return request_failure_text(provider, error, mind.apiKey);
}

}  // namespace dozez::llm
