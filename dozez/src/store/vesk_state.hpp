#pragma once
// A Vesk's persisted life, <folder>/state.json: written whole (pretty, the twenty-three keys in
// field order, with the two of the chain's tip at the mint after "created_at" and the four of a
// melt under way at the end only while they hold anything) at every save; read strictly, with any
// failure giving the default record.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"
#include "store/files.hpp"
#include "store/memory_marks.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kStateFile = "state.json";

// A skill badge minted for the Vesk. Both keys required.
struct EarnedBadge {
  std::string skill_id;
  std::string txid;

  static constexpr std::string_view kName = "EarnedBadge";
  void fields(auto& f) {
    f.required("skill_id", skill_id);
    f.required("txid", txid);
  }

  friend bool operator==(const EarnedBadge&, const EarnedBadge&) = default;
};

// A transaction a melt sent, recorded before its broadcast. "sent" once the chain took it; until
// then (its outcome unknown, or the daemon stopped before the broadcast) a later melt asks the
// chain, keeps it as sent if the chain knows it and forgets it otherwise. "sent" may be absent
// (false); the other keys are required.
struct MeltTx {
  std::string txid;
  std::string what;  // "covenant melt" or "sweep"
  bool sent = false;

  static constexpr std::string_view kName = "MeltTx";
  void fields(auto& f) {
    f.required("txid", txid);
    f.required("what", what);
    f.defaulted("sent", sent);
  }

  friend bool operator==(const MeltTx&, const MeltTx&) = default;
};

// Fields in the order of the written keys.
struct PersistState {
  std::optional<std::string> name;
  bool anchored = false;
  bool ceremony_done = false;
  bool chain_synced = false;
  std::uint64_t wallet_sats = 0;
  std::optional<std::string> mint_txid;
  std::optional<std::string> origin;
  std::optional<std::string> self_portrait;
  std::optional<std::string> owner_journal;
  std::uint64_t reflected_at_blocks = 0;
  std::optional<std::string> first_words;
  std::uint64_t chat_cleared_before = 0;
  std::optional<std::string> covenant_txid;
  std::uint64_t covenant_sats = 0;
  std::optional<std::string> covenant_category;
  std::optional<std::string> covenant_commitment;
  std::optional<std::string> skills_category;
  std::optional<std::string> minting_token_txid;
  std::vector<EarnedBadge> earned_badges;
  // When the Vesk was minted (Unix seconds); 0 for one minted before it was kept.
  std::uint64_t created_at = 0;
  // The chain's tip its mint saw (the height and that block's hash): where its past begins,
  // whatever the machine's clock said. None for one minted before it was kept, off a node, or
  // while its node did not answer.
  std::optional<std::uint64_t> created_height;
  std::optional<std::string> created_hash;
  // Memory entries that never reached memory.vmem and are not told in the chat yet: how many were
  // lost, the file's error and the log's length once the entries waiting then are written (a log
  // grown past it holds the line that told them); and, while entries wait for the file, the log's
  // length when the first of them was held.
  std::uint64_t memory_lost = 0;
  std::optional<std::string> memory_lost_why;
  std::optional<std::uint64_t> memory_lost_at;
  std::optional<std::uint64_t> memory_held_at;
  // What a melt that has not finished judged the Vesk's, for the next melt to finish with once
  // the tokens that told it are gone: the categories (souls) of the State NFTs it melts, and the
  // registries whose tokens it burns.
  std::vector<std::string> melt_souls;
  std::vector<std::string> melt_registries;
  // A melt began (whatever it found to melt) and has not ended: no genesis until a melt ends it.
  bool melt_begun = false;
  // Every transaction the melt's runs sent, in the order they were built.
  std::vector<MeltTx> melt_txs;

  // Every key optional; an absent key keeps the default.
  static constexpr std::string_view kName = "PersistState";
  void fields(auto& f) {
    f.defaulted("name", name);
    f.defaulted("anchored", anchored);
    f.defaulted("ceremony_done", ceremony_done);
    f.defaulted("chain_synced", chain_synced);
    f.defaulted("wallet_sats", wallet_sats);
    f.defaulted("mint_txid", mint_txid);
    f.defaulted("origin", origin);
    f.defaulted("self_portrait", self_portrait);
    f.defaulted("owner_journal", owner_journal);
    f.defaulted("reflected_at_blocks", reflected_at_blocks);
    f.defaulted("first_words", first_words);
    f.defaulted("chat_cleared_before", chat_cleared_before);
    f.defaulted("covenant_txid", covenant_txid);
    f.defaulted("covenant_sats", covenant_sats);
    f.defaulted("covenant_category", covenant_category);
    f.defaulted("covenant_commitment", covenant_commitment);
    f.defaulted("skills_category", skills_category);
    f.defaulted("minting_token_txid", minting_token_txid);
    f.defaulted("earned_badges", earned_badges);
    f.defaulted("created_at", created_at);
    f.defaulted("created_height", created_height);
    f.defaulted("created_hash", created_hash);
    f.defaulted("memory_lost", memory_lost);
    f.defaulted("memory_lost_why", memory_lost_why);
    f.defaulted("memory_lost_at", memory_lost_at);
    f.defaulted("memory_held_at", memory_held_at);
    f.defaulted("melt_souls", melt_souls);
    f.defaulted("melt_registries", melt_registries);
    f.defaulted("melt_begun", melt_begun);
    f.defaulted("melt_txs", melt_txs);
  }

  friend bool operator==(const PersistState&, const PersistState&) = default;
};

nlohmann::ordered_json to_json(const PersistState& state);
// The written form. Throws json::WriteError for text that is not valid UTF-8.
std::string state_text(const PersistState& state);

// The record in <folder>/state.json; the default when the file is missing, unreadable or
// damaged. A damaged file (one that does not parse, or a FIFO, a folder or a file over
// kRecordLimit in its place) is moved aside ("state.json.damaged", numbered) so that the next
// save does not destroy what it held.
PersistState load_state(const fs::path& folder);

// load_state, telling a file that could not be read just now (short of descriptors or memory, an
// I/O or permission error) apart: that one is left as it is and given as the error, for the
// opening to try again later rather than take the default and write it over the file.
std::expected<PersistState, ReadError> load_state_checked(const fs::path& folder);

// The memory marks the record holds (memory_lost, memory_lost_why, memory_lost_at, memory_held_at),
// and the record with them set.
MemoryMarks memory_marks(const PersistState& state);
void set_memory_marks(PersistState& state, const MemoryMarks& marks);

// When the Vesk was minted, as <folder>/state.json says (created_at, seconds since the epoch);
// none when it does not read. Only reads: nothing is moved aside or printed.
std::optional<std::uint64_t> minted_at(const fs::path& folder);

// Replaces <folder>/state.json atomically. A failure is printed ("dozez: cannot serialize
// state: ..." or "dozez: cannot persist state: ...") and returned as that line without
// "dozez: ", with the system's code; the file is then unchanged. The folder is never created
// here.
std::expected<void, Failure> save_state(const fs::path& folder, const PersistState& state);

}  // namespace dozez::store
