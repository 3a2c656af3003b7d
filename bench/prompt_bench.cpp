// One prompt assembly of a mind turn (its context and the on-chain state line) over logs of
// 1,000 and 10,000 entries: only the newest 40 entries are opened and quests are counted from
// the headers, so the longer log costs about the same. The reference is the bare loop that opens
// the newest 40 entries with the lane keys.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "chain/backend.hpp"
#include "vesk/memory.hpp"
#include "world/prompt/contexts.hpp"
#include "world/world.hpp"

namespace {

namespace mem = vesk::memory;
using dozez::world::World;

constexpr std::size_t kOpened = 40;

const vesk::SecretKey& signer() {
  static const vesk::SecretKey key = vesk::SecretKey::generate();
  return key;
}

const mem::LaneKeys& lanes() {
  static const mem::LaneKeys keys = mem::lane_keys(vesk::as_bytes("bench lanes"));
  return keys;
}

// A lived-in log: owner lines, replies with the model that wrote them, tools used, and a quest
// now and then.
mem::MemoryLog build_log(std::size_t n) {
  mem::MemoryLog log;
  log.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string number = std::to_string(i);
    std::string text;
    mem::MemoryKind kind = mem::MemoryKind::Conversation;
    switch (i % 5) {
      case 0: text = "owner: how is the chain tonight, entry " + number + "?"; break;
      case 1:
        text = "tool node_status";
        kind = mem::MemoryKind::System;
        break;
      case 2: text = "self[anthropic|claude-sonnet]: Three blocks came in; entry " + number + "."; break;
      case 3:
        text = "quest checkpoint " + number;
        kind = mem::MemoryKind::Quest;
        break;
      default: text = "self: The mempool is quiet, entry " + number + ".";
    }
    if (!mem::append(log, lanes(), signer(), kind, vesk::as_bytes(text), 1'700'000'000'000 + i)) {
      std::abort();
    }
  }
  return log;
}

const mem::MemoryLog& cached_log(std::size_t n) {
  static const mem::MemoryLog small = build_log(1'000);
  static const mem::MemoryLog large = build_log(10'000);
  return n == 1'000 ? small : large;
}

std::shared_ptr<World> world_with(const mem::MemoryLog& log) {
  dozez::world::WorldState state(signer(), vesk::SecretKey::generate());
  state.vesk.id = "1a2b3c4d";
  state.vesk.name = "Ember";
  state.wallet.address = "bitcoincash:qbench";
  state.keys.lanes = lanes();
  state.memory.log = log;
  state.memory.frontier = dozez::world::MerkleFrontier(log);
  state.profile.origin = "Kindled from a spark on a quiet night.";
  state.conversation.block_remarks = {"[#900000] you said: \"a quiet one\""};
  return std::make_shared<World>("1a2b3c4d", 0, std::filesystem::path(), dozez::chain::make_sim(false),
                                 dozez::world::WorldContext{dozez::world::EventSender(16), {}},
                                 std::move(state));
}

}  // namespace

// One assembly: the mind-turn context and the on-chain state line.
static void BM_PromptAssembly(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  const auto world = world_with(cached_log(entries));
  for (auto _ : state) {
    auto context = dozez::world::mind_turn_context(*world);
    auto line = dozez::world::onchain_state_line(*world);
    if (!context || context->history.size() < 20 || !line) {
      state.SkipWithError("no context");
      break;
    }
    benchmark::DoNotOptimize(context);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PromptAssembly)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The on-chain state line alone: the part that walks every header.
static void BM_OnchainStateLine(benchmark::State& state) {
  const auto world = world_with(cached_log(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(dozez::world::onchain_state_line(*world));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnchainStateLine)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// Reference: the newest 40 entries opened with the lane keys in a bare loop.
static void BM_OpenNewest40(benchmark::State& state) {
  const mem::MemoryLog& log = cached_log(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (std::size_t j = log.size() - kOpened; j < log.size(); ++j) {
      benchmark::DoNotOptimize(mem::open_entry(log, j, lanes()));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenNewest40)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);
