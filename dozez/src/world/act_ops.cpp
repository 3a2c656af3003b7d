/*
 * Reads and updates a Vesk's state around its chain actions: genesis, checkpoint, level-up,
 * badges, melt and catch-up. A plan function copies out, under the lock, what an action needs;
 * once there is a transaction, a record function stores its outcome. Nothing here builds or sends
 * a transaction itself. Both kinds go through with_state, which gives no value when the state is
 * poisoned: some functions flatten that to false or nullopt, while those returning Locked keep it
 * apart from their own result. Lasting changes are persisted in the same hold, whereas the
 * catch-up and retry flags are only set in memory.
 */
#include "world/act_ops.hpp"

#include <algorithm>
#include <utility>

#include "node/registries.hpp"
#include "text/text.hpp"
#include "world/emit.hpp"
#include "world/genesis_values.hpp"
#include "world/memory_log.hpp"
#include "world/operations.hpp"
#include "world/summary.hpp"
#include "world/tool_ops.hpp"
#include "world/view_ops.hpp"

namespace dozez::world {

namespace {

OraclePublicKey oracle_public_key(const WorldState& s) {
  return s.keys.oracle_key.public_key().compressed();
}

vesk::Bytes commitment_bytes(const vesk::covenant::StateCommitment& commitment) {
  const auto bytes = commitment.to_bytes();
  return vesk::Bytes(bytes.begin(), bytes.end());
}

// Moves the covenant, when there is one, to the transaction that now holds it; its category and
// value stay.
void move_covenant(WorldState& s, std::string_view txid,
                   const vesk::covenant::StateCommitment& commitment) {
  // Without a covenant this is a no-op; record_checkpoint then still writes the state and returns
  // true.
  if (!s.onchain.covenant) return;
  s.onchain.covenant->txid = std::string(txid);
  s.onchain.covenant->commitment = commitment_bytes(commitment);
}

// Runs `change` on the locked state and writes state.json in the same hold; false when poisoned.
template <class F>
bool record(World& world, F&& change) {
  // True says the change was made under the lock; the outcome of persist_state is not part of it.
  // Functions that must report a failed write, such as record_melt_tx, call with_state directly.
  return with_state(world, [&](WorldState& s) {
           change(s);
           persist_state(world, s);
         }).has_value();
}

}  // namespace

// The node's label carries the display name in front of `label`, while the event has the bare
// label beside the Vesk's id.
void note_own_tx(World& world, std::string_view label, std::string_view txid) {
  node::label_tx(display_name(world) + " · " + std::string(label), txid);
  emit(world, events::ChainTx{world.vesk_id(), std::string(label), std::string(txid)});
}

// ---- genesis ----

std::optional<GenesisPlan> genesis_plan(World& world) {
  return with_state(world, [](WorldState& s) -> std::optional<GenesisPlan> {
           // The root is computed once and used for both the plan and the identity digest, so the
           // two agree.
           const auto root = memory_root(s);
           const auto agent_public = s.keys.agent_key.public_key();
           // The first flag holds when either sign of an earlier genesis is present. record_melt
           // clears the covenant but not `anchored`, so a melted Vesk still counts as anchored.
           // The second flag holds once a melt has left any trace.
           return GenesisPlan{s.wallet.address, root,
                              identity_digest(s.vesk.name, s.profile.origin, agent_public, root),
                              s.keys.agent_key, oracle_public_key(s),
                              s.vesk.anchored || s.onchain.covenant.has_value(),
                              s.onchain.melt_begun || !s.onchain.melt_souls.empty() ||
                                  !s.onchain.melt_registries.empty()};
         }).value_or(std::nullopt);
}

std::optional<std::string> first_words_view(World& world) { return name(world); }

// Changes memory only; this call does not write state.json.
bool set_first_words(World& world, std::string_view words) {
  return with_state(world, [&](WorldState& s) {
           s.profile.first_words = std::string(text::trim_white_space(words));
         }).has_value();
}

std::optional<GenesisRecord> record_genesis(World& world, std::string_view txid,
                                            std::string_view category,
                                            const vesk::covenant::StateCommitment& commitment) {
  // All fields change in one hold, so no other holder of the lock sees an anchored Vesk without
  // its covenant. The reserve goes into both the wallet and the tracker from the same constant,
  // and the summary is made last so that it shows the new state.
  return with_state(world, [&](WorldState& s) -> std::optional<GenesisRecord> {
           s.birth.genesis_stage = GenesisStage::Anchored;
           s.vesk.anchored = true;
           s.vesk.mint_txid = std::string(txid);
           s.vesk.category = std::string(category);
           s.wallet.reserve_sats = kGenesisReserveSats;
           s.onchain.covenant = CovenantTracker{std::string(txid), std::string(category),
                                                commitment_bytes(commitment), kGenesisReserveSats};
           persist_state(world, s);
           return GenesisRecord{s.birth.genesis_stage, vesk_summary(s)};
         }).value_or(std::nullopt);
}

// ---- checkpoint and level-up ----

Locked<std::optional<CheckpointPlan>> checkpoint_plan(World& world) {
  return with_state(world, [](WorldState& s) -> std::optional<CheckpointPlan> {
    if (!s.onchain.covenant) return std::nullopt;
    return CheckpointPlan{*s.onchain.covenant, oracle_public_key(s), s.keys.agent_key,
                          memory_root(s), s.wallet.address};
  });
}

Locked<std::optional<LevelUpPlan>> levelup_plan(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<LevelUpPlan> {
    if (!s.onchain.covenant) return std::nullopt;
    // The one plan here that carries the oracle key itself besides its public key.
    return LevelUpPlan{*s.onchain.covenant, oracle_public_key(s), s.keys.agent_key,
                       s.keys.oracle_key,   quest_count(s),       s.wallet.address};
  });
}

