#include "world/operations.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "chain/backend.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "store/memory_marks.hpp"
#include "vesk/hex.hpp"
#include "vesk/tx.hpp"
#include "world/genesis_values.hpp"

namespace dozez::world {

store::MemoryMarks memory_marks(const WorldState& s) {
  store::MemoryMarks marks;
  const LostEntries& lost = s.memory.lost;
  marks.lost = lost.count;
  if (!lost.why.empty()) marks.lost_why = lost.why;
  // While a loss waits to be told, nothing enters the log but the entries held now and then the
  // line that tells it, and the marks are written again once they have: a start that finds the
  // log grown past them knows the loss was told, whatever became of that write.
  if (lost.count > 0) marks.lost_at = s.memory.log.size() + s.memory.held.size();
  // Entries held now are marked (the log does not grow while they wait): a start that finds the
  // log no longer than the mark knows they died with the process.
  marks.held_at = lost.held_at_stop;
  if (!marks.held_at && !s.memory.held.empty()) marks.held_at = s.memory.log.size();
  return marks;
}

store::PersistState persisted_state(const WorldState& s) {
  store::PersistState p;
  for_each_mirrored_field(s, p, [](const auto& field, auto& stored) { stored = field; });
  // A clear counts the entries held for memory.vmem too; on disk it goes no further than the log
  // the file holds, as a held entry may be lost with the process.
  p.chat_cleared_before = std::min<std::uint64_t>(p.chat_cleared_before, s.memory.log.size());
  store::set_memory_marks(p, memory_marks(s));
  p.ceremony_done = s.birth.ceremony == CeremonyStage::Done;
  if (const auto& covenant = s.onchain.covenant) {
    p.covenant_txid = covenant->txid;
    p.covenant_sats = covenant->sats;
    p.covenant_category = covenant->category;
    p.covenant_commitment = vesk::hex::encode(covenant->commitment);
  }
  return p;
}

namespace {

// Where state.json refused the memory's marks, memory.mark takes them (written in place, it needs
// no new space), so that a full disk does not keep the next start from telling a loss; once
// state.json takes them again, memory.mark gives way to it.
void keep_marks(const World& world, const WorldState& s, bool state_file_took) {
  MarksOnDisk& disk = s.memory.marks_on_disk;
  store::MemoryMarks now = memory_marks(s);
  if (state_file_took && !disk.in_mark_file) {
    disk.marks = std::move(now);
    return;
  }
  if (!state_file_took && disk.marks == now) return;
  store::MarkRecord record{disk.mark_sequence + 1, std::nullopt};
  if (!state_file_took) record.marks = now;
  if (auto written = store::write_memory_marks(world.home(), record); !written) {
    console::failure(world.vesk_id() + ": memory.mark did not take the memory's marks: " + written.error().message());
    return;
  }
  disk = MarksOnDisk{std::move(now), record.sequence, !state_file_took};
}

}  // namespace

std::expected<void, store::Failure> persist_state(const World& world, const WorldState& state) {
  if (!world.writes_files()) return {};
  auto saved = store::save_state(world.home(), persisted_state(state));
  keep_marks(world, state, saved.has_value());
  return saved;
}

std::optional<std::string> unlock_view(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<std::string> {
           if (s.onchain.covenant || !s.vesk.anchored) return std::nullopt;
           return s.vesk.mint_txid;
         }).value_or(std::nullopt);
}

bool reconcile_on_unlock(World& world, const CovenantTracker& tracker) {
  return with_state(world, [&](WorldState& s) {
           s.onchain.covenant = tracker;
           s.wallet.reserve_sats = tracker.sats;
           persist_state(world, s);
         }).has_value();
}

std::optional<std::string> name(World& world) {
  return with_state(world, [](const WorldState& s) { return s.vesk.name; }).value_or(std::nullopt);
}

std::string display_name(World& world) { return name_or_default(name(world)); }

boost::asio::awaitable<bool> demo_fund(WorldPtr world) {
  const std::shared_ptr<chain::ChainBackend> backend = world->chain();
  if (!chain::is_simulated(*backend)) co_return true;
  // Acts plan from the coins under the same lock, so none sees a credit land mid-plan.
  auto acting = co_await world->act_lock().lock();
  const auto address = with_state(*world, [](const WorldState& s) -> std::optional<std::string> {
                         if (s.wallet.operating_sats != 0) return std::nullopt;
                         return s.wallet.address;
                       }).value_or(std::nullopt);
  if (!address) co_return true;
  // The recorded balance lags the chain: an earlier credit may not be recorded yet.
  const chain::CoinList held = co_await chain::list_coins_checked(*backend, *address);
  if (!held || !held->empty()) co_return true;
  // It writes the ledger's file (a failure has its console line there).
  const auto funded =
      co_await runtime::run_blocking([&] { return chain::fund_if_simulated(*backend, *address, kDemoFundSats); });
  co_return funded.has_value();
}

}  // namespace dozez::world
