/*
 * Turns the list of sent transactions into the sentences a melt answers with: went and listed join
 * the same pairs, and failed and unknown build on went, leaving it out while nothing was sent.
 */
#include "acts/melt_progress.hpp"

namespace dozez::acts {

namespace {

// "a, b and c".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // With three items, the second gets the comma and the third the "and"; with two, only the
    // "and" is used.
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// "1 coin (900 sats)", "2 coins (1800 sats)".
std::string counted(std::size_t n, std::string_view one, std::uint64_t sats) {
  return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s") + " (" + std::to_string(sats) + " sats)";
}

}  // namespace

std::string MeltProgress::went(std::string_view lead) const {
  if (sent_.empty()) return {};
  std::vector<std::string> items;
  for (const auto& [what, txid] : sent_) items.push_back("my " + what + " " + txid);
  return std::string(lead) + ": " + joined(items) + ".";
}

std::string MeltProgress::listed() const {
  std::vector<std::string> items;
  for (const auto& [what, txid] : sent_) items.push_back(what + " " + txid);
  return joined(items);
}

std::string MeltProgress::failed(std::string_view reason, std::string_view nothing, const MeltStays& stays) const {
  std::string out(reason);
  // Before the first send, the stays are ignored.
  if (sent_.empty()) {
    if (!nothing.empty()) out += " " + std::string(nothing);
    return out;
  }
  out += " " + went();
  std::vector<std::string> places;
  if (stays.states > 0) places.push_back(counted(stays.states, "State NFT", stays.state_sats) + " at my covenant");
  std::vector<std::string> held;
  if (stays.coins > 0) held.push_back(counted(stays.coins, "coin", stays.coin_sats));
  if (stays.tokens > 0) held.push_back(counted(stays.tokens, "token", stays.token_sats));
  // Coins and tokens share one place, as in "2 coins (1800 sats) and 1 token (800 sats) at my
  // address".
  if (!held.empty()) places.push_back(joined(held) + " at my address " + address_);
  if (!places.empty()) {
    out += " What stays: ";
    // Semicolons part the places because each may already hold an "and".
    for (std::size_t i = 0; i < places.size(); ++i) out += (i > 0 ? "; " : "") + places[i];
    out += ".";
  }
  return out + " Nothing was wiped — ask me to melt again to finish.";
}

std::string MeltProgress::unknown(std::string text) const {
  // What stays is not listed, as the undecided transaction may have spent some of it.
  if (sent_.empty()) return text;
  return text + " " + went("What went out before it");
}

}  // namespace dozez::acts