// The remarks are dropped, not returned. True means the state could be used, even if there were no
// remarks to clear.
bool take_block_remarks(World& world) {
  return with_state(world, [](WorldState& s) { s.conversation.block_remarks.clear(); })
      .has_value();
}

bool record_checkpoint(World& world, std::string_view txid,
                       const vesk::covenant::StateCommitment& commitment) {
  return record(world, [&](WorldState& s) { move_covenant(s, txid, commitment); });
}

std::optional<VeskSummary> record_level_up(World& world, std::string_view txid,
                                           const vesk::covenant::StateCommitment& commitment,
                                           std::uint8_t level, std::string_view title) {
  // Level and title come from the caller as a pair; neither is derived from the other here. The
  // summary is taken after both are set, in the same hold.
  return with_state(world, [&](WorldState& s) -> std::optional<VeskSummary> {
           move_covenant(s, txid, commitment);
           s.vesk.level = level;
           s.vesk.tier = std::string(title);
           persist_state(world, s);
           return vesk_summary(s);
         }).value_or(std::nullopt);
}

// ---- skill badges ----

std::optional<BadgePlan> badges_to_mint(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<BadgePlan> {
           // A missing covenant does not prevent a plan, it only leaves the category empty. An
           // empty badge list means nothing to mint, whereas nullopt means the state was poisoned.
           std::optional<std::string> covenant_category;
           if (s.onchain.covenant) covenant_category = s.onchain.covenant->category;
           return BadgePlan{unminted_badge_codes(SKILL_BADGES, s), s.keys.agent_key,
                            s.wallet.address, std::move(covenant_category),
                            s.onchain.skills_category, s.onchain.minting_token_txid};
         }).value_or(std::nullopt);
}

std::vector<SkillBadge> unminted_badge_codes(std::span<const SkillBadge> table,
                                             const WorldState& state) {
  const std::vector<BadgeView> rows = badge_views_collect(table, state);
  std::vector<SkillBadge> badges;
  // Relies on badge_views_collect giving one row per table entry in table order, so that rows[i]
  // describes table[i]; fewer rows would be read past the end.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (rows[i].available) badges.push_back(table[i]);
  }
  return badges;
}

