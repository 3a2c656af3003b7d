#include "world/chain_sync.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "chain/backend.hpp"
#include "runtime/clock.hpp"
#include "world/emit.hpp"
#include "world/genesis_gate.hpp"
#include "world/operations.hpp"
#include "world/speech.hpp"

namespace dozez::world {

namespace {

// The wallet part of one reading; the stage may move on a first allowance.
std::optional<SyncWallet> apply_balance(WorldState& s, std::uint64_t balance, bool read) {
  WalletState& w = s.wallet;
  const bool first_reading = !std::exchange(s.sync.balance_read, true);
  if (balance == w.operating_sats) {
    // The allowance an earlier opening saw arrive, still there: the stage is not kept, so the
    // quest goes on from it, without the arrival being told again.
    if (first_reading && balance != 0 && s.birth.genesis_stage == GenesisStage::Unfunded) {
      s.birth.genesis_stage = GenesisStage::Queued;
    }
    return std::nullopt;
  }
  bool first_allowance = false;
  if (balance != 0 && s.birth.genesis_stage == GenesisStage::Unfunded) {
    first_allowance = true;
    // Read and sealed: the watcher starts the mint on this pass, as if it had been proposed.
    s.birth.genesis_stage = read && s.profile.origin_sealed ? GenesisStage::Proposed : GenesisStage::Queued;
  }
  w.operating_sats = balance;
  return SyncWallet{WalletView{w.address, w.operating_sats, w.reserve_sats}, s.birth.genesis_stage,
                    first_allowance, read, s.profile.origin_sealed};
}

void announce_mint(const WorldPtr& world) {
  emit(*world, events::QuestUpdate{world->vesk_id(), QuestsView{std::string(wire_text(GenesisStage::Proposed))}});
  start_genesis(world);
}

}  // namespace

std::optional<std::string> operating_address(World& world) {
  auto address = with_state(world, [](const WorldState& s) { return s.wallet.address; });
  if (!address) return std::nullopt;
  return std::move(*address);
}

std::optional<SyncUpdate> update_sync(World& world, double percent, std::uint8_t peers,
                                      std::optional<std::uint64_t> balance) {
  auto update = with_state(world, [&](WorldState& s) {
    SyncUpdate u;
    ChainSyncState& sync = s.sync;
    const bool read = percent >= 100.0;
    bool dirty = false;

    u.changed = std::abs(percent - sync.sync_percent) > kSmallestSyncChange || peers != sync.peers;
    sync.sync_percent = percent;
    sync.peers = peers;
    if (read && !sync.chain_synced) {
      sync.chain_synced = true;
      dirty = true;
    }

    for (const SyncNarration& row : kSyncNarration) {
      if (percent < row.threshold) continue;
      if (std::find(sync.sync_marks.begin(), sync.sync_marks.end(), row.threshold) != sync.sync_marks.end()) continue;
      sync.sync_marks.push_back(row.threshold);
      // Passed before the seal: marked, never spoken.
      if (s.profile.origin_sealed) u.lines.emplace_back(row.line);
    }

    // Until the catch-up at unlock has read the chain, a restored Vesk's own balance is no
    // allowance and its identity may yet be found: no mint is proposed.
    if (read && s.profile.origin_sealed && s.birth.caught_up && s.birth.genesis_stage == GenesisStage::Queued) {
      s.birth.genesis_stage = GenesisStage::Proposed;
      u.propose = true;
    }

    if (balance && s.birth.caught_up) {
      u.wallet = apply_balance(s, *balance, read);
      dirty = dirty || u.wallet.has_value();
    }
    if (dirty) persist_state(world, s);
    return u;
  });
  if (!update) return std::nullopt;
  return std::move(*update);
}

boost::asio::awaitable<void> sync_pass(WorldPtr world) {
  chain::ChainBackend& chain = *world->chain();
  const chain::SyncStatus reading = co_await chain::sync_status(chain, world->steady_clock().now());
  const auto coins = co_await chain::list_coins_checked(chain, operating_address(*world).value_or(std::string()));
  const std::optional<std::uint64_t> balance =
      coins ? std::optional<std::uint64_t>(chain::total_value(*coins)) : std::nullopt;

  const auto u = update_sync(*world, reading.progress, reading.peers, balance);
  if (!u) co_return;
  if (u->changed) emit(*world, events::NodeSync{reading.progress, reading.peers});
  for (const std::string& line : u->lines) say(world, line, true);
  if (const auto& w = u->wallet) {
    emit(*world, events::WalletDelta{world->vesk_id(), w->wallet});
    if (w->first_allowance) {
      if (w->read && w->sealed) {
        announce_mint(world);
      } else {
        emit(*world, events::QuestUpdate{world->vesk_id(), QuestsView{std::string(wire_text(w->stage))}});
        if (!w->read) say(world, std::string(kFirstAllowanceLine), false);
      }
    }
  }
  if (u->propose) announce_mint(world);
}

boost::asio::awaitable<void> chain_sync_task(WorldPtr world) {
  for (;;) {
    co_await runtime::sleep_for(world->steady_clock(), kSyncPause);
    if (world->retired().load()) co_return;
    co_await sync_pass(world);
  }
}

}  // namespace dozez::world
