/*
 * Builds the views of a World, each from copies made under one hold of the state lock, so the
 * fields of one view agree with each other. The helpers at the end are handed the state already
 * locked, which lets progress call them inside its own hold. A level has two sources here: the
 * quests in the memory log earn it, and the covenant's commitment records it on chain.
 */
#include "world/view_ops.hpp"

#include <algorithm>
#include <limits>

#include "tools/registry.hpp"
#include "vesk/level.hpp"

namespace dozez::world {

std::optional<WalletView> wallet_view(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::nullopt;
  const WalletState& w = (*state)->wallet;
  return WalletView{w.address, w.operating_sats, w.reserve_sats};
}

std::optional<NodeSync> sync_view(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::nullopt;
  const ChainSyncState& sync = (*state)->sync;
  return NodeSync{sync.sync_percent, sync.peers};
}

std::optional<QuestsView> quests(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::nullopt;
  return QuestsView{std::string(wire_text((*state)->birth.genesis_stage))};
}

std::optional<CeremonyState> ceremony_view(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::nullopt;
  const WorldState& s = **state;
  CeremonyState view{std::string(wire_text(s.birth.ceremony)), std::nullopt};
  // The words are copied into the view only while the ceremony stands at Seed; at another stage
  // the view goes out without them.
  if (s.birth.ceremony == CeremonyStage::Seed) view.seed_words = s.keys.seed_words;
  return view;
}

std::optional<BlockclockView> blockclock_view(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::nullopt;
  const WorldState& s = **state;
  return BlockclockView{s.wallet.operating_sats, s.wallet.reserve_sats, s.vesk.name};
}

SelfView self_view(World& world) {
  auto state = world.state().lock_unless_poisoned();
  // A poisoned lock gives an empty view, which callers can't tell from a profile with nothing in
  // it.
  if (!state) return {};
  const ProfileState& p = (*state)->profile;
  return SelfView{p.origin, p.self_portrait, p.owner_journal};
}

ProgressView progress(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return {};
  const WorldState& s = **state;
  namespace level = vesk::level;

  ProgressView view;
  view.quests_completed = quest_count(s);
  view.xp = level::points_from_quests(view.quests_completed);
  view.earned_level = level::level_for_points(view.xp);
  view.level = onchain_level(s);
  view.tier = std::string(level::title(view.level));
  view.earned_tier = std::string(level::title(view.earned_level));
  view.xp_to_next = level::points_to_next(view.xp);
  view.level_span = kLevelSpan;
  // Earned level 3 against 2 on chain is claimable; equal levels are not.
  view.claimable = view.level < view.earned_level;
  return view;
}

std::vector<tools::ToolsetDomain> toolset(World& world) {
  // Stays 1 when the lock is poisoned. The guard ends with the if statement, so the toolset is
  // built with the lock released.
  std::uint8_t level = 1;
  if (auto state = world.state().lock_unless_poisoned()) level = (*state)->vesk.level;
  return tools::toolset(level);
}

std::vector<std::string> tool_names(const std::vector<nlohmann::json>& defs) {
  // The names come as views; copying them into strings gives the caller a result that owns its
  // text.
  const std::vector<std::string_view> names = tools::names(defs);
  return {names.begin(), names.end()};
}

std::optional<vesk::covenant::StateCommitment> committed_state(const WorldState& state) {
  const std::optional<CovenantTracker>& covenant = state.onchain.covenant;
  if (!covenant) return std::nullopt;
  return vesk::covenant::StateCommitment::from_bytes(covenant->commitment);
}

std::uint8_t onchain_level(const WorldState& state) {
  const auto committed = committed_state(state);
  // Level 0 and a missing commitment both read as 1, so the result is never below 1.
  return committed && committed->level != 0 ? committed->level : 1;
}

// Walks the whole log on each call, and progress does so with the state lock held, so the hold
// grows with the memory.
std::uint32_t quest_count(const WorldState& state) {
  const auto& log = state.memory.log;
  const auto count = std::count_if(log.begin(), log.end(), [](const vesk::memory::MemoryEntry& e) {
    return e.header.kind == vesk::memory::MemoryKind::Quest;
  });
  // Capped before the cast: 4294967296 quests would otherwise wrap to 0.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(count), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace dozez::world
