// The payment held for the owner's approval: taken once however many approvals race, only under
// the txid the owner saw, rejected with its event, memory line and spoken line in that order; and
// the day's spent total across UTC midnight on the manual wall clock.
#include "support/eventually.hpp"
#include "world/send_ops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "memory_world.hpp"
#include "runtime/runtime.hpp"
#include "store/vesk_state.hpp"
#include "vesk/memory.hpp"
#include "vesk/tx.hpp"
#include "world/memory_log.hpp"
#include "store/spend_file.hpp"
#include "store/unsettled_file.hpp"
#include "world/settings_ops.hpp"
#include "world/tool_ops.hpp"
#include <gmock/gmock.h>

namespace dozez::world {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kDayMs = 86'400'000;

const PendingSend kHeld{{1, 2, 3}, std::string(64, 'a'), "bitcoincash:qone", 5'000, 220};
const PendingSend kOther{{4, 5}, std::string(64, 'b'), "bitcoincash:qtwo", 9'000, 230};

class HeldPayment : public testing::MemoryWorldTest {
 protected:
  void hold(const PendingSend& payment) { world_->state().lock()->wallet.pending_send = payment; }
  std::optional<PendingSend> held() { return world_->state().lock()->wallet.pending_send; }
  std::pair<std::uint64_t, std::uint64_t> day_and_total() {
    auto s = world_->state().lock();
    return {s->wallet.spend_day, s->wallet.spent_today};
  }
};

TEST_F(HeldPayment, TheCopyTellsNothingHeldApartFromPoisoned) {
  EXPECT_EQ(pending_send(*world_), Locked<std::optional<PendingSend>>(std::nullopt));
  hold(kHeld);
  EXPECT_EQ(pending_send(*world_), Locked<std::optional<PendingSend>>(kHeld));
  EXPECT_EQ(held(), kHeld) << "a copy leaves the payment held";
  poison();
  EXPECT_EQ(pending_send(*world_).error(), Poisoned{});
}

// An approval names the txid the owner saw; the take and the clear answer what they removed.
TEST_F(HeldPayment, ATakeRemovesOnlyThePaymentItNames) {
  struct Case {
    const char* what;
    std::optional<PendingSend> held;
    std::optional<std::string> txid;
    bool taken;
  } cases[] = {
      {"the txid the owner saw", kHeld, kHeld.txid, true},
      {"no txid named", kHeld, std::nullopt, true},
      {"another payment's txid", kHeld, kOther.txid, false},
      {"the txid in another case", kHeld, std::string(64, 'A'), false},
      {"nothing held", std::nullopt, kHeld.txid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_->state().lock()->wallet.pending_send = c.held;
    const auto taken = take_pending_send(*world_, c.txid);
    EXPECT_EQ(taken, c.taken ? c.held : std::nullopt);
    EXPECT_EQ(held(), c.taken ? std::nullopt : c.held);
  }

  hold(kHeld);
  EXPECT_EQ(clear_pending_send(*world_), kHeld);
  EXPECT_EQ(held(), std::nullopt);
  EXPECT_EQ(clear_pending_send(*world_), std::nullopt);

  // The approved send counts the amount itself: neither removal adds to the day's total.
  EXPECT_EQ(day_and_total(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_FALSE(fs::exists(home_.path() / store::kStateFile)) << "the held payment is not persisted";
}

TEST_F(HeldPayment, ManyApprovalsAtOnceTakeOnePaymentOnce) {
  hold(kHeld);
  std::atomic<int> taken{0};
  std::vector<std::jthread> approvals;
  for (int i = 0; i < 50; ++i)
    approvals.emplace_back([&] {
      if (take_pending_send(*world_, kHeld.txid)) ++taken;
    });
  approvals.clear();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(held(), std::nullopt);
}

// A proposal that replaced the one the owner approved is neither sent nor dropped.
TEST_F(HeldPayment, AnApprovalOfAReplacedProposalLeavesTheNewOneHeld) {
  hold(kHeld);
  ASSERT_EQ(hold_send(*world_, kOther), Locked<std::optional<PendingSend>>(kHeld));
  EXPECT_EQ(take_pending_send(*world_, kHeld.txid), std::nullopt);
  EXPECT_EQ(held(), kOther);
}

TEST_F(HeldPayment, APoisonedWorldTakesAndCountsNothing) {
  hold(kHeld);
  poison();
  EXPECT_EQ(take_pending_send(*world_, kHeld.txid), std::nullopt);
  EXPECT_EQ(take_pending_send(*world_), std::nullopt);
  EXPECT_EQ(clear_pending_send(*world_), std::nullopt);
  EXPECT_EQ(count_spent_today(*world_, 1'000), std::nullopt);
}

// ---- The day's total ------------------------------------------------------------------------

TEST_F(HeldPayment, TheDaysTotalStartsAgainAfterUtcMidnight) {
  const std::int64_t midnight = 19'700 * kDayMs;
  struct Step {
    std::int64_t at_ms;
    std::uint64_t amount;
    std::uint64_t day, total;
  } steps[] = {
      {midnight - 2, 1'000, 19'699, 1'000},
      {midnight - 1, 2'500, 19'699, 3'500},      // the last millisecond of the day
      {midnight, 700, 19'700, 700},              // a new day starts a new total
      {midnight + kDayMs - 1, 0, 19'700, 700},   // nothing added is still counted on the day
      {midnight + 3 * kDayMs, 10, 19'703, 10},   // days skipped
      {midnight + 3 * kDayMs, kMax, 19'703, kMax},  // the add saturates
      {midnight + 3 * kDayMs, 1, 19'703, kMax},
      {-5'000, 40, 0, 40},                       // a clock before 1970 counts on day 0
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    clock_->set_unix_ms(s.at_ms);
    EXPECT_EQ(count_spent_today(*world_, s.amount), s.day);
    EXPECT_EQ(day_and_total(), (std::pair{s.day, s.total}));
  }
}

// The send tool's view reads the same pair: what was counted today, nothing of another day.
TEST_F(HeldPayment, TheSendToolSeesTheTotalCountedToday) {
  clock_->set_unix_ms(19'700 * kDayMs + 5);
  ASSERT_TRUE(count_spent_today(*world_, 4'200));
  EXPECT_EQ(tool_wallet_view(*world_)->spent_today, 4'200u);
  clock_->advance(std::chrono::milliseconds(kDayMs));
  EXPECT_EQ(tool_wallet_view(*world_)->spent_today, 0u);
}

// ---- Rejection ------------------------------------------------------------------------------

class RejectSend : public HeldPayment {
 protected:
  void SetUp() override { world_ = make_world(home_.path(), events_, "v-test", rt_.executor()); }
  // The spoken line is paced out to its end, so no task is left asleep on the clock.
  void TearDown() override {
    dozez::testing::eventually([&] {
      if (world_->speech().try_lock().has_value()) return true;
      if (steady_->sleepers() > 0) steady_->advance(1s);
      return false;
    });
    EXPECT_TRUE(world_->speech().try_lock().has_value());
  }
  runtime::Runtime rt_{1};
};

TEST_F(RejectSend, NothingHeldMeansNothingEmittedWrittenOrSaid) {
  auto browser = events_.subscribe();
  reject_send(world_);
  EXPECT_EQ(browser.try_recv(), std::nullopt);
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(fs::exists(memory_file()));
}

TEST_F(RejectSend, AHeldPaymentIsResolvedWithoutTxidThenWrittenThenSaid) {
  hold(kHeld);
  auto browser = events_.subscribe();
  reject_send(world_);
  EXPECT_EQ(held(), std::nullopt);

  // The events up to the first piece of the spoken line, in order.
  std::vector<WorldEvent> got;
  dozez::testing::eventually([&] {
    for (auto e = browser.try_recv(); e; e = browser.try_recv()) {
      got.push_back(*e);
      if (got.back().get_if<events::ChatToken>()) return true;
    }
    return false;
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].to_json(), R"({"kind":"send.resolved","veskId":"v-test"})");
  EXPECT_TRUE(got[1].get_if<events::MemoryUpdate>());
  EXPECT_TRUE(got[2].get_if<events::MemoryUpdate>());
  EXPECT_EQ(got[3].get_if<events::ChatToken>()->token, "Understood ");

  {
    auto s = world_->state().lock();
    ASSERT_EQ(s->memory.log.size(), 2u);
    EXPECT_EQ(s->memory.log[0].header.kind, vesk::memory::MemoryKind::System);
    EXPECT_EQ(entry_line(*s, 0).text, "send_bch REJECTED by owner");
    EXPECT_EQ(s->memory.log[1].header.kind, vesk::memory::MemoryKind::Conversation);
    EXPECT_EQ(entry_line(*s, 1).text, "Understood — I won't send it. That payment's cancelled.");
  }

  // A second rejection finds nothing held.
  reject_send(world_);
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(RejectSend, APoisonedWorldRejectsNothing) {
  hold(kHeld);
  poison();
  auto browser = events_.subscribe();
  reject_send(world_);
  EXPECT_EQ(browser.try_recv(), std::nullopt);
  EXPECT_FALSE(fs::exists(memory_file()));
}

// ---- The hold rule and the reservation -------------------------------------------------------

TEST(SpendDecision, TheHoldRuleTable) {
  using enum SpendMode;
  constexpr auto H = SpendDecision::Hold, S = SpendDecision::Send;
  struct Case {
    SpendPolicy policy;
    std::uint64_t amount, spent;
    SpendDecision want;
  } cases[] = {
      {{ConfirmEach, 0, 0}, 1, 0, H},
      {{Autonomous, 1, 1}, kMax, kMax, S},
      {{Cap, 0, 0}, kMax, kMax, S},             // both caps 0: no limit
      {{Cap, 10'000, 0}, 10'000, 0, S},         // equal to the cap goes out
      {{Cap, 10'000, 0}, 10'001, 0, H},
      {{Cap, 0, 20'000}, 5'000, 15'000, S},
      {{Cap, 0, 20'000}, 5'001, 15'000, H},
      {{Cap, 0, 20'000}, 20'001, 0, H},
      {{Cap, 0, kMax}, kMax, 1, H},             // the daily sum would wrap to 0
      {{Cap, 0, kMax - 1}, 2, kMax, H},
      {{Cap, 0, kMax}, kMax, 0, S},
      {{Cap, 10'000, 20'000}, 9'000, 12'000, H},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.amount) + " after " + ::testing::PrintToString(c.spent));
    EXPECT_EQ(spend_decision(c.policy, c.amount, c.spent), c.want);
  }
}

class Reservation : public HeldPayment {
 protected:
  void SetUp() override {
    ASSERT_EQ(set_spend_policy(*world_, "cap", 0, 20'000), SettingsWrite::Written);
    clock_->set_unix_ms(19'700 * kDayMs + 5);
  }
  store::StoredSpend stored() { return *store::load_spend(home_.path()); }
};

TEST_F(Reservation, ConcurrentReservationsNeverPassTheDailyCap) {
  std::atomic<int> sent{0};
  {
    std::vector<std::jthread> turns;
    for (int i = 0; i < 20; ++i)
      turns.emplace_back([&] {
        if (reserve_spend(*world_, 1'500)) ++sent;
      });
  }
  EXPECT_EQ(sent.load(), 13);
  EXPECT_EQ(day_and_total(), (std::pair<std::uint64_t, std::uint64_t>{19'700, 19'500}));
  EXPECT_EQ(stored(), (store::StoredSpend{19'700, 19'500})) << "persisted before any broadcast";
}

TEST_F(Reservation, AFailedBroadcastGivesItsCountBackOnlyOnItsOwnDay) {
  const auto day = reserve_spend(*world_, 15'000);
  ASSERT_EQ(day, 19'700u);
  EXPECT_EQ(reserve_spend(*world_, 5'001), std::unexpected(HoldReason::Policy));
  release_spend(*world_, 15'000, *day);
  EXPECT_EQ(stored(), (store::StoredSpend{19'700, 0}));
  release_spend(*world_, 1, *day);
  EXPECT_EQ(day_and_total().second, 0u) << "never below 0";

  ASSERT_TRUE(reserve_spend(*world_, 15'000));
  release_spend(*world_, 15'000, 19'699);
  EXPECT_EQ(day_and_total().second, 15'000u) << "another day's count is not this one's";
  clock_->advance(std::chrono::milliseconds(kDayMs));
  ASSERT_EQ(reserve_spend(*world_, 20'000), 19'701u) << "midnight starts a new total";
  release_spend(*world_, 20'000, 19'700);
  EXPECT_EQ(day_and_total(), (std::pair<std::uint64_t, std::uint64_t>{19'701, 20'000}));

  // An approved payment is counted whatever the policy holds, and persisted too.
  EXPECT_EQ(count_spent_today(*world_, 7), 19'701u);
  EXPECT_EQ(stored(), (store::StoredSpend{19'701, 20'007}));
  poison();
  EXPECT_EQ(reserve_spend(*world_, 1), std::unexpected(HoldReason::Policy));
}

// spend.json replaced by a folder: every write of the count fails. Nothing is counted in memory
// that the file does not hold, so the payment waits and a restart would read what memory has.
TEST_F(Reservation, ACountThatCannotBeWrittenIsNotCounted) {
  ASSERT_EQ(reserve_spend(*world_, 5'000), 19'700u);
  const auto file = home_.path() / store::kSpendFile;
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocked");

  EXPECT_EQ(reserve_spend(*world_, 1'000), std::unexpected(HoldReason::Unstored));
  EXPECT_EQ(count_spent_today(*world_, 1'000), std::nullopt);
  clock_->advance(std::chrono::milliseconds(kDayMs));
  EXPECT_EQ(reserve_spend(*world_, 1'000), std::unexpected(HoldReason::Unstored)) << "a new day, still unwritten";
  EXPECT_EQ(day_and_total(), (std::pair<std::uint64_t, std::uint64_t>{19'700, 5'000})) << "as the file last held it";
  EXPECT_EQ(reserve_spend(*world_, 25'000), std::unexpected(HoldReason::Policy)) << "the cap still comes first";

  std::filesystem::remove_all(file);
  ASSERT_EQ(reserve_spend(*world_, 1'000), 19'701u);
  EXPECT_EQ(stored(), (store::StoredSpend{19'701, 1'000}));
}

// ---- Payments of unknown outcome --------------------------------------------------------------

class Unsettled : public HeldPayment {
 protected:
  // A payment of a transaction of its own for each `c`.
  static store::UnsettledPayment payment(char c) {
    vesk::tx::Transaction tx;
    tx.inputs.push_back({*vesk::tx::outpoint_from_hex(std::string(64, c), 0), {0x51}, vesk::tx::kDefaultSequence});
    tx.outputs.push_back({5'000, std::nullopt, vesk::Bytes{0x51}});
    const vesk::tx::FinalTransaction final(tx);
    return {final.id().hex(), final.wire(), "bitcoincash:q" + std::string(1, c), 5'000, "send_bch (sim) 5000 sats"};
  }
  std::vector<std::string> stored_txids() {
    std::vector<std::string> out;
    const auto stored = store::load_unsettled(home_.path());
    if (!stored) return {"<unreadable>"};
    for (const auto& p : stored->payments) out.push_back(p.txid);
    return out;
  }
  bool stored_lost() {
    const auto stored = store::load_unsettled(home_.path());
    return !stored || stored->record_lost;
  }
};

// Kept in memory and in the file in one step, oldest first; settled, it leaves both.
TEST_F(Unsettled, AKeptPaymentIsWrittenAtOnceAndLeavesWhenSettled) {
  EXPECT_EQ(unsettled_payment(*world_), std::nullopt);
  ASSERT_TRUE(note_unsettled_payment(*world_, payment('a')));
  ASSERT_TRUE(note_unsettled_payment(*world_, payment('b')));
  EXPECT_EQ(unsettled_payment(*world_), payment('a').txid) << "the oldest";
  EXPECT_EQ(stored_txids(), (std::vector<std::string>{payment('a').txid, payment('b').txid}));
  EXPECT_EQ(unsettled_payments(*world_), (std::vector<store::UnsettledPayment>{payment('a'), payment('b')}));
  settle_payment(*world_, payment('a').txid);
  EXPECT_EQ(unsettled_payment(*world_), payment('b').txid);
  EXPECT_EQ(stored_txids(), std::vector<std::string>{payment('b').txid});
  settle_payment(*world_, payment('b').txid);
  EXPECT_EQ(unsettled_payment(*world_), std::nullopt);
  EXPECT_TRUE(stored_txids().empty());
}

// unsettled.json replaced by a folder: the payment is not kept, in memory either, and its act
// must not send it; nothing a restart would miss is ever held only in memory.
TEST_F(Unsettled, APaymentThatCannotBeWrittenIsNotKept) {
  const auto file = home_.path() / store::kUnsettledFile;
  fs::create_directories(file / "blocked");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(note_unsettled_payment(*world_, payment('a')));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("cannot persist the unsettled payments"));
  EXPECT_EQ(unsettled_payment(*world_), std::nullopt);
  fs::remove_all(file);
  EXPECT_TRUE(note_unsettled_payment(*world_, payment('b')));
  poison();
  EXPECT_FALSE(note_unsettled_payment(*world_, payment('c')));
}

// With the record lost, a payment the hold rule would send waits for the owner; the one the
// owner approves is kept as it goes out, and that ends the hold, in the file too.
TEST_F(Unsettled, ALostRecordHoldsEveryPaymentUntilTheOwnerApprovesOne) {
  ASSERT_EQ(set_spend_policy(*world_, "autonomous", 0, 0), SettingsWrite::Written);
  world_->state().lock()->wallet.unsettled_record_lost = true;
  EXPECT_EQ(reserve_spend(*world_, 1'000), std::unexpected(HoldReason::RecordLost));
  EXPECT_EQ(day_and_total().second, 0u) << "not counted";
  ASSERT_EQ(set_spend_policy(*world_, "confirm_each", 0, 0), SettingsWrite::Written);
  EXPECT_EQ(reserve_spend(*world_, 1'000), std::unexpected(HoldReason::Policy)) << "the rule comes first";

  ASSERT_TRUE(note_unsettled_payment(*world_, payment('a')));
  EXPECT_FALSE(world_->state().lock()->wallet.unsettled_record_lost);
  EXPECT_FALSE(stored_lost());
  settle_payment(*world_, payment('a').txid);
  ASSERT_EQ(set_spend_policy(*world_, "autonomous", 0, 0), SettingsWrite::Written);
  EXPECT_TRUE(reserve_spend(*world_, 1'000));
}

// ---- Holding and dropping -------------------------------------------------------------------

TEST_F(HeldPayment, AReplacedProposalIsClosedBeforeTheNewOneIsAnnounced) {
  auto browser = events_.subscribe();
  propose_send(*world_, kHeld);
  propose_send(*world_, kOther);
  std::vector<std::string> got;
  while (auto e = browser.try_recv()) got.push_back(e->to_json());
  const std::string proposed_two = R"({"kind":"send.proposed","veskId":"v-test","to":"bitcoincash:qtwo","amount":9000,"fee":230,"txid":")" + kOther.txid + R"("})";
  ASSERT_EQ(got.size(), 5u);
  EXPECT_THAT(got[0], ::testing::HasSubstr(R"("txid":")" + kHeld.txid));
  EXPECT_EQ(got[2], R"({"kind":"send.resolved","veskId":"v-test"})");
  EXPECT_EQ(got[3], proposed_two);
  EXPECT_THAT(got[4], ::testing::HasSubstr("memory.update"));
  EXPECT_EQ(held(), kOther);
  {
    auto s = world_->state().lock();
    ASSERT_EQ(s->memory.log.size(), 2u);
    EXPECT_EQ(s->memory.log[1].header.kind, vesk::memory::MemoryKind::System);
    EXPECT_EQ(entry_line(*s, 1).text, "send_bch PREPARED (awaiting approval) 9000 sats -> bitcoincash:qtwo");
  }

  drop_held_send(*world_);
  EXPECT_EQ(browser.try_recv()->to_json(), R"({"kind":"send.resolved","veskId":"v-test"})");
  EXPECT_EQ(held(), std::nullopt);
  drop_held_send(*world_);
  EXPECT_EQ(browser.try_recv(), std::nullopt) << "nothing held, nothing said";
}

}  // namespace
}  // namespace dozez::world
