// Every broadcast of a Vesk when the node takes the transaction and its answer is lost (the
// connection dropped, or the answer held past the client's limit): the act asks the node
// whether it has the transaction and, as it has, carries on as sent: it is recorded, counted
// once, and the same request again sends nothing more. When the node refuses the transaction the
// act fails and a payment's count is given back. When neither the answer nor the lookup gets
// through, nothing is claimed: the outcome is said to be unknown and a payment stays counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acts/badges.hpp"
#include "acts/checkpoint.hpp"
#include "acts/level_up.hpp"
#include "acts/melt.hpp"
#include "acts/send_approved.hpp"
#include "node/registries.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_electrum.hpp"
#include "tool_exec/acting_world.hpp"
#include "vesk/covenant.hpp"
#include "world/send_ops.hpp"

namespace dozez::tool_exec::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using world::SpendMode;
using Lost = testing::ScriptedNode::Lost;

constexpr std::uint64_t kAmount = 5'000;

class LostAnswer : public ActingToolsTest {
 protected:
  // A Vesk on the scripted node with one coin; the node's listing follows what it takes in.
  void fresh() {
    use_node();
    node_.keep_ledger();
    node_coin(std::string(64, '1'), 0, 80'000);
    // A daily cap the first payment meets exactly: a second payment of the day is held.
    policy(SpendMode::Cap, 0, kAmount);
  }
  // Anchored, with a covenant on the node's ledger and a memory that moved since.
  void anchor() {
    append(Kind::Conversation, "owner: hello");
    vesk::covenant::StateCommitment c;
    c.key_hash = key_hash_;
    c.level = 1;
    const auto bytes = c.to_bytes();
    const vesk::Bytes commitment(bytes.begin(), bytes.end());
    auto s = world_->state().lock();
    s->vesk.anchored = true;
    s->onchain.covenant = world::CovenantTracker{std::string(64, 'd'), std::string(64, 'e'), commitment, 1200};
    const auto redeem = vesk::covenant::redeem_script(s->keys.oracle_key.public_key().compressed());
    node_.pay({std::string(64, 'd'), 0, 1200, vesk::covenant::locking_script(*redeem),
               vesk::tx::TokenData{*vesk::tx::txid_from_hex(std::string(64, 'e')), vesk::tx::NftCapability::Mutable, commitment},
               true});
  }
  std::string text(const acts::ActResult& r) { return r ? *r : r.error(); }
  std::size_t sends() { return node_.calls_of("sendrawtransaction"); }
  // Transactions the node took in, each once: a request whose connection died may be sent again
  // by the HTTP client on a fresh one, the same bytes.
  std::size_t distinct_sent() {
    const auto sent = node_.sent();
    return std::set<vesk::Bytes>(sent.begin(), sent.end()).size();
  }
  // The txid of the `i`-th transaction the node took in.
  std::string sent_txid(std::size_t i) { return vesk::tx::FinalTransaction::from_wire(node_.sent().at(i))->id().hex(); }
  bool has_line(const std::string& part) {
    for (const auto& [line, kind] : entries()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string approve() {
    fakes::run_for(rt_, acts::send_approved_task(world_, held() ? std::optional(held()->txid) : std::nullopt));
    settle();
    return said().empty() ? std::string() : said().back();
  }
  std::string melt() {
    return text(fakes::run_for(rt_, acts::melt_and_sweep(world_, to_, "farewell"), std::chrono::seconds(60)));
  }
};

// One broadcast of one act.
struct Case {
  const char* name;
  std::function<void()> arrange;  // after fresh()
  std::size_t at;                 // which broadcast of the act is looked at (0: its first)
  std::function<std::string()> act;
  std::string done;    // how the answer starts when the transaction went out
  std::string failed;  // how it starts when the node refused it
  std::function<bool(const std::string& txid)> recorded;
  std::uint64_t counted = 0;  // today's spending once it went out
  // The same request again, answering what it said; it must send nothing.
  std::function<std::string()> retry;
  std::string retried;  // how the retry's answer starts
};

TEST_F(LostAnswer, EveryBroadcastIsLookedUpBeforeItIsCalledFailed) {
  const testing::ScopedEnv gate(acts::kMintGate, "1");
  const auto line_with = [this](const std::string& txid) { return has_line("txid=" + txid); };
  const std::vector<Case> cases = {
      {"payment", [] {}, 0, [&] { return pay(to_, kAmount); }, "Sent 0.00005000 BCH", "The payment failed to broadcast — ",
       line_with, kAmount, [&] { return pay(to_, kAmount); }, "I've prepared a payment"},
      {"approved send", [&] { policy(SpendMode::ConfirmEach); pay(to_, kAmount); }, 0, [&] { return approve(); },
       "Approved and sent — 0.00005000 BCH", "The payment failed when I tried to send it — ", line_with, kAmount,
       [&] { return approve(); }, "Approved and sent"},
      {"post", [] {}, 0, [&] { return post("words that stay"); }, "Posted on-chain", "My post failed to broadcast — ",
       line_with, 0, nullptr, ""},
      {"checkpoint", [&] { anchor(); }, 0, [&] { return text(fakes::run_for(rt_, acts::anchor_checkpoint(world_))); },
       "", "My checkpoint broadcast failed — ",
       [&](const std::string& txid) { return world_->state().lock()->onchain.covenant->txid == txid; }, 0, nullptr, ""},
      {"level-up",
       [&] {
         anchor();
         for (int i = 0; i < 4; ++i) append(Kind::Quest, "quest complete");
       },
       0, [&] { return text(fakes::run_for(rt_, acts::claim_level_up(world_))); }, "You have claimed level 2 on-chain",
       "My level-up broadcast failed — ", line_with, 0,
       [&] { return text(fakes::run_for(rt_, acts::claim_level_up(world_))); }, "I'm already at level 2"},
      {"registry genesis", [&] { anchor(); }, 0, [&] { return text(fakes::run_for(rt_, acts::mint_badges(world_))); },
       "Minted on-chain, soulbound to me: 🌱 First Breath", "My skills registry broadcast failed — ", line_with, 0,
       [&] { return text(fakes::run_for(rt_, acts::mint_badges(world_))); }, "There's nothing to claim"},
      {"badge mint", [&] { anchor(); }, 1, [&] { return text(fakes::run_for(rt_, acts::mint_badges(world_))); },
       "Minted on-chain, soulbound to me: 🌱 First Breath", "the First Breath badge broadcast failed — ", line_with, 0,
       [&] { return text(fakes::run_for(rt_, acts::mint_badges(world_))); }, "There's nothing to claim"},
      {"covenant melt", [&] { anchor(); }, 0, [&] { return melt(); }, "", "My covenant melt failed to broadcast — ",
       line_with, 0, nullptr, ""},
      {"sweep", [] {}, 0, [&] { return melt(); }, "", "The sweep failed to broadcast — ",
       [&](const std::string& txid) { return node::tx_label(txid) == "Ada · melt · estate swept home"; }, 0,
       [&] { return melt(); }, ""},
  };
  for (const bool lost : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (lost ? ", answer lost" : ", refused"));
      fresh();
      c.arrange();
      const std::size_t from = sends() + c.at;
      if (lost) node_.answers_lost(from);
      if (!lost) node_.broadcast_fails("txn-mempool-conflict", from);
      const std::string said = c.act();
      node_.answers_lost(std::nullopt);
      node_.broadcast_fails(std::nullopt);
      ASSERT_GT(sends(), from) << said;

      if (lost) {
        const std::string txid = sent_txid(node_.sent().size() - (sends() - from));
        EXPECT_THAT(said, StartsWith(c.done));
        EXPECT_TRUE(c.recorded(txid)) << said;
        EXPECT_EQ(spent_today(), c.counted) << "counted once";
        if (c.retry) {
          const std::size_t before = sends();
          EXPECT_THAT(c.retry(), StartsWith(c.retried));
          EXPECT_EQ(sends(), before) << "nothing sent again";
        }
      } else {
        EXPECT_THAT(said, StartsWith(c.failed));
        EXPECT_THAT(said, HasSubstr("txn-mempool-conflict"));
        EXPECT_EQ(spent_today(), 0u) << "the count given back";
      }
      finish();
    }
  }
}

TEST_F(LostAnswer, AnAnswerHeldPastTheLimitIsLookedUpToo) {
  fresh();
  node_.answers_lost(0, Lost::TimedOut);
  const std::string said = pay(to_, kAmount);
  EXPECT_EQ(said, "Sent 0.00005000 BCH to " + to_ + " — it's on-chain at " + sent_txid(0) +
                      ". (Tell your owner in your own words.)");
  EXPECT_EQ(spent_today(), kAmount);
}

// Neither the answer nor the lookup got through: the payment may be out, so it stays counted and
// the cap holds the next one; an act claims nothing and records nothing.
TEST_F(LostAnswer, AnOutcomeTheChainCannotTellIsSaidToBeUnknown) {
  const testing::ScopedEnv gate(acts::kMintGate, "1");
  fresh();
  node_.answers_lost(0);
  node_.lookups_fail(true);
  const std::string said = pay(to_, kAmount);
  EXPECT_THAT(said, StartsWith("I can't tell whether the payment went out — "));
  EXPECT_THAT(said, HasSubstr("its id is " + sent_txid(0)));
  EXPECT_EQ(spent_today(), kAmount) << "kept";
  node_.answers_lost(std::nullopt);
  node_.lookups_fail(false);
  EXPECT_THAT(pay(to_, kAmount), StartsWith("I've prepared a payment")) << "the cap counts it";
  EXPECT_EQ(distinct_sent(), 1u);

  // The approved send: the proposal is gone, so it cannot be approved a second time.
  node_.answers_lost(node_.sent().size());
  node_.lookups_fail(true);
  EXPECT_THAT(approve(), StartsWith("I can't tell whether the payment went out — "));
  EXPECT_EQ(spent_today(), 2 * kAmount);
  EXPECT_EQ(held(), std::nullopt);
  finish();

  fresh();
  anchor();
  const std::string tracked = world_->state().lock()->onchain.covenant->txid;
  node_.answers_lost(0);
  node_.lookups_fail(true);
  const auto checkpoint = fakes::run_for(rt_, acts::anchor_checkpoint(world_));
  ASSERT_FALSE(checkpoint);
  EXPECT_THAT(checkpoint.error(), StartsWith("I can't tell whether my checkpoint reached the chain — "));
  EXPECT_EQ(world_->state().lock()->onchain.covenant->txid, tracked) << "nothing recorded";
}

// On an Electrum server the lost answer is a closed connection; the server's history tells.
TEST_F(LostAnswer, OnAnElectrumServerThePaymentIsLookedUpToo) {
  testing::ScriptedElectrum electrum;
  use(electrum.backend());
  policy(SpendMode::Cap, 0, kAmount);
  electrum.pay(testing::p2pkh_script(key_hash_), std::string(64, '2'), 0, 40'000);

  electrum.answers_lost(0);
  const std::string said = pay(to_, kAmount);
  ASSERT_EQ(electrum.sent().size(), 1u);
  const std::string txid = vesk::tx::FinalTransaction::from_wire(electrum.sent()[0])->id().hex();
  EXPECT_THAT(said, StartsWith("Sent 0.00005000 BCH to " + to_ + " — it's on-chain at " + txid));
  EXPECT_EQ(spent_today(), kAmount);
  electrum.answers_lost(std::nullopt);
  EXPECT_THAT(pay(to_, kAmount), StartsWith("I've prepared a payment"));
  EXPECT_EQ(electrum.sent().size(), 1u);
  finish();

  // Refused by the server: the change's history does not hold it, so the count goes back.
  use(electrum.backend());
  policy(SpendMode::Autonomous);
  electrum.pay(testing::p2pkh_script(key_hash_), std::string(64, '3'), 0, 40'000);
  electrum.refuse("bad-txns-inputs-missingorspent");
  // The second look waits for the server's index on the World's clock.
  std::jthread index_pause([&, asleep = steady_->sleepers()] {
    if (steady_->wait_for_sleepers(asleep + 1)) steady_->advance(chain::kElectrumIndexPause);
  });
  EXPECT_THAT(pay(to_, kAmount), StartsWith("The payment failed to broadcast — "));
  index_pause.join();
  EXPECT_EQ(spent_today(), 0u);
  electrum.refuse(std::nullopt);

  // Nothing gets through: unknown, and counted.
  electrum.answers_lost(electrum.sent().size());
  electrum.lookups_fail(true);
  EXPECT_THAT(pay(to_, kAmount), StartsWith("I can't tell whether the payment went out — "));
  EXPECT_EQ(spent_today(), kAmount);
}

}  // namespace
}  // namespace dozez::tool_exec::test
