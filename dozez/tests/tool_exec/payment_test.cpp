// send_bch: the fee and funds table, the spend policy, the held and broadcast roads with their
// events, the refusals in their order, and the act lock shared with the acts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acts/checkpoint.hpp"
#include "acts/send_approved.hpp"
#include "node/registries.hpp"
#include "store/spend_file.hpp"
#include "support/generous_wait.hpp"
#include "tool_exec/acting.hpp"
#include "tool_exec/acting_world.hpp"
#include "world/send_ops.hpp"

namespace dozez::tool_exec::test {
namespace {

using ::testing::HasSubstr;
using world::SpendMode;

// Drives the send_bch tool against simulated, node and Electrum backends, and compares its replies
// with the state it leaves behind. A test picks a backend and a spend policy, supplies coins, then
// sends through pay() or call() and looks at the held payment, the day's count, the act lines or
// the events. The expected replies are rebuilt here word for word, so a change of wording in the
// tool must be made here too. send_events() remembers its position between calls, which makes the
// order of those calls part of a test. Tests that broadcast end with vm_.expect_all_valid().
class Payment : public ActingToolsTest {
 protected:
  // Fits only payments to to_; the fee is not part of this reply, so tests check it through the
  // transaction's outputs.
  std::string sent_text(std::uint64_t sats, const std::string& txid) {
    return "Sent " + acts::bch_text(sats) + " BCH to " + to_ + " — it's on-chain at " + txid +
           ". (Tell your owner in your own words.)";
  }
  std::string held_text(std::uint64_t sats, std::uint64_t fee) {
    return "I've prepared a payment of " + acts::bch_text(sats) + " BCH to " + to_ + " (≈" + std::to_string(fee) +
           " sats fee). It's built and the node accepts it — but it won't go out until my owner approves it. (Tell "
           "them it's waiting for their approval.)";
  }
  // The kinds and txids of the send events published since the last look.
  std::vector<std::pair<std::string, std::optional<std::string>>> send_events() {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    const auto all = published();
    // Starts where the last call stopped, so an expectation names just the new events; published()
    // itself still returns the earlier ones.
    for (std::size_t i = seen_events_; i < all.size(); ++i) {
      const std::string kind = all[i].at("kind");
      if (!kind.starts_with("send.")) continue;
      // An event without a txid, as send.resolved is in these tests, becomes nullopt, so its
      // absence can be compared too.
      out.emplace_back(kind, all[i].contains("txid") ? std::optional(all[i].at("txid").get<std::string>())
                                                     : std::nullopt);
    }
    // The mark also passes events of other kinds, or they would be scanned again next time.
    seen_events_ = all.size();
    return out;
  }
  std::size_t seen_events_ = 0;
};

// The fee has a floor of 300 sats and drops fractions. One coin gives 271.2 and two give 448.8, so
// a coin adds 177.6 to a base of 93.6; 100 coins come to 17853.6, charged as 17853.
TEST(PaymentFee, TheFormulaOfTheTable) {
  EXPECT_EQ(payment_fee(0), 300u);
  EXPECT_EQ(payment_fee(1), 300u);  // 271.2
  EXPECT_EQ(payment_fee(2), 448u);  // 448.8
  EXPECT_EQ(payment_fee(100), 17853u);
  EXPECT_EQ(post_fee(1, 20), 300u);   // 297.6
  EXPECT_EQ(post_fee(3, 220), 892u);  // 892.8
}

TEST_F(Payment, FeesAndFundsOnTheSimulatedChain) {
  struct Case {
    std::vector<std::uint64_t> coins;
    std::uint64_t amount;
    std::uint64_t fee;
    // Empty when the leftover is too small for an output of its own; the transaction then has the
    // payee's output alone.
    std::optional<std::uint64_t> change;
  };
  // Change needs at least 546 sats. With a coin of 1846, 1846 - 1000 - 300 = 546 is paid back;
  // with 1845 the remaining 545 joins the fee. In the two-coin case 600 cannot cover 546 plus 300,
  // so both coins go in, and 1100 - 546 - 448 leaves the 106.
  const std::vector<Case> cases = {
      {{1000}, 700, 300, std::nullopt},
      {{600, 500}, 546, 448, std::nullopt},  // 106 left over goes to the fee
      {{5000}, 1000, 300, 3700},
      {{1846}, 1000, 300, 546},
      {{1845}, 1000, 300, std::nullopt},
  };
  for (const Case& c : cases) {
    use_sim();
    policy(SpendMode::Autonomous);
    std::uint64_t total = 0;
    for (const auto sats : c.coins) {
      fund(sats);
      total += sats;
    }
    const std::string said = pay(to_, c.amount);
    const auto tx = last_tx();
    const std::string txid = tx.id().hex();
    EXPECT_EQ(said, sent_text(c.amount, txid));
    ASSERT_EQ(tx.inputs.size(), c.coins.size());
    ASSERT_EQ(tx.outputs.size(), c.change ? 2u : 1u) << c.amount;
    EXPECT_EQ(tx.outputs[0].value, c.amount);
    EXPECT_EQ(tx.outputs[0].script_pubkey, to_script_);
    // The fee is checked just where there is change, because without it the real fee also contains
    // the leftover: 554 instead of 448 in the two-coin case.
    if (c.change) {
      EXPECT_EQ(tx.outputs[1].value, *c.change);
      EXPECT_EQ(tx.outputs[1].script_pubkey, testing::p2pkh_script(key_hash_));
      EXPECT_EQ(total - c.amount - *c.change, c.fee);
    }
    EXPECT_TRUE(node::is_own_broadcast(txid));
    EXPECT_EQ(node::tx_label(txid), "Ada · payment · " + std::to_string(c.amount) + " sats");
    EXPECT_EQ(act_lines().back(), std::make_pair("send_bch (sim) " + std::to_string(c.amount) + " sats -> " + to_ +
                                                     " txid=" + txid,
                                                 Kind::Quest));
    // The day's count grows by the amount alone, without the fee.
    EXPECT_EQ(spent_today(), c.amount);
    finish();
  }

  use_sim();
  policy(SpendMode::Autonomous);
  fund(1000);
  const auto before = snapshot();
  // One sat above what the coin can carry: 701 + 300 = 1001 against 1000. In 64 bits the sum for
  // UINT64_MAX would wrap to 299, which the coin covers, so the reply must show the true sum.
  EXPECT_EQ(pay(to_, 701),
            "I don't have enough to send that. I hold 1000 sats operating; this needs 1001 (amount + ~300 fee) — 1 "
            "short.");
  // An amount whose sum with the fee passes 64 bits is no payment either.
  EXPECT_EQ(pay(to_, UINT64_MAX),
            "I don't have enough to send that. I hold 1000 sats operating; this needs 18446744073709551915 (amount + "
            "~300 fee) — 18446744073709550915 short.");
  expect_untouched(before, "short");
  vm_.expect_all_valid();
}

TEST_F(Payment, TheSpendPolicyDecides) {
  struct Case {
    const char* what;
    SpendMode mode;
    std::uint64_t per_tx, daily, spent_before, amount;
    int days_later;
    bool sent;
  };
  // Caps are inclusive and measure the amount without the fee: 10,000 passes a cap of 10,000
  // although 300 more is paid, and 45,000 + 5,000 just meets 50,000. A cap of 0 means no cap.
  // Autonomous ignores caps, hence its row with both set to 1.
  const std::vector<Case> cases = {
      {"per-payment cap met", SpendMode::Cap, 10'000, 0, 0, 10'000, 0, true},
      {"per-payment cap passed", SpendMode::Cap, 10'000, 0, 0, 10'001, 0, false},
      {"daily cap met", SpendMode::Cap, 0, 50'000, 45'000, 5'000, 0, true},
      {"daily cap passed", SpendMode::Cap, 0, 50'000, 45'000, 5'001, 0, false},
      {"daily cap, the next UTC day", SpendMode::Cap, 0, 50'000, 45'000, 5'001, 1, true},
      {"no caps", SpendMode::Cap, 0, 0, 0, 60'000, 0, true},
      {"confirm each", SpendMode::ConfirmEach, 0, 0, 0, 1'000, 0, false},
      {"autonomous", SpendMode::Autonomous, 1, 1, 45'000, 60'000, 0, true},
  };
  for (const Case& c : cases) {
    use_sim();
    policy(c.mode, c.per_tx, c.daily);
    {
      // The count is stamped with the current day before the clock moves, so days_later = 1 makes
      // it yesterday's and the tool starts again from 0. The braces release the state lock before
      // the tool runs.
      auto s = world_->state().lock();
      s->wallet.spend_day = runtime::utc_day(world_->wall_clock());
      s->wallet.spent_today = c.spent_before;
    }
    clock_->advance(std::chrono::hours(24 * c.days_later));
    fund(100'000);
    const std::string said = pay(to_, c.amount);
    if (c.sent) {
      EXPECT_EQ(said, sent_text(c.amount, last_tx().id().hex())) << c.what;
      EXPECT_EQ(spent_today(), (c.days_later > 0 ? 0 : c.spent_before) + c.amount) << c.what;
      EXPECT_EQ(held(), std::nullopt) << c.what;
    } else {
      EXPECT_EQ(said, held_text(c.amount, 300)) << c.what;
      // Holding a payment does not use up the day's allowance; the count stays at what was spent
      // before.
      EXPECT_EQ(spent_today(), c.spent_before) << c.what;
      ASSERT_TRUE(held()) << c.what;
      const auto tx = vesk::tx::FinalTransaction::from_wire(held()->tx);
      ASSERT_TRUE(tx);
      EXPECT_EQ(held()->txid, tx->id().hex()) << c.what;
      EXPECT_EQ(tx->outputs[0].value, c.amount);
      EXPECT_EQ(held()->to, to_);
      EXPECT_EQ(held()->amount, c.amount);
      EXPECT_EQ(held()->fee, 300u);
      EXPECT_FALSE(node::is_own_broadcast(tx->id().hex())) << c.what;
      // A held transaction has not been broadcast, so it is handed to vm_ here for the closing
      // check to cover it.
      vm_.seen(held()->tx);
      EXPECT_EQ(act_lines().back(), std::make_pair("send_bch PREPARED (awaiting approval) " + std::to_string(c.amount) +
                                                       " sats -> " + to_,
                                                   Kind::System));
    }
    finish();
  }
  vm_.expect_all_valid();
}

TEST_F(Payment, HeldPaymentsAreReplacedAndADirectSendClosesTheHeldOne) {
  use_node();
  node_coin(std::string(64, '1'), 0, 50'000);
  policy(SpendMode::ConfirmEach);
  const std::string address_with_blanks = "  " + to_ + "\n";

  EXPECT_EQ(call("send_bch", {{"address", address_with_blanks}, {"amount_sats", 1'000}}), held_text(1'000, 300));
  const auto first = held();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to, to_) << "trimmed";
  // decltype does not evaluate its operand, so the inner send_events() does not run and the mark
  // moves once, not twice.
  EXPECT_EQ(send_events(), (decltype(send_events()){{"send.proposed", first->txid}}));
  json proposed;
  for (const json& e : published()) {
    if (e.at("kind") == "send.proposed") proposed = e;
  }
  EXPECT_EQ(proposed.at("amount"), 1'000);
  EXPECT_EQ(proposed.at("fee"), 300);
  EXPECT_EQ(proposed.at("to"), to_);
  EXPECT_EQ(proposed.at("veskId"), testing::kActsVeskId);

  EXPECT_EQ(pay(to_, 2'000), held_text(2'000, 300));
  const auto second = held();
  ASSERT_TRUE(second);
  EXPECT_NE(second->txid, first->txid);
  // Replacing closes the old proposal before announcing the new one. The closing event carries no
  // txid, so a listener has to rely on this order.
  EXPECT_EQ(send_events(), (decltype(send_events()){{"send.resolved", std::nullopt}, {"send.proposed", second->txid}}));
  EXPECT_TRUE(node_.sent().empty());
  EXPECT_EQ(node_.tested().size(), 2u) << "each held payment was test-accepted";

  // Changing the policy leaves the second payment held; it is the direct send below that closes
  // it.
  policy(SpendMode::Autonomous);
  const std::string said = pay(to_, 3'000);
  ASSERT_EQ(node_.sent().size(), 1u);
  const std::string txid = vesk::tx::FinalTransaction::from_wire(node_.sent()[0])->id().hex();
  EXPECT_EQ(said, sent_text(3'000, txid));
  EXPECT_EQ(held(), std::nullopt);
  EXPECT_EQ(send_events(), (decltype(send_events()){{"send.resolved", std::nullopt}}));
  EXPECT_TRUE(node::is_own_broadcast(txid));
  EXPECT_EQ(act_lines().back().first, "send_bch (MAINNET) 3000 sats -> " + to_ + " txid=" + txid);
  // The 1,000 and 2,000 that were held and dropped left no trace in the count.
  EXPECT_EQ(spent_today(), 3'000u);
  node_transactions_to_vm();
  vm_.expect_all_valid();
}

TEST_F(Payment, AnApprovalCountedWhileTheToolWaitsStillCountsTowardTheCap) {
  use_sim();
  // 5,000 alone fits the daily cap of 10,000, but 8,000 + 5,000 = 13,000 does not. A tool that
  // read the count before getting the lock would see 0 and send, so the reply shows when the
  // policy is decided.
  policy(SpendMode::Cap, 0, 10'000);
  fund(50'000);
  // An act holds the lock; meanwhile the owner's approval of 8,000 is counted.
  auto act = world_->act_lock().try_lock();
  ASSERT_TRUE(act);
  // The tool runs on the runtime's executor because this thread has to keep the lock and release
  // it later.
  auto paying = boost::asio::co_spawn(rt_.executor(), tools_->run(world_, "send_bch", {{"address", to_}, {"amount_sats", 5'000}}),
                                      boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(paying.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the tool waits for the act";
  world::count_spent_today(*world_, 8'000);
  // The lock must go before the wait below, since the tool cannot finish while it is held.
  act.reset();
  ASSERT_EQ(paying.wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(paying.get(), held_text(5'000, 300));
  EXPECT_EQ(spent_today(), 8'000u);
}

// spend.json cannot be written (a folder stands in its place): a payment the cap would let go
// is held for the owner with the reason, and the owner's approval does not send it either until
// the count can be written.
TEST_F(Payment, APaymentWhoseCountCannotBeWrittenWaitsForTheOwner) {
  use_sim();
  fund(100'000);
  const auto spend_file = home() / store::kSpendFile;
  // The inner folder keeps the blocked path non-empty, so a plain remove of it would fail as well.
  std::filesystem::create_directories(spend_file / "blocked");
  const std::string unstored =
      "I've prepared a payment of " + acts::bch_text(1'000) + " BCH to " + to_ +
      " (≈300 sats fee). It's built and the node accepts it — but I couldn't save my record of today's spending, so it "
      "won't go out until my owner approves it. (Tell them it's waiting for their approval, and that my spend record "
      "couldn't be saved.)";
  // 1,000 is well within the cap, and Autonomous has no cap to meet, so the hold comes from the
  // failed write alone. The count in memory must stay at 0 as well.
  for (const SpendMode mode : {SpendMode::Cap, SpendMode::Autonomous}) {
    policy(mode, 0, 50'000);
    EXPECT_EQ(pay(to_, 1'000), unstored);
    ASSERT_TRUE(held());
    EXPECT_EQ(spent_today(), 0u);
  }
  EXPECT_EQ(vm_.count(), 0u) << "nothing went out";

  fakes::run_for(rt_, acts::send_approved_task(world_, held()->txid));
  settle();
  EXPECT_EQ(said().back(), acts::kApprovedUnstored);
  EXPECT_TRUE(held()) << "still waiting";
  EXPECT_EQ(vm_.count(), 0u);

  // With the path free again the same held payment can be approved, and the count has to arrive
  // both in memory and in the file.
  std::filesystem::remove_all(spend_file);
  fakes::run_for(rt_, acts::send_approved_task(world_, held()->txid));
  settle();
  EXPECT_THAT(said().back(), ::testing::StartsWith("Approved and sent — 0.00001000 BCH"));
  EXPECT_EQ(spent_today(), 1'000u);
  EXPECT_EQ(store::load_spend(home())->spent_today, 1'000u);
  vm_.expect_all_valid();
}

TEST_F(Payment, RefusalsComeInOrderAndChangeNothing) {
  use_node();
  node_coin(std::string(64, '1'), 0, 50'000);
  policy(SpendMode::Autonomous);
  struct Case {
    const char* what;
    json input;
    std::function<void()> setup;
    std::string said;  // a prefix when it ends with "…"
  };
  // The rows run in sequence on one fake node, and what a setup changes stays for the rows after
  // it, so they cannot be reordered freely. The first row is wrong in both address and amount and
  // shows that the address is judged first. An amount given as a string counts as 0.
  const std::vector<Case> cases = {
      {"invalid address, no amount", {{"address", "bitcoincash:qnotanaddress"}, {"amount_sats", 0}}, [] {},
       "That isn't a valid Bitcoin Cash address — I won't send to it."},
      {"amount as a string", {{"address", to_}, {"amount_sats", "1000"}}, [] {},
       "0 sats is below the dust limit — too small to send."},
      {"dust", {{"address", to_}, {"amount_sats", 545}}, [] {}, "545 sats is below the dust limit — too small to send."},
      {"malformed coin id", {{"address", to_}, {"amount_sats", 1'000}},
       [this] { node_.coins({{std::string(64, '1'), 0, 50'000}, {"not-hex", 1, 1'000}}); },
       "One of my coins had a malformed id — I won't risk the send."},
      {"node read fails", {{"address", to_}, {"amount_sats", 1'000}},
       [this] {
         // Puts back a well-formed coin list, or the malformed id of the row before would remain.
         node_.coins({{std::string(64, '1'), 0, 50'000}});
         node_.listing_fails("wallet is down");
       },
       "I couldn't read my coins just now — …"},
      {"test-accept rejects", {{"address", to_}, {"amount_sats", 1'000}},
       [this] {
         // Clears the listing failure so that the payment gets as far as the node's test; the next
         // row clears the rejection in the same way to reach the broadcast.
         node_.listing_fails(std::nullopt);
         node_.reject("min relay fee not met");
       },
       "The node wouldn't accept the payment — min relay fee not met. Nothing sent."},
      {"broadcast fails", {{"address", to_}, {"amount_sats", 1'000}},
       [this] {
         node_.reject(std::nullopt);
         node_.broadcast_fails("txn-mempool-conflict");
       },
       "The payment failed to broadcast — …"},
  };
  for (const Case& c : cases) {
    c.setup();
    const auto before = snapshot();
    const std::string said = call("send_bch", c.input);
    // The ellipsis takes three bytes in UTF-8, so cutting three leaves the prefix without it.
    if (c.said.ends_with("…")) {
      EXPECT_TRUE(said.starts_with(c.said.substr(0, c.said.size() - 3))) << c.what << ": " << said;
    } else {
      EXPECT_EQ(said, c.said) << c.what;
    }
    expect_untouched(before, c.what);
  }
  // The broadcast failure from the last row is still set, so this call fails likewise and shows
  // that the node's reason is passed on.
  EXPECT_THAT(call("send_bch", {{"address", to_}, {"amount_sats", 1'000}}), HasSubstr("txn-mempool-conflict"));
  EXPECT_EQ(spent_today(), 0u) << "a failed broadcast gave its reservation back";
  EXPECT_TRUE(node_.sent().empty());

  // A failed read is said as such, never as a shortfall.
  node_.listing_fails("Loading wallet...");
  EXPECT_THAT(pay(to_, 1'000), HasSubstr("Loading wallet..."));
}

TEST_F(Payment, OnAnElectrumServerThePaymentVerifies) {
  use_electrum({{std::string(64, '2'), 1, 20'000}});
  policy(SpendMode::Autonomous);
  const std::string said = pay(to_, 7'000);
  const auto tx = last_tx();
  EXPECT_EQ(said, sent_text(7'000, tx.id().hex()));
  // Payments through Electrum are logged as MAINNET, as those through a node are, and not as sim.
  EXPECT_EQ(act_lines().back().first, "send_bch (MAINNET) 7000 sats -> " + to_ + " txid=" + tx.id().hex());
  vm_.expect_all_valid();
}

TEST_F(Payment, AToolPaymentAndARouteCheckpointAtOnceSpendNoCoinTwice) {
  use_sim();
  policy(SpendMode::Autonomous);
  fund(50'000);
  mint();
  ASSERT_TRUE(world_->state().lock()->onchain.covenant);
  fund(3'000);
  // Gives the checkpoint something new to record; the extra coin above is there beside the mint's
  // own change.
  append(Kind::Quest, "quest complete: a walk");
  const std::size_t before = vm_.count();

  // Both are under way together and either may get the act lock first, so the checks below depend
  // on the totals and not on which came first.
  auto checkpointing = boost::asio::co_spawn(rt_.executor(), acts::checkpoint_task(world_), boost::asio::use_future);
  const std::string said = pay(to_, 2'000);
  checkpointing.wait();
  settle();
  EXPECT_THAT(said, ::testing::StartsWith("Sent "));
  ASSERT_EQ(vm_.count(), before + 2);
  // Collects the outpoints spent by the transactions in vm_, the mint's included; emplace reports
  // false when one is already there.
  std::set<std::pair<std::string, std::uint32_t>> spent;
  for (const auto& raw : vm_.transactions()) {
    for (const auto& input : vesk::tx::FinalTransaction::from_wire(raw)->inputs) {
      EXPECT_TRUE(spent.emplace(input.prevout.txid.hex(), input.prevout.vout).second) << "a coin spent twice";
    }
  }
  vm_.expect_all_valid();
}

}  // namespace
}  // namespace dozez::tool_exec::test
