/*
 * Turns the snapshots a World hands out into JSON objects for the routes and events.
 * nlohmann::json finds these overloads by argument type, so a record can be assigned into a larger
 * JSON value and is converted on the way. Each overload first assigns a fresh object, which drops
 * whatever `out` held, and then adds its keys. ordered_json keeps insertion order, so the order of
 * the statements is the order of the keys on the wire. The functions read only the record they are
 * given: they take no lock and work nothing out.
 */
#include "world/views.hpp"

#include "json/write.hpp"

namespace dozez::world {

using json::or_null;

void to_json(nlohmann::ordered_json& out, const WalletView& v) {
  out = nlohmann::ordered_json::object();
  out["address"] = v.address;
  out["operatingSats"] = v.operating_sats;
  out["reserveSats"] = v.reserve_sats;
}

void to_json(nlohmann::ordered_json& out, const QuestsView& v) {
  out = nlohmann::ordered_json::object();
  out["mint"] = v.mint;
}

// `level` is a std::uint8_t, which nlohmann::json stores as a number and not as a character: level
// 7 is written as 7.
void to_json(nlohmann::ordered_json& out, const VeskSummary& v) {
  out = nlohmann::ordered_json::object();
  out["id"] = v.id;
  out["name"] = or_null(v.name);
  out["tier"] = v.tier;
  out["level"] = v.level;
  out["anchored"] = v.anchored;
  out["isNodeHost"] = v.is_node_host;
  out["mintTxid"] = or_null(v.mint_txid);
  out["category"] = or_null(v.category);
  out["avatarUrl"] = or_null(v.avatar_url);
}

void to_json(nlohmann::ordered_json& out, const NodeSync& v) {
  out = nlohmann::ordered_json::object();
  // The one number writer turns a value that is not finite into null.
  out["syncPercent"] = v.sync_percent;
  out["peers"] = v.peers;
}

void to_json(nlohmann::ordered_json& out, const CeremonyState& v) {
  out = nlohmann::ordered_json::object();
  out["step"] = v.step;
  // Set to null first so that the key is there at every stage; words, when present, replace it
  // below.
  out["seedWords"] = nullptr;
  if (v.seed_words) {
    // ordered_json keeps its members in a vector, so adding another key to `out` while `words` is
    // in use could leave the reference dangling. Append the words before any later key.
    auto& words = out["seedWords"] = nlohmann::ordered_json::array();
    for (const vesk::SecureString& word : *v.seed_words) words.push_back(word.view());
  }
}

void to_json(nlohmann::ordered_json& out, const SelfView& v) {
  out = nlohmann::ordered_json::object();
  out["origin"] = or_null(v.origin);
  out["selfPortrait"] = or_null(v.self_portrait);
  out["ownerJournal"] = or_null(v.owner_journal);
}

void to_json(nlohmann::ordered_json& out, const ProgressView& v) {
  out = nlohmann::ordered_json::object();
  out["level"] = v.level;
  out["tier"] = v.tier;
  out["earnedLevel"] = v.earned_level;
  out["earnedTier"] = v.earned_tier;
  out["xp"] = v.xp;
  out["questsCompleted"] = v.quests_completed;
  out["xpToNext"] = v.xp_to_next;
  out["levelSpan"] = v.level_span;
  // Copied like the other figures, not compared again here: whoever fills the record keeps it in
  // step with the two levels.
  out["claimable"] = v.claimable;
}

void to_json(nlohmann::ordered_json& out, const BadgeView& v) {
  out = nlohmann::ordered_json::object();
  out["id"] = v.id;
  out["name"] = v.name;
  out["icon"] = v.icon;
  out["description"] = v.description;
  out["requirement"] = v.requirement;
  out["earned"] = v.earned;
  out["available"] = v.available;
  out["txid"] = or_null(v.txid);
}

void to_json(nlohmann::ordered_json& out, const MemoryStatus& v) {
  out = nlohmann::ordered_json::object();
  out["blocks"] = v.blocks;
  out["merkleRoot"] = v.merkle_root;
  out["lastAnchorTxid"] = or_null(v.last_anchor_txid);
  out["anchoredUpToDate"] = v.anchored_up_to_date;
}

void to_json(nlohmann::ordered_json& out, const MemoryBlockView& v) {
  out = nlohmann::ordered_json::object();
  out["index"] = v.index;
  out["ts"] = v.ts;
  // The key differs from the member's name because `class` is a reserved word in C++.
  out["class"] = v.class_name;
  out["lane"] = v.lane;
  out["hash"] = v.hash;
  out["anchored"] = v.anchored;
  out["speaker"] = or_null(v.speaker);
  out["mind"] = or_null(v.mind);
  out["model"] = or_null(v.model);
  out["anchorTx"] = or_null(v.anchor_tx);
  out["preview"] = v.preview;
}

void to_json(nlohmann::ordered_json& out, const ChatLine& v) {
  out = nlohmann::ordered_json::object();
  out["role"] = v.role;
  out["model"] = or_null(v.model);
  out["text"] = v.text;
  out["ts"] = v.ts;
  // An array also when empty: an owner line always carries [].
  out["tools"] = nlohmann::ordered_json::array();
  for (const std::string& label : v.tools) out["tools"].push_back(label);
}

}  // namespace dozez::world
