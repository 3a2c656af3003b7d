// One prompt assembly of a mind turn (its context and the on-chain state line) over logs of
// 1,000 and 10,000 entries: only the newest 40 entries are opened and quests are counted from
// the headers, so the longer log costs about the same. The reference is the bare loop that opens
// the newest 40 entries with the lane keys, timed in pairs with the assembly in alternating
// order: the medians in microseconds, and the median of the per-pair ratios with its range.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "chain/backend.hpp"
#include "support/memory_logs.hpp"
#include "support/pairs.hpp"
#include "vesk/memory.hpp"
#include "world/prompt/contexts.hpp"
#include "world/world.hpp"

namespace {

namespace mem = vesk::memory;
using dozez::world::World;

constexpr std::size_t kOpened = 40;

using bench_support::log_lanes;
using bench_support::log_signer;

// A lived-in log: owner lines, replies with the model that wrote them, tools used, and a quest
// now and then.
mem::MemoryLog build_log(std::size_t n) {
  return bench_support::build_log(n, [](std::size_t i) {
    const std::string number = std::to_string(i);
    switch (i % 5) {
      case 0:
        return std::pair{mem::MemoryKind::Conversation,
                         "owner: how is the chain tonight, entry " + number + "?"};
      case 1:
        return std::pair{mem::MemoryKind::System, std::string("tool node_status")};
      case 2:
        return std::pair{
            mem::MemoryKind::Conversation,
            "self[anthropic|claude-sonnet]: Three blocks came in; entry " + number + "."};
      case 3:
        return std::pair{mem::MemoryKind::Quest, "quest checkpoint " + number};
      default:
        return std::pair{mem::MemoryKind::Conversation,
                         "self: The mempool is quiet, entry " + number + "."};
    }
  });
}

const mem::MemoryLog& cached_log(std::size_t n) {
  static const mem::MemoryLog small = build_log(1'000);
  static const mem::MemoryLog large = build_log(10'000);
  return n == 1'000 ? small : large;
}

std::shared_ptr<World> world_with(const mem::MemoryLog& log) {
  dozez::world::WorldState state(log_signer(), vesk::SecretKey::generate());
  state.vesk.id = "1a2b3c4d";
  state.vesk.name = "Ember";
  state.wallet.address = "bitcoincash:qbench";
  state.keys.lanes = log_lanes();
  state.memory.log = log;
  state.memory.frontier = dozez::world::MerkleFrontier(log);
  state.profile.origin = "Kindled from a spark on a quiet night.";
  state.conversation.block_remarks = {"[#900000] you said: \"a quiet one\""};
  return std::make_shared<World>(
      "1a2b3c4d", 0, std::filesystem::path(), dozez::chain::make_sim(false),
      dozez::world::WorldContext{dozez::world::EventSender(16), {}}, std::move(state));
}

}  // namespace

// One assembly (the mind-turn context and the on-chain state line) against the newest 40 entries
// opened with the lane keys in a bare loop.
static void BM_PromptAssemblyVsOpenNewest40(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  const auto world = world_with(cached_log(entries));
  const mem::MemoryLog& log = cached_log(entries);
  bench_support::Pairs pairs;
  for (auto _ : state) {
    bool right = true;
    pairs.take(
        [&] {
          return 1000 * bench_support::millis_of([&] {
                   auto context = dozez::world::mind_turn_context(*world);
                   auto line = dozez::world::onchain_state_line(*world);
                   right = context && context->history.size() >= 20 && line;
                   benchmark::DoNotOptimize(context);
                   benchmark::DoNotOptimize(line);
                 });
        },
        [&] {
          return 1000 * bench_support::millis_of([&] {
                   for (std::size_t j = log.size() - kOpened; j < log.size(); ++j) {
                     benchmark::DoNotOptimize(mem::open_entry(log, j, log_lanes()));
                   }
                 });
        });
    if (!right) {
      state.SkipWithError("no context");
      break;
    }
  }
  pairs.report(state, "assembly_us", "per_open_newest");
}
BENCHMARK(BM_PromptAssemblyVsOpenNewest40)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

// The on-chain state line alone: the part that walks every header.
static void BM_OnchainStateLine(benchmark::State& state) {
  const auto world = world_with(cached_log(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(dozez::world::onchain_state_line(*world));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnchainStateLine)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);
