/*
 * Turns a PersistState into JSON text and back, and keeps it as one file in a folder. Saving goes
 * through to_json and state_text to an atomic write; loading reads the text under a size limit and
 * parses it into a fresh record. Nothing is cached and no lock is taken here, so a caller that
 * loads, changes and saves must keep other writers out itself, or the later save drops the earlier
 * change.
 */
#include "store/vesk_state.hpp"

#include "json/record.hpp"
#include "json/write.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"

namespace dozez::store {

// Keys land in the file in the order they are assigned here. This list is kept by hand beside
// PersistState::fields: a field added only there would be read but lost at the next save.
nlohmann::ordered_json to_json(const PersistState& s) {
  nlohmann::ordered_json badges = nlohmann::ordered_json::array();
  for (const EarnedBadge& b : s.earned_badges) {
    nlohmann::ordered_json badge;
    badge["skill_id"] = b.skill_id;
    badge["txid"] = b.txid;
    badges.push_back(std::move(badge));
  }
  nlohmann::ordered_json j;
  j["name"] = json::or_null(s.name);
  j["anchored"] = s.anchored;
  j["ceremony_done"] = s.ceremony_done;
  j["chain_synced"] = s.chain_synced;
  j["wallet_sats"] = s.wallet_sats;
  j["mint_txid"] = json::or_null(s.mint_txid);
  j["origin"] = json::or_null(s.origin);
  j["self_portrait"] = json::or_null(s.self_portrait);
  j["owner_journal"] = json::or_null(s.owner_journal);
  j["reflected_at_blocks"] = s.reflected_at_blocks;
  j["first_words"] = json::or_null(s.first_words);
  j["chat_cleared_before"] = s.chat_cleared_before;
  j["covenant_txid"] = json::or_null(s.covenant_txid);
  j["covenant_sats"] = s.covenant_sats;
  j["covenant_category"] = json::or_null(s.covenant_category);
  j["covenant_commitment"] = json::or_null(s.covenant_commitment);
  j["skills_category"] = json::or_null(s.skills_category);
  j["minting_token_txid"] = json::or_null(s.minting_token_txid);
  j["earned_badges"] = std::move(badges);
  j["created_at"] = s.created_at;
  // Left out while unknown, as in every file written before the mint kept them.
  if (s.created_height) j["created_height"] = *s.created_height;
  // Tested apart from the height, so a record holding just one of the two writes just that one.
  if (s.created_hash) j["created_hash"] = *s.created_hash;
  j["memory_lost"] = s.memory_lost;
  j["memory_lost_why"] = json::or_null(s.memory_lost_why);
  j["memory_lost_at"] = json::or_null(s.memory_lost_at);
  j["memory_held_at"] = json::or_null(s.memory_held_at);
  // Left out while empty, as in every file written before a melt kept them.
  if (!s.melt_souls.empty()) j["melt_souls"] = s.melt_souls;
  if (!s.melt_registries.empty()) j["melt_registries"] = s.melt_registries;
  // Written only when true; an absent key reads back as false, so the round trip holds.
  if (s.melt_begun) j["melt_begun"] = true;
  if (!s.melt_txs.empty()) {
    nlohmann::ordered_json txs = nlohmann::ordered_json::array();
    for (const MeltTx& t : s.melt_txs) {
      nlohmann::ordered_json tx;
      tx["txid"] = t.txid;
      tx["what"] = t.what;
      tx["sent"] = t.sent;
      txs.push_back(std::move(tx));
    }
    j["melt_txs"] = std::move(txs);
  }
  return j;
}

std::string state_text(const PersistState& state) { return json::write_pretty(to_json(state)); }

// Drops the ReadError, so a file that failed to read looks the same as a new folder.
PersistState load_state(const fs::path& folder) { return load_state_checked(folder).value_or(PersistState{}); }

std::expected<PersistState, ReadError> load_state_checked(const fs::path& folder) {
  const fs::path file = folder / kStateFile;
  auto text = read_file(file, kRecordLimit);
  if (!text) {
    // A missing file is a fresh start with nothing to move, so it is told apart before the refused
    // and the passing errors.
    if (text.error().missing()) return PersistState{};
    // What no writer leaves in its place (a FIFO, a folder, a file too large) is damaged.
    if (!text.error().refused()) return std::unexpected(std::move(text.error()));
    (void)move_aside(file, text.error().why);
    return PersistState{};
  }
  auto state = json::read<PersistState>(*text);
  if (!state) {
    (void)move_aside(file, "is damaged (" + state.error().message + ")");
    // Empty braces make an expected holding a default PersistState, not an error: the caller sees
    // success.
    return {};
  }
  return std::move(*state);
}

// Filled by position, so this order must follow the members of MemoryMarks.
MemoryMarks memory_marks(const PersistState& state) {
  return {state.memory_lost, state.memory_lost_why, state.memory_lost_at, state.memory_held_at};
}

void set_memory_marks(PersistState& state, const MemoryMarks& marks) {
  state.memory_lost = marks.lost;
  state.memory_lost_why = marks.lost_why;
  state.memory_lost_at = marks.lost_at;
  state.memory_held_at = marks.held_at;
}

// Parses the whole record, so a bad value under another key also gives none. A record that reads
// but lacks created_at gives 0, not none.
std::optional<std::uint64_t> minted_at(const fs::path& folder) {
  auto text = read_file(folder / kStateFile, kRecordLimit);
  if (!text) return std::nullopt;
  auto state = json::read<PersistState>(*text);
  if (!state) return std::nullopt;
  return state->created_at;
}

std::expected<void, Failure> save_state(const fs::path& folder, const PersistState& state) {
  std::string text;
  try {
    text = state_text(state);
  } catch (const json::WriteError& e) {
    std::string line = std::string("cannot serialize state: ") + e.what();
    console::failure(line);
    // The code stays empty because no system call failed; the line is moved only after it was
    // printed.
    return std::unexpected(Failure{std::move(line), {}});
  }
  if (auto written = write_atomic(folder / kStateFile, text); !written) {
    const Failure failure{"cannot persist state", written.error()};
    console::failure(failure.text());
    return std::unexpected(failure);
  }
  return {};
}

}  // namespace dozez::store
