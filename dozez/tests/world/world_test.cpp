// The World's own rules: its task spawner, its state lock poisoned by a failing task, the check
// of the lock discipline in test builds (also at emitting and saying), message ids and the wire
// texts of its stages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "chain/backend.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/stand_in_world.hpp"
#include "world/emit.hpp"
#include "world/birth.hpp"
#include "world/operations.hpp"
#include "world/spawn.hpp"
#include "world/speech.hpp"
#include "world/summary.hpp"
#include "world/tool_ops.hpp"
#include "world/voice_ops.hpp"
#include "world/world.hpp"

namespace dozez::world {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using dozez::testing::eventually;

asio::awaitable<void> fail_with(std::string what) {
  throw std::runtime_error(what);
  co_return;
}

asio::awaitable<void> wait_for_speech(World& world, std::atomic<bool>& spoke) {
  auto turn = co_await world.speech().lock();
  spoke = true;
}

asio::awaitable<void> throw_while_holding(World& world) {
  auto held = world.state().lock_unless_poisoned();
  held.value()->vesk.name = "half-changed";
  throw std::runtime_error("failed mid-change");
  co_return;
}

asio::awaitable<void> nothing() { co_return; }

// A completion that arrives on a thread of its own, not through the coroutine's executor.
asio::awaitable<void> resume_on_another_thread() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler) {
        std::thread([h = std::move(handler)]() mutable { std::move(h)(); }).detach();
      },
      asio::use_awaitable);
}

asio::awaitable<void> hold_across_await(World& world) {
  auto held = world.state().lock();
  co_await resume_on_another_thread();
}

class WorldTasks : public ::testing::Test {
 protected:
  WorldPtr make(const std::string& id) {
    return testing::stand_in_world(id, events_, rt_.executor());
  }

  EventSender events_{16};
  runtime::Runtime rt_{1};
};

