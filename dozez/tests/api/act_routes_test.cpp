// The act starts, the owner's word on the held payment and the demo funding, through HTTP on a
// Vesk opened from its folder on the simulated chain: 202 before anything runs (the acts held
// back behind the act lock), 423 while locked, and an approval that names another txid sending
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "acts/frame.hpp"
#include "api/vesk_api.hpp"
#include "chain/backend.hpp"
#include "runtime/act_gate.hpp"
#include "support/eventually.hpp"
#include "world/memory_log.hpp"
#include "world/send_ops.hpp"

namespace dozez::api::test {
namespace {

class ActRoutes : public VeskApiTest {
 protected:
  void SetUp() override {
    VeskApiTest::SetUp();
    world_ = open_vesk(0, "");
    id_ = world_->vesk_id();
  }
  void TearDown() override {
    world_.reset();
    VeskApiTest::TearDown();
  }
  Reply post_tail(const std::string& tail) { return post("/v1/vesks/" + id_ + "/" + tail); }
  std::optional<world::PendingSend> held() { return world_->state().lock()->wallet.pending_send; }
  std::uint64_t chain_balance() {
    const std::string address = world_->state().lock()->wallet.address;
    return boost::asio::co_spawn(rt_.executor(), chain::balance(*world_->chain(), address),
                                 boost::asio::use_future)
        .get();
  }
  std::size_t log_size() { return world_->state().lock()->memory.log.size(); }
  std::vector<std::string> spoken() {
    std::vector<std::string> out;
    auto s = world_->state().lock();
    for (std::size_t i = 0; i < s->memory.log.size(); ++i) out.push_back(world::entry_line(*s, i).text);
    return out;
  }

  const world::PendingSend payment_{{1, 2, 3}, std::string(64, 'a'), "bitcoincash:qone", 5'000, 220};
  world::WorldPtr world_;
  std::string id_;
};

TEST_F(ActRoutes, EveryRouteIsLockedWhileNoVeskIsLoaded) {
  unload(world_);
  for (const char* tail : {"checkpoint", "levelup", "badges/claim", "send/approve", "send/approve?txid=ab", "send/reject", "demo-fund"}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(post_tail(tail).status, 423);
  }
}

TEST_F(ActRoutes, TheActStartsAnswerBeforeTheirTasksRun) {
  // Held here, the act lock keeps every started act waiting at its first step.
  auto act = world_->act_lock().try_lock();
  ASSERT_TRUE(act);
  for (const char* tail : {"checkpoint", "checkpoint", "levelup", "badges/claim"}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(post_tail(tail).status, 202);
  }
  EXPECT_EQ(log_size(), 0u) << "none has run";
  act.reset();
  settle(world_);
  // A Vesk never minted: each act says why it cannot go on, the checkpoint twice.
  const auto lines = spoken();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(std::ranges::count(lines, "I'm not anchored yet — there's nothing to checkpoint."), 2);
}

// Once the orderly exit has closed the act gate, the act starts are refused before anything is
// spawned: no act runs, no line is spoken, the held payment stays held.
TEST_F(ActRoutes, TheActStartsAreRefusedOnceTheExitHasBegun) {
  runtime::ActGate gate;
  gate.close();
  acts::use_act_gate(&gate);
  struct Restore {
    ~Restore() { acts::use_act_gate(nullptr); }
  } restore;
  world_->state().lock()->wallet.pending_send = payment_;
  const std::vector<std::string> tails = {"checkpoint", "levelup", "badges/claim", "send/approve",
                                          "send/approve?txid=" + payment_.txid};
  for (const auto& tail : tails) {
    SCOPED_TRACE(tail);
    const Reply r = post_tail(tail);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"dozez is shutting down — no on-chain act starts now"})");
  }
  settle(world_);
  EXPECT_EQ(log_size(), 0u) << "no act ran";
  EXPECT_EQ(held(), payment_);
  EXPECT_EQ(world_->state().lock()->wallet.spent_today, 0u);
}

TEST_F(ActRoutes, AnApprovalNamingAnotherTxidSendsNothing) {
  world_->state().lock()->wallet.pending_send = payment_;
  EXPECT_EQ(post_tail("send/approve?txid=" + std::string(64, 'b')).status, 202);
  settle(world_);
  EXPECT_EQ(held(), payment_) << "the held payment is neither sent nor dropped";
  EXPECT_EQ(world_->state().lock()->wallet.spent_today, 0u);
}

TEST_F(ActRoutes, ARejectionDropsOnlyAHeldPayment) {
  EXPECT_EQ(post_tail("send/reject").status, 202);
  settle(world_);
  EXPECT_EQ(log_size(), 0u) << "nothing held: no line, no speech";

  world_->state().lock()->wallet.pending_send = payment_;
  EXPECT_EQ(post_tail("send/reject").status, 202);
  settle(world_);
  EXPECT_EQ(held(), std::nullopt);
  EXPECT_EQ(log_size(), 2u) << "the rejection line and the spoken one";
}

TEST_F(ActRoutes, TheDemoFundingCreditsOnlyAnEmptyWallet) {
  EXPECT_EQ(post_tail("demo-fund").status, 202);
  EXPECT_EQ(chain_balance(), 150'000u);
  world_->state().lock()->wallet.operating_sats = 150'000;
  EXPECT_EQ(post_tail("demo-fund").status, 202);
  EXPECT_EQ(chain_balance(), 150'000u) << "a funded wallet gets nothing more";
}

// Two fundings at once, or one before the first is recorded, still leave one credit: the test
// and the credit are one step, against the chain's own balance.
TEST_F(ActRoutes, DemoFundingsAtOnceOrBeforeTheBalanceIsRecordedCreditOnce) {
  auto gate = world_->act_lock().try_lock();  // both requests wait here, then go together
  ASSERT_TRUE(gate);
  const long idle = world_.use_count();
  auto first = std::async(std::launch::async, [&] { return post_tail("demo-fund").status; });
  auto second = std::async(std::launch::async, [&] { return post_tail("demo-fund").status; });
  // Each request holds the World while it waits for the lock.
  EXPECT_TRUE(testing::eventually([&] { return world_.use_count() >= idle + 2; })) << "both requests wait";
  gate.reset();
  EXPECT_EQ(first.get(), 202);
  EXPECT_EQ(second.get(), 202);
  EXPECT_EQ(chain_balance(), 150'000u);
  world_->state().lock()->wallet.operating_sats = 0;  // the record lags the chain
  EXPECT_EQ(post_tail("demo-fund").status, 202);
  EXPECT_EQ(chain_balance(), 150'000u);
}

}  // namespace
}  // namespace dozez::api::test
