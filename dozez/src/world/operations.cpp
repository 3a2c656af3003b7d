#include "world/operations.hpp"

#include <variant>

#include "chain/sim.hpp"
#include "vesk/tx.hpp"

namespace dozez::world {

store::PersistState persisted_state(const WorldState& s) {
  store::PersistState p;
  p.name = s.vesk.name;
  p.anchored = s.vesk.anchored;
  p.ceremony_done = s.ceremony == kCeremonyDone;
  p.chain_synced = s.chain_synced;
  p.wallet_sats = s.operating_sats;
  p.mint_txid = s.vesk.mint_txid;
  p.origin = s.origin;
  p.self_portrait = s.self_portrait;
  p.owner_journal = s.owner_journal;
  p.reflected_at_blocks = s.reflected_at_blocks;
  p.first_words = s.first_words;
  p.chat_cleared_before = s.chat_cleared_before;
  if (s.covenant) {
    p.covenant_txid = s.covenant->txid;
    p.covenant_sats = s.covenant->sats;
    p.covenant_category = s.covenant->category;
    p.covenant_commitment = vesk::tx::to_hex(s.covenant->commitment);
  }
  p.skills_category = s.skills_category;
  p.minting_token_txid = s.minting_token_txid;
  p.earned_badges = s.earned_badges;
  return p;
}

void persist_state(const World& world, const WorldState& state) {
  if (world.home().empty()) return;
  // save_state prints its own failure; the World keeps its values in memory.
  (void)store::save_state(world.home(), persisted_state(state));
}

void resume_after_unlock(World& world) {
  bool start = false;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state) return;
    start = (*state)->ceremony == kCeremonyDone && !(*state)->sync_started;
  }
  if (start) start_chain_sync(world);
}

void start_chain_sync(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state || (*state)->sync_started) return;
  (*state)->sync_started = true;
}

std::optional<std::string> unlock_view(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::nullopt;
  const WorldState& s = **state;
  if (s.covenant || !s.vesk.anchored || !s.vesk.mint_txid) return std::nullopt;
  return s.vesk.mint_txid;
}

bool reconcile_on_unlock(World& world, const CovenantTracker& tracker) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return false;
  WorldState& s = **state;
  s.covenant = tracker;
  s.reserve_sats = tracker.sats;
  persist_state(world, s);
  return true;
}

VoiceSettings voice_settings(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return {};
  return {(*state)->voice_enabled, !(*state)->voice_path.empty()};
}

std::optional<std::string> name(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::nullopt;
  return (*state)->vesk.name;
}

std::string display_name(World& world) { return name(world).value_or("Vesk"); }

void demo_fund(World& world) {
  std::string address;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state || (*state)->operating_sats != 0) return;
    address = (*state)->address;
  }
  if (auto* sim = std::get_if<chain::Sim>(world.chain().get())) {
    chain::sim_fund(sim->chain, address, kDemoFundSats);
  }
}

}  // namespace dozez::world
