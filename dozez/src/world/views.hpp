#pragma once
// Records a World keeps current and hands out by copy: its wallet figures, its genesis quest,
// its summary, and the snapshots its views and memory operations take. Routes answer them and
// events carry them, always in the same JSON form (keys in the order below; a missing value is
// null, never left out).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/bytes.hpp"

namespace dozez::world {

// {"address","operatingSats","reserveSats"}
struct WalletView {
  std::string address;  // the receiving address; empty until known
  std::uint64_t operating_sats = 0;
  std::uint64_t reserve_sats = 0;  // bonded by the covenant

  friend bool operator==(const WalletView&, const WalletView&) = default;
};

// {"mint"}: "unfunded", "queued", "proposed" or "anchored".
struct QuestsView {
  std::string mint;

  friend bool operator==(const QuestsView&, const QuestsView&) = default;
};

// {"id","name","tier","level","anchored","isNodeHost","mintTxid","category","avatarUrl"}
struct VeskSummary {
  std::string id;
  std::optional<std::string> name;  // none until named
  std::string tier;                 // the title of its level
  std::uint8_t level = 1;
  bool anchored = false;  // its genesis is on chain
  bool is_node_host = false;
  std::optional<std::string> mint_txid;
  std::optional<std::string> category;    // token category from the genesis
  std::optional<std::string> avatar_url;  // the data URL the owner uploaded

  friend bool operator==(const VeskSummary&, const VeskSummary&) = default;
};

// {"step","seedWords"}: the birth ceremony's stage, and the recovery phrase's words only while
// the stage is "seed" (kept in wiping storage until they are written).
struct CeremonyState {
  std::string step;
  std::optional<std::vector<vesk::SecureString>> seed_words;

  friend bool operator==(const CeremonyState&, const CeremonyState&) = default;
};

// {"syncPercent","peers"}
struct NodeSync {
  double sync_percent = 0;
  std::uint8_t peers = 0;

  friend bool operator==(const NodeSync&, const NodeSync&) = default;
};

// What the block clock shows of a Vesk.
struct BlockclockView {
  std::uint64_t operating_sats = 0;
  std::uint64_t reserve_sats = 0;
  std::optional<std::string> name;

  friend bool operator==(const BlockclockView&, const BlockclockView&) = default;
};

// {"origin","selfPortrait","ownerJournal"}: each none while the document does not exist.
struct SelfView {
  std::optional<std::string> origin;
  std::optional<std::string> self_portrait;
  std::optional<std::string> owner_journal;

  friend bool operator==(const SelfView&, const SelfView&) = default;
};

// {"level","tier","earnedLevel","earnedTier","xp","questsCompleted","xpToNext","levelSpan",
//  "claimable"}
struct ProgressView {
  std::uint8_t level = 0;        // on chain
  std::string tier;              // its title
  std::uint8_t earned_level = 0;  // what the completed quests have earned
  std::string earned_tier;
  std::uint32_t xp = 0;
  std::uint32_t quests_completed = 0;
  std::uint32_t xp_to_next = 0;
  std::uint32_t level_span = 0;
  bool claimable = false;  // earned_level > level

  friend bool operator==(const ProgressView&, const ProgressView&) = default;
};

// {"id","name","icon","description","requirement","earned","available","txid"}
struct BadgeView {
  std::string id;  // the four-letter skill code
  std::string name;
  std::string icon;
  std::string description;
  std::string requirement;
  bool earned = false;     // minted: the Vesk's earned badges hold this code
  bool available = false;  // not minted, and the Vesk qualifies
  std::optional<std::string> txid;  // of the minting, when earned

  friend bool operator==(const BadgeView&, const BadgeView&) = default;
};

// {"blocks","merkleRoot","lastAnchorTxid","anchoredUpToDate"}
struct MemoryStatus {
  std::uint64_t blocks = 0;  // entries in the log
  std::string merkle_root;   // of the whole log, 64 lowercase hex digits in byte order
  std::optional<std::string> last_anchor_txid;  // the covenant's transaction
  bool anchored_up_to_date = false;             // the covenant commits to merkle_root

  friend bool operator==(const MemoryStatus&, const MemoryStatus&) = default;
};

// {"index","ts","class","lane","hash","anchored","speaker","mind","model","anchorTx","preview"}
struct MemoryBlockView {
  std::uint64_t index = 0;  // the sequence number in the entry's header
  std::uint64_t ts = 0;     // Unix milliseconds
  std::string class_name;   // the kind: "conversation", ..., "system"
  std::string lane;         // "sealed" or "conveyable"
  std::string hash;         // the entry hash, 64 lowercase hex digits
  bool anchored = false;    // inside the prefix the covenant commits to
  std::optional<std::string> speaker;    // "owner" or "vesk"
  std::optional<std::string> mind;       // provider of a model's reply
  std::optional<std::string> model;      // model of a model's reply
  std::optional<std::string> anchor_tx;  // the covenant's transaction, on anchored rows
  std::string preview;  // the text after its prefix, "<sealed>" or "<binary>"

  friend bool operator==(const MemoryBlockView&, const MemoryBlockView&) = default;
};

// A memory text taken apart: who spoke, which mind and model, and what was said.
struct TranscriptLine {
  std::optional<std::string> speaker;  // "owner" or "vesk"
  std::optional<std::string> mind;
  std::optional<std::string> model;
  std::string text;

  friend bool operator==(const TranscriptLine&, const TranscriptLine&) = default;
};

// One conversation turn read back from the memory log.
struct MemoryTurn {
  std::string role;  // "user", "assistant" or "tool" (content: the tool's name)
  std::string content;
  std::optional<std::string> model;
  std::uint64_t ts = 0;  // Unix milliseconds

  friend bool operator==(const MemoryTurn&, const MemoryTurn&) = default;
};

// {"role","model","text","ts","tools"}: one row of the visible chat history.
struct ChatLine {
  std::string role;  // "user" or "vesk"
  std::optional<std::string> model;
  std::string text;
  std::uint64_t ts = 0;            // Unix milliseconds
  std::vector<std::string> tools;  // activity labels of the tools used for this reply

  friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

// The JSON objects, for json::write_compact or as values inside other records (routes and
// events share these). Text is written as UTF-8, unescaped beyond JSON's own escapes.
void to_json(nlohmann::ordered_json& out, const WalletView& v);
void to_json(nlohmann::ordered_json& out, const QuestsView& v);
void to_json(nlohmann::ordered_json& out, const VeskSummary& v);
void to_json(nlohmann::ordered_json& out, const NodeSync& v);  // a percent not finite: null
void to_json(nlohmann::ordered_json& out, const CeremonyState& v);
void to_json(nlohmann::ordered_json& out, const SelfView& v);
void to_json(nlohmann::ordered_json& out, const ProgressView& v);
void to_json(nlohmann::ordered_json& out, const BadgeView& v);
void to_json(nlohmann::ordered_json& out, const MemoryStatus& v);
void to_json(nlohmann::ordered_json& out, const MemoryBlockView& v);
void to_json(nlohmann::ordered_json& out, const ChatLine& v);

}  // namespace dozez::world
