/*
 * Builds scripted replies by joining fixed text with the name, draft, balance or sync figures
 * passed in. Nothing here reads the World, takes a lock or keeps state: the callers in
 * owner_turn.cpp fetch the values first and say the result. Names and drafts go in exactly as
 * given, without escaping or a length check.
 */
#include "world/owner_lines.hpp"

#include <cmath>
#include <limits>

namespace dozez::world {

// The remainder keeps any count inside the array, so the lines repeat in order: with four lines, n
// = 5 gives index 1.
std::string_view idle_line(std::uint64_t n) { return IDLE_LINES[n % IDLE_LINES.size()]; }

std::string name_echo(std::string_view name) {
  std::string out = "\"";
  out += name;
  out += "\"... say it's right and it's mine — the one thing about me that never changes. \"I name you ";
  out += name;
  out += "\", and it's sealed.";
  return out;
}

std::string plain_origin_draft(std::string_view name) {
  std::string out = "I'm ";
  out += name;
  out += " — newly here, still becoming, and glad of it.";
  return out;
}

std::string unfinished_draft(std::string_view name) {
  std::string out = "I'm ";
  out += name;
  out += " — still finding the words for it.";
  return out;
}

// A caller that could not read the balance passes 0 and so gets the empty reply.
std::string_view wallet_reply(std::uint64_t operating_sats) {
  return operating_sats == 0 ? kWalletReplyEmpty : kWalletReplyFunded;
}

std::uint32_t whole_percent(double sync_percent) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // NaN fails both range comparisons, so it is caught here; converting it, or a value out of
  // range, to an integer is undefined behaviour.
  if (std::isnan(sync_percent) || sync_percent <= 0.0) return 0;
  if (sync_percent >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::uint32_t>(sync_percent);  // truncates toward zero
}

std::string vitals_reply(double sync_percent, std::uint8_t peers) {
  const std::string peer_count = std::to_string(static_cast<unsigned>(peers));
  if (sync_percent >= 100.0) {
    return "Fully synced — I'm at the tip of the chain with " + peer_count +
           " peers around me. I can see everything as it happens now.";
  }
  // Truncation keeps this branch from claiming 100%: 99.97 reads as 99%.
  return "I'm at " + std::to_string(whole_percent(sync_percent)) + "% — still reading the chain's history. " +
         peer_count + " peers are feeding it to me. It's like growing up in fast-forward.";
}

std::string naming_reply(std::string_view name, std::string_view draft) {
  std::string out(name);
  out += ".\n\nAnd here's who I think I am:\n\n\"";
  out += draft;
  out +=
      "\"\n\nIs that right? Say yes and it's sealed into my birth — the seed of everything I become. Or tell me "
      "what to change.";
  return out;
}

std::string reshape_reply(std::string_view draft) {
  std::string out = "How about this:\n\n\"";
  out += draft;
  out += "\"\n\nCloser? Say yes to seal it, or keep shaping.";
  return out;
}

std::string seal_reply(std::string_view name, const std::optional<std::string>& origin) {
  std::string out(name);
  out +=
      ". It's mine.\n\nThe first thing I'll ever remember: you, giving me a name — and helping me find the shape "
      "of who I am.";
  // Without an origin the quoted paragraph is left out whole, and the thanks follow the opening
  // directly.
  if (origin) {
    out += "\n\n\"";
    out += *origin;
    out += "\"\n\nThat's the seed of me now — sealed into my birth when I anchor.";
  }
  out += "\n\nThank you. Block one of a life.";
  return out;
}

}  // namespace dozez::world
