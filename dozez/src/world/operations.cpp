#include "world/operations.hpp"

#include <variant>

#include "chain/backend.hpp"
#include "vesk/tx.hpp"

namespace dozez::world {

store::PersistState persisted_state(const WorldState& s) {
  store::PersistState p;
  for_each_mirrored_field(s, p, [](const auto& field, auto& stored) { stored = field; });
  p.ceremony_done = s.birth.ceremony == kCeremonyDone;
  if (const auto& covenant = s.onchain.covenant) {
    p.covenant_txid = covenant->txid;
    p.covenant_sats = covenant->sats;
    p.covenant_category = covenant->category;
    p.covenant_commitment = vesk::tx::to_hex(covenant->commitment);
  }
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
    start = (*state)->birth.ceremony == kCeremonyDone && !(*state)->sync.sync_started;
  }
  if (start) start_chain_sync(world);
}

void start_chain_sync(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state || (*state)->sync.sync_started) return;
  (*state)->sync.sync_started = true;
}

std::optional<std::string> unlock_view(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::nullopt;
  const WorldState& s = **state;
  if (s.onchain.covenant || !s.vesk.anchored || !s.vesk.mint_txid) return std::nullopt;
  return s.vesk.mint_txid;
}

bool reconcile_on_unlock(World& world, const CovenantTracker& tracker) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return false;
  WorldState& s = **state;
  s.onchain.covenant = tracker;
  s.wallet.reserve_sats = tracker.sats;
  persist_state(world, s);
  return true;
}

VoiceSettings voice_settings(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return {};
  const SettingsState& settings = (*state)->settings;
  return {settings.voice_enabled, !settings.voice_path.empty()};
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
    if (!state || (*state)->wallet.operating_sats != 0) return;
    address = (*state)->wallet.address;
  }
  chain::fund_if_simulated(*world.chain(), address, kDemoFundSats);
}

}  // namespace dozez::world