TEST_F(WorldTasks, AFailingTaskLeavesOneLineAndTheRestGoOn) {
  auto world = make("aaaa0001");
  ::testing::internal::CaptureStderr();
  spawn(world, "a test task", fail_with("it broke"));
  // The task held its own reference to the World until it ended.
  ASSERT_TRUE(eventually([&] { return world.use_count() == 1; }));
  std::atomic<bool> ran{false};
  spawn(world, "a later task", [](std::atomic<bool>& flag) -> asio::awaitable<void> {
    flag = true;
    co_return;
  }(ran));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dozez: a test task failed: it broke\n");
  EXPECT_EQ(rt_.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST_F(WorldTasks, ASpawnedTaskKeepsItsWorldAlive) {
  auto world = make("aaaa0001");
  const std::weak_ptr<World> weak = world;
  auto held = world->speech().try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> spoke{false};
  spawn(world, "a speaker", wait_for_speech(*world, spoke));
  world.reset();
  EXPECT_FALSE(weak.expired());
  held.reset();  // the speaker gets its turn and ends
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(spoke.load());
}

// A task that fails while it holds the state lock poisons that World for good: every operation
// gives its "nothing" from then on. Other Worlds of the daemon go on as before.
TEST_F(WorldTasks, APoisonedWorldGivesNothingAndLeavesTheOthersAlone) {
  auto world = make("aaaa0001");
  auto other = make("bbbb0002");
  for (const WorldPtr& w : {world, other}) {
    with_state(*w, [](WorldState& s) {
      s.vesk.name = "Ada";
      s.birth.ceremony = CeremonyStage::Done;
      s.wallet.address = "bitcoincash:qtest";
    });
  }
  ::testing::internal::CaptureStderr();
  spawn(world, "a failing turn", throw_while_holding(*world));
  ASSERT_TRUE(eventually([&] { return world.use_count() == 1; }));
  rt_.block_on(nothing());  // one thread: whatever the failed task left queued has run
  EXPECT_TRUE(world->state().poisoned());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dozez: a failing turn failed: failed mid-change\n");

  // Twice: nothing repairs it in between.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(with_state(*world, next_message_id), std::unexpected(Poisoned{}));
    EXPECT_EQ(name(*world), std::nullopt);
    EXPECT_EQ(display_name(*world), "Vesk");
    EXPECT_EQ(unlock_view(*world), std::nullopt);
    EXPECT_FALSE(reconcile_on_unlock(*world, CovenantTracker{"t", "c", {}, 5}));
    EXPECT_EQ(voice_settings(*world), VoiceStatus{});
    EXPECT_TRUE(summary(*world).empty());
    EXPECT_EQ(tool_address(*world), std::nullopt);
    resume_after_unlock(world);
    start_chain_sync(world, true);
    rt_.block_on(demo_fund(world));
    EXPECT_TRUE(rt_.block_on(chain::list_coins(*world->chain(), "bitcoincash:qtest")).empty());
    EXPECT_TRUE(world->state().poisoned());
  }

  EXPECT_EQ(name(*other), "Ada");
  EXPECT_EQ(tool_address(*other), "bitcoincash:qtest");
  EXPECT_EQ(summary(*other).size(), 1u);
  EXPECT_TRUE(reconcile_on_unlock(*other, CovenantTracker{"t", "c", {}, 5}));
  EXPECT_EQ(with_state(*other, next_message_id), "m1");
  resume_after_unlock(other);
  EXPECT_EQ(with_state(*other, [](const WorldState& s) { return s.sync.sync_started; }), true);
}

TEST(WorldState, MessageIdsCountUpFromOne) {
  auto world = testing::stand_in_world("aaaa0001", EventSender(4));
  auto s = world->state().lock();
  EXPECT_EQ(next_message_id(*s), "m1");
  EXPECT_EQ(next_message_id(*s), "m2");
  s->conversation.message_seq = 99;
  EXPECT_EQ(next_message_id(*s), "m100");
}

TEST(WorldState, StagesHaveTheirWireTexts) {
  EXPECT_EQ(wire_text(GenesisStage::Unfunded), "unfunded");
  EXPECT_EQ(wire_text(GenesisStage::Queued), "queued");
  EXPECT_EQ(wire_text(GenesisStage::Proposed), "proposed");
  EXPECT_EQ(wire_text(GenesisStage::Anchored), "anchored");
  EXPECT_EQ(wire_text(CeremonyStage::Intro), "intro");
  EXPECT_EQ(wire_text(CeremonyStage::Seed), "seed");
  EXPECT_EQ(wire_text(CeremonyStage::Birth), "birth");
  EXPECT_EQ(wire_text(CeremonyStage::Done), "done");
}

// The discipline check lives in test and debug builds; a release build has nothing to catch.
class WorldDisciplineDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef NDEBUG
    GTEST_SKIP() << "the lock discipline is checked in test and debug builds only";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(WorldDisciplineDeathTest, AStateGuardHeldIntoSpawnIsCaught) {
  EXPECT_DEATH(
      {
        runtime::Runtime rt(1);
        auto world = testing::stand_in_world("aaaa0001", EventSender(4), rt.executor());
        auto held = world->state().lock();
        spawn(world, "too early", nothing());
      },
      "World state guard is held");
}

TEST_F(WorldDisciplineDeathTest, AStateGuardHeldAcrossAnAwaitThatResumesElsewhereIsCaught) {
  EXPECT_DEATH(
      {
        runtime::Runtime rt(1);
        auto world = testing::stand_in_world("aaaa0001", EventSender(4), rt.executor());
        rt.block_on(hold_across_await(*world));
      },
      "released on another thread");
}

TEST_F(WorldDisciplineDeathTest, AStateGuardHeldIntoEmitIsCaught) {
  EXPECT_DEATH(
      {
        auto world = testing::stand_in_world("aaaa0001", EventSender(4));
        auto held = world->state().lock();
        emit(*world, events::ReflectionUpdate{"aaaa0001"});
      },
      "World state guard is held");
}

TEST_F(WorldDisciplineDeathTest, AStateGuardHeldIntoSayIsCaught) {
  EXPECT_DEATH(
      {
        alarm(10);  // a say that missed the check would wait on the held lock for ever
        runtime::Runtime rt(1);
        auto world = testing::stand_in_world("aaaa0001", EventSender(4), rt.executor());
        auto held = world->state().lock();
        say(world, "too early", false);
      },
      "World state guard is held");
}

// Guards count per thread, and a guard handed from one variable to another counts once.
TEST(WorldDiscipline, GuardsCountOncePerHoldOnTheirOwnThread) {
#ifdef NDEBUG
  GTEST_SKIP() << "the count is kept in test and debug builds only";
#endif
  auto world = testing::stand_in_world("aaaa0001", EventSender(4));
  EXPECT_EQ(detail::state_guards_held(), 0);
  {
    auto held = world->state().lock_unless_poisoned();
    EXPECT_EQ(detail::state_guards_held(), 1);
    auto moved = std::move(*held);
    held.reset();
    EXPECT_EQ(detail::state_guards_held(), 1);
    std::thread([] { EXPECT_EQ(detail::state_guards_held(), 0); }).join();
  }
  EXPECT_EQ(detail::state_guards_held(), 0);
  assert_no_state_guard();
}

}  // namespace
}  // namespace dozez::world