bool record_skills_registry(World& world, std::string_view category,
                            std::string_view minting_token_txid) {
  return record(world, [&](WorldState& s) {
    s.onchain.skills_category = std::string(category);
    s.onchain.minting_token_txid = std::string(minting_token_txid);
  });
}

bool record_badges_minted(World& world, std::string_view badge_txid, std::string_view skill_code) {
  return record(world, [&](WorldState& s) {
    // The minting token moves with each mint. If it was held by transaction A and the badge was
    // minted in B, the next BadgePlan carries B, and the earned badge records B too. Repeated
    // calls are not filtered, so call this once per mint.
    s.onchain.minting_token_txid = std::string(badge_txid);
    s.onchain.earned_badges.push_back({std::string(skill_code), std::string(badge_txid)});
  });
}

// ---- incoming payments ----

std::optional<std::string> address_view(World& world) { return tool_address(world); }

// ---- melt ----

MeltPreflight melt_preflight(World& world) {
  // These defaults stand when the state is poisoned; the name also stays when the Vesk has none.
  MeltPreflight preflight{std::string(kUnnamedVesk), world.vesk_id(), std::nullopt};
  with_state(world, [&](const WorldState& s) {
    if (s.vesk.name) preflight.name = *s.vesk.name;
    preflight.mint_txid = s.vesk.mint_txid;
  });
  return preflight;
}

std::optional<MeltPlan> melt_plan(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<MeltPlan> {
           // The covenant is copied as an optional, so a plan can still be made after record_melt
           // has cleared it. The souls, registries and transactions kept so far go along, letting
           // a melt continue from what was recorded.
           return MeltPlan{s.keys.agent_key,         s.wallet.address,
                           s.onchain.covenant,        oracle_public_key(s),
                           s.onchain.skills_category, s.onchain.minting_token_txid,
                           melt_plan_rows(s),         s.onchain.melt_souls,
                           s.onchain.melt_registries, s.onchain.melt_txs};
         }).value_or(std::nullopt);
}

std::vector<store::EarnedBadge> melt_plan_rows(const WorldState& state) {
  return state.onchain.earned_badges;
}

bool record_melt(World& world) {
  return record(world, [](WorldState& s) {
    // The melt mark, its lists and the operating balance stay as they are; only the covenant and
    // its reserve go.
    s.onchain.covenant.reset();
    s.wallet.reserve_sats = 0;
  });
}

