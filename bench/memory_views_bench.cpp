// A World's memory views over long logs: the block list of a 5,000-entry log whose covenant
// commits to its first 4,000 entries (every entry opened, the anchored prefix found from the
// Merkle frontier), against the bare loop that opens the same entries with the lane keys; and
// the memory summary of a 10,000-entry log, against one core-library root over the whole log
// (what the summary cost before the frontier). Each is timed in pairs with its reference, in
// alternating order: the medians, and the median of the per-pair ratios with its range.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "chain/backend.hpp"
#include "support/memory_logs.hpp"
#include "support/pairs.hpp"
#include "vesk/covenant.hpp"
#include "vesk/memory.hpp"
#include "world/memory_log.hpp"
#include "world/world.hpp"

namespace {

namespace mem = vesk::memory;
using dozez::world::World;

constexpr std::size_t kBlocksLog = 5'000;
constexpr std::size_t kAnchored = 4'000;
constexpr std::size_t kSummaryLog = 10'000;

using bench_support::log_lanes;
using bench_support::log_signer;

// A conversation as the World stores it: owner lines and replies (sealed lane), narration and
// tool use (conveyable).
mem::MemoryLog build_log(std::size_t n) {
  return bench_support::build_log(n, [](std::size_t i) {
    const std::string number = std::to_string(i);
    switch (i % 4) {
      case 0:
        return std::pair{mem::MemoryKind::Conversation,
                         "owner: what did the chain do while I slept, entry " + number + "?"};
      case 1:
        return std::pair{mem::MemoryKind::Conversation,
                         "self[anthropic|claude-sonnet]: Three blocks came in; entry " + number +
                             "."};
      case 2: return std::pair{mem::MemoryKind::System, std::string("tool node_status")};
      default:
        return std::pair{mem::MemoryKind::System,
                         "self: The mempool is quiet tonight, entry " + number + "."};
    }
  });
}

const mem::MemoryLog& cached_log(std::size_t n) {
  static const mem::MemoryLog blocks = build_log(kBlocksLog);
  static const mem::MemoryLog summary = build_log(kSummaryLog);
  return n == kBlocksLog ? blocks : summary;
}

// A World without a folder holding `log`, its covenant committing to the first `anchored`
// entries; its frontier built as the World's opening builds it.
std::shared_ptr<World> world_with(const mem::MemoryLog& log, std::size_t anchored) {
  dozez::world::WorldState state(log_signer(), vesk::SecretKey::generate());
  state.vesk.id = "bench";
  state.keys.lanes = log_lanes();
  state.memory.log = log;
  state.memory.frontier = dozez::world::MerkleFrontier(log);
  vesk::covenant::StateCommitment commitment;
  commitment.merkle_root = mem::merkle_root_prefix(log, anchored);
  const auto bytes = commitment.to_bytes();
  state.onchain.covenant = dozez::world::CovenantTracker{
      std::string(64, 'a'), std::string(64, 'b'), vesk::Bytes(bytes.begin(), bytes.end()), 1000};
  return std::make_shared<World>("bench", 0, std::filesystem::path(), dozez::chain::make_sim(false),
                                 dozez::world::WorldContext{dozez::world::EventSender(16), {}},
                                 std::move(state));
}

}  // namespace

// The whole block list (the anchored prefix, then every entry opened and taken apart) against
// the same entries opened with the lane keys in a bare loop.
static void BM_MemoryBlocksVsBareLoop(benchmark::State& state) {
  const auto world = world_with(cached_log(kBlocksLog), kAnchored);
  const mem::MemoryLog& log = cached_log(kBlocksLog);
  bench_support::Pairs pairs;
  for (auto _ : state) {
    bool right = true;
    pairs.time(
        [&] {
          auto rows = dozez::world::memory_blocks(*world);
          right = rows && rows->size() == kBlocksLog && (*rows)[kAnchored - 1].anchored && !(*rows)[kAnchored].anchored;
          benchmark::DoNotOptimize(rows);
        },
        [&] {
          for (std::size_t j = 0; j < log.size(); ++j) benchmark::DoNotOptimize(mem::open_entry(log, j, log_lanes()));
        });
    if (!right) {
      state.SkipWithError("wrong block list");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlocksLog));
  pairs.report(state, "blocks_ms", "per_bare_loop");
}
BENCHMARK(BM_MemoryBlocksVsBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// Only the anchored prefix, from the frontier: the part of the block list that was quadratic.
static void BM_AnchoredPrefix(benchmark::State& state) {
  const auto world = world_with(cached_log(kBlocksLog), kAnchored);
  auto locked = world->state().lock();
  for (auto _ : state) {
    if (dozez::world::anchored_prefix(*locked) != kAnchored) {
      state.SkipWithError("wrong prefix");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAnchored));
}
BENCHMARK(BM_AnchoredPrefix)->Unit(benchmark::kMillisecond);

// The memory summary of a 10,000-entry log against one root over the whole log by the core
// library, in microseconds.
static void BM_MemoryViewVsWholeRoot(benchmark::State& state) {
  const auto world = world_with(cached_log(kSummaryLog), kSummaryLog);
  const mem::MemoryLog& log = cached_log(kSummaryLog);
  bench_support::Pairs pairs;
  for (auto _ : state) {
    bool right = true;
    pairs.take(
        [&] {
          return 1000 * bench_support::millis_of([&] {
                   auto view = dozez::world::memory_view(*world);
                   right = view && view->anchored_up_to_date;
                   benchmark::DoNotOptimize(view);
                 });
        },
        [&] { return 1000 * bench_support::millis_of([&] { benchmark::DoNotOptimize(mem::merkle_root(log)); }); });
    if (!right) {
      state.SkipWithError("wrong summary");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSummaryLog));
  pairs.report(state, "view_us", "per_whole_root");
}
BENCHMARK(BM_MemoryViewVsWholeRoot)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);
