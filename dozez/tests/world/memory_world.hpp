#pragma once
// A World of the views, memory and speech tests: real keys and lane keys, a temporary folder of
// its own (so memory.vmem and state.json are real files), the simulated chain, and manual wall
// and steady clocks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "chain/backend.hpp"
#include "fakes/manual_clock.hpp"
#include "runtime/wall_clock.hpp"
#include "store/memory_file.hpp"
#include "support/scripted_acts.hpp"
#include "support/temp_dir.hpp"
#include "vesk/covenant.hpp"
#include "vesk/keys.hpp"
#include "vesk/memory.hpp"
#include "world/memory_log.hpp"
#include "world/world.hpp"

namespace dozez::testing {

inline constexpr std::int64_t kFirstEntryMs = 1'700'000'000'000;

class MemoryWorldTest : public ::testing::Test {
 public:
  using Kind = vesk::memory::MemoryKind;

  // A World in `home` (none: no folder, no files) on `events`, stamping entries by the test's
  // wall clock and sleeping on its steady clock; it spawns its tasks on `executor` if given and
  // runs its mind's tool calls through `tools` (none: every tool is unknown). The simulated chain
  // is a fresh one unless `chain` is given; its acts run through `acts` (none: acts_).
  world::WorldPtr make_world(std::filesystem::path home, world::EventSender events,
                             const std::string& id = "v-test",
                             boost::asio::any_io_executor executor = {},
                             std::shared_ptr<world::ToolExecutor> tools = nullptr,
                             std::shared_ptr<chain::ChainBackend> chain = nullptr,
                             std::shared_ptr<world::ActRunner> acts = nullptr) {
    world::WorldState state(vesk::SecretKey::generate(), vesk::SecretKey::generate());
    state.vesk.id = id;
    state.vesk.tier = std::string(world::kDefaultTier);
    state.keys.lanes = vesk::memory::lane_keys(vesk::as_bytes("lanes of the test Vesk"));
    return std::make_shared<world::World>(id, 0, std::move(home),
                                          chain ? std::move(chain) : chain::make_sim(false),
                                          world::WorldContext{std::move(events), std::move(executor), clock_, steady_,
                                                              std::move(tools), acts ? std::move(acts) : acts_},
                                          std::move(state));
  }

  // Appends through the World, one millisecond after the entry before; the entry's position.
  std::optional<std::uint64_t> append(Kind kind, std::string_view text) {
    clock_->advance(std::chrono::milliseconds(1));
    return world::memory_append(*world_, kind, text);
  }
  void say(std::string_view owner_line) { append(Kind::Conversation, owner_line); }

  // Poisons the World's state lock the way a failing holder does.
  void poison() {
    try {
      auto held = world_->state().lock();
      throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(world_->state().poisoned());
  }

  // Sets the covenant tracker with `commitment` as its bytes.
  void set_covenant(vesk::Bytes commitment, std::string txid = std::string(64, 'c')) {
    world_->state().lock()->onchain.covenant =
        world::CovenantTracker{std::move(txid), std::string(64, 'd'), std::move(commitment), 1000};
  }
  // A well-formed commitment whose memory root is `root` and level `level`.
  static vesk::Bytes commitment_with(const vesk::memory::Hash256& root, std::uint8_t level = 1) {
    vesk::covenant::StateCommitment c;
    c.merkle_root = root;
    c.level = level;
    const auto bytes = c.to_bytes();
    return vesk::Bytes(bytes.begin(), bytes.end());
  }

  vesk::memory::MemoryLog log() { return world_->state().lock()->memory.log; }
  std::filesystem::path memory_file() const { return home_.path() / store::kMemoryFile; }

  TempDir home_;
  std::shared_ptr<runtime::ManualWallClock> clock_ =
      std::make_shared<runtime::ManualWallClock>(kFirstEntryMs);
  std::shared_ptr<fakes::ManualClock> steady_ = std::make_shared<fakes::ManualClock>();
  world::EventSender events_{world::kEventCapacity};
  // The World's genesis mint: counted, and scripted by the test.
  std::shared_ptr<ScriptedActRunner> acts_ = std::make_shared<ScriptedActRunner>();
  world::WorldPtr world_ = make_world(home_.path(), events_);
};

}  // namespace dozez::testing