namespace {

// Marks the melt begun and adds `souls` and `registries` to those kept, each once, in order;
// writes state.json when the mark is new or either grew. When state.json does not take it, the
// change is undone with `undo`, else kept in memory alone. Whether anything was new, or the
// store's failure.
std::expected<bool, store::Failure> keep_melt(World& world, WorldState& s, std::span<const std::string> souls,
                                              std::span<const std::string> registries, bool undo) {
  // The old sizes suffice for an undo because `add` only appends. With {a, b} kept and {b, c, c}
  // found, the list becomes {a, b, c}, and resizing to 2 restores {a, b}.
  const bool begun = s.onchain.melt_begun;
  const std::size_t kept_souls = s.onchain.melt_souls.size();
  const std::size_t kept_registries = s.onchain.melt_registries.size();
  const auto add = [](std::vector<std::string>& kept, std::span<const std::string> found) {
    for (const auto& item : found) {
      if (std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(item);
    }
  };
  s.onchain.melt_begun = true;
  add(s.onchain.melt_souls, souls);
  add(s.onchain.melt_registries, registries);
  // The first call writes even when both spans are empty, since the mark itself is new.
  if (begun && s.onchain.melt_souls.size() == kept_souls && s.onchain.melt_registries.size() == kept_registries) {
    return false;
  }
  auto saved = persist_state(world, s);
  if (!saved) {
    if (undo) {
      s.onchain.melt_begun = begun;
      s.onchain.melt_souls.resize(kept_souls);
      s.onchain.melt_registries.resize(kept_registries);
    }
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

}  // namespace

Locked<std::expected<void, store::Failure>> record_melt_judgement(World& world, std::span<const std::string> souls,
                                                                  std::span<const std::string> registries) {
  return with_state(world, [&](WorldState& s) -> std::expected<void, store::Failure> {
    // With undo on, a failed write leaves memory as it was, so a retry sees the same items as new
    // and writes again. Whether anything was new is not passed on; both cases are success.
    auto kept = keep_melt(world, s, souls, registries, true);
    if (!kept) return std::unexpected(std::move(kept.error()));
    return {};
  });
}

Locked<std::expected<void, store::Failure>> record_melt_tx(World& world, std::string_view what, std::string_view txid) {
  return with_state(world, [&](WorldState& s) -> std::expected<void, store::Failure> {
    auto& txs = s.onchain.melt_txs;
    // A transaction already noted is success without a write, and keeps its first `what` and its
    // `sent` value.
    if (std::any_of(txs.begin(), txs.end(), [&](const store::MeltTx& t) { return t.txid == txid; })) return {};
    txs.push_back({std::string(txid), std::string(what), false});
    auto saved = persist_state(world, s);
    // The lock is still held, so the last element is the one just added.
    if (!saved) txs.pop_back();
    return saved;
  });
}

// Second step after record_melt_tx, which notes the transaction as not sent: it is now either
// marked sent or forgotten. An unknown txid changes nothing, yet the state is written and true
// returned.
bool settle_melt_tx(World& world, std::string_view txid, bool sent) {
  return record(world, [&](WorldState& s) {
    auto& txs = s.onchain.melt_txs;
    const auto same = [&](const store::MeltTx& t) { return t.txid == txid; };
    if (!sent) {
      std::erase_if(txs, same);
      return;
    }
    if (const auto t = std::find_if(txs.begin(), txs.end(), same); t != txs.end()) t->sent = true;
  });
}

// A poisoned state also reads as false.
bool melt_begun(World& world) {
  return with_state(world, [](const WorldState& s) { return s.onchain.melt_begun; }).value_or(false);
}

Locked<std::expected<bool, store::Failure>> record_melt_found(World& world, std::span<const std::string> souls) {
  // Undo is off here: souls found stay in memory even when the write fails and the failure is
  // returned. An empty span still marks the melt begun.
  return with_state(world, [&](WorldState& s) { return keep_melt(world, s, souls, {}, false); });
}

// ---- the catch-up with the chain ----

bool claim_catch_up(World& world) {
  // Test and set happen in one hold, so two callers cannot both win: the first finds false and
  // gets true, later ones get false until release_catch_up.
  return with_state(world, [](WorldState& s) { return !std::exchange(s.birth.catching_up, true); }).value_or(false);
}

// Whoever got true from claim_catch_up must call this when done, or later claims keep failing.
void release_catch_up(World& world) {
  with_state(world, [](WorldState& s) { s.birth.catching_up = false; });
}

bool ask_genesis_retry(World& world) {
  return with_state(world, [](WorldState& s) { s.birth.genesis_retry = true; }).has_value();
}

bool take_genesis_retry(World& world) {
  // Reading clears the flag, so several requests made before one take count as a single retry.
  return with_state(world, [](WorldState& s) { return std::exchange(s.birth.genesis_retry, false); }).value_or(false);
}

std::optional<WalletView> record_operating_balance(World& world, std::uint64_t sats) {
  return with_state(world, [&](WorldState& s) -> std::optional<WalletView> {
           WalletState& w = s.wallet;
           // An unchanged balance causes no write. With 5000 stored, 5000 gives nullopt, while
           // 4200 is saved and returned in a view with the reserve untouched. A poisoned state
           // gives nullopt as well.
           if (w.operating_sats == sats) return std::nullopt;
           w.operating_sats = sats;
           persist_state(world, s);
           return WalletView{w.address, w.operating_sats, w.reserve_sats};
         }).value_or(std::nullopt);
}

}  // namespace dozez::world
