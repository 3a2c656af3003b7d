// Every broadcast of a Vesk when the node takes the transaction and its answer is lost (the
// connection dropped, or the answer held past the client's limit): the act asks the node
// whether it has the transaction and, as it has, carries on as sent: it is recorded, counted
// once, and the same request again sends nothing more. When the node takes it only a moment
// after the answer was lost, the chain does not know it yet: the outcome is said to be unknown,
// with its txid, a payment stays counted, and the look goes on on the World's clock until the
// transaction shows. When the node refuses the transaction with an error reply the act fails and
// a payment's count is given back. When neither the answer nor the lookup gets through, nothing
// is claimed: the outcome is said to be unknown and a payment stays counted. A broken or lying
// Electrum server's word is not taken for the chain's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acts/badges.hpp"
#include "acts/checkpoint.hpp"
#include "acts/frame.hpp"
#include "acts/level_up.hpp"
#include "acts/melt.hpp"
#include "acts/send_approved.hpp"
#include "app/app_state.hpp"
#include "node/registries.hpp"
#include "store/registry.hpp"
#include "store/unsettled_file.hpp"
#include "support/eventually.hpp"
#include "support/phrase.hpp"
#include "support/temp_dir.hpp"
#include "vault/boot.hpp"
#include "vesk/seed.hpp"
#include "world/birth.hpp"
#include "world/settings_ops.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_electrum.hpp"
#include "tool_exec/acting_world.hpp"
#include "vesk/covenant.hpp"
#include "world/send_ops.hpp"

namespace dozez::tool_exec::test {
namespace {

namespace fs = std::filesystem;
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
  std::string text(const acts::MeltResult& r) { return r ? r->txid : r.error().text; }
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
  // What the approval said ("" when it said nothing).
  std::string approve() {
    const std::size_t before = said().size();
    fakes::run_for(rt_, acts::send_approved_task(world_, held() ? std::optional(held()->txid) : std::nullopt));
    const auto lines = said();
    return lines.size() > before ? lines[before] : std::string();
  }
  // A payment of kAmount to to_ whose broadcast the node takes late, its answer lost: the Vesk
  // says it can't tell whether it went out. Its txid.
  std::string pay_with_answer_lost() {
    node_.answers_lost(sends());
    node_.takes_late(true);
    EXPECT_THAT(pay(to_, kAmount), ::testing::StartsWith("I can't tell whether the payment went out — "));
    node_.answers_lost(std::nullopt);
    node_.takes_late(false);
    return in_flight_txid();
  }
  // The one transaction the node has in flight, its answer lost, and its txid.
  std::string in_flight_txid() {
    const auto raw = node_.in_flight();
    if (raw.size() != 1) {
      ADD_FAILURE() << raw.size() << " transactions in flight";
      return {};
    }
    return vesk::tx::FinalTransaction::from_wire(raw[0])->id().hex();
  }
  // What the node's ledger holds for the recipient.
  std::uint64_t received() {
    const auto outputs = node_.outputs_of(to_script_);
    return std::accumulate(outputs.begin(), outputs.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const testing::NodeOutput& o) { return sum + o.sats; });
  }
  std::string melt() {
    return text(fakes::run_for(rt_, acts::melt_and_sweep(world_, to_, "farewell")));
  }
  // The node's lookups of a transaction: one at each look.
  std::size_t lookups() { return node_.calls_of("getmempoolentry"); }
  // Runs the World's clock on, a second at a time while something waits on it, until the node
  // has been asked about a transaction `asks` times in all: the look's asks are the events, as a
  // second's advance may land while the look is between its wake-up and its ask. False when
  // nothing waits on the clock any more before then.
  bool run_clock_until_asked(std::size_t asks) {
    while (lookups() < asks) {
      if (!testing::eventually([&] { return lookups() >= asks || steady_->sleepers() > 0; })) return false;
      if (lookups() < asks) steady_->advance(std::chrono::seconds(1));
    }
    return true;
  }

  // The txids the unsettled.json in `folder` holds.
  static std::vector<std::string> kept_in(const fs::path& folder) {
    std::vector<std::string> out;
    const auto stored = store::load_unsettled(folder);
    if (!stored) return {"<unreadable>"};
    for (const auto& p : stored->payments) out.push_back(p.txid);
    return out;
  }
};

// One broadcast of one act.
struct Case {
  const char* name;
  std::function<void()> arrange;  // after fresh()
  std::size_t at;                 // which broadcast of the act is looked at (0: its first)
  std::function<std::string()> act;
  std::string done;     // how the answer starts when the transaction went out
  std::string failed;   // how it starts when the node refused it
  std::string unknown;  // how it starts when the chain does not know it yet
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
       "I can't tell whether the payment went out — ", line_with, kAmount, [&] { return pay(to_, kAmount); },
       "I've prepared a payment"},
      {"approved send", [&] { policy(SpendMode::ConfirmEach); pay(to_, kAmount); }, 0, [&] { return approve(); },
       "Approved and sent — 0.00005000 BCH", "The payment failed when I tried to send it — ",
       "I can't tell whether the payment went out — ", line_with, kAmount, [&] { return approve(); }, ""},
      {"post", [] {}, 0, [&] { return post("words that stay"); }, "Posted on-chain", "My post failed to broadcast — ",
       "I can't tell whether my post reached the chain — ", line_with, 0, nullptr, ""},
      {"checkpoint", [&] { anchor(); }, 0, [&] { return text(fakes::run_for(rt_, acts::anchor_checkpoint(world_))); },
       "", "My checkpoint broadcast failed — ", "I can't tell whether my checkpoint reached the chain — ",
       [&](const std::string& txid) { return world_->state().lock()->onchain.covenant->txid == txid; }, 0, nullptr, ""},
      {"level-up",
       [&] {
         anchor();
         for (int i = 0; i < 4; ++i) append(Kind::Quest, "quest complete");
       },
       0, [&] { return text(fakes::run_for(rt_, acts::claim_level_up(world_))); }, "You have claimed level 2 on-chain",
       "My level-up broadcast failed — ", "I can't tell whether my level-up reached the chain — ", line_with, 0,
       [&] { return text(fakes::run_for(rt_, acts::claim_level_up(world_))); }, "I'm already at level 2"},
      {"registry genesis", [&] { anchor(); }, 0, [&] { return text(fakes::run_for(rt_, acts::mint_badges(world_))); },
       "Minted on-chain, soulbound to me: 🌱 First Breath", "My skills registry broadcast failed — ",
       "I can't tell whether my skills registry reached the chain — ", line_with, 0,
       [&] { return text(fakes::run_for(rt_, acts::mint_badges(world_))); }, "There's nothing to claim"},
      {"badge mint", [&] { anchor(); }, 1, [&] { return text(fakes::run_for(rt_, acts::mint_badges(world_))); },
       "Minted on-chain, soulbound to me: 🌱 First Breath", "the First Breath badge broadcast failed — ",
       "I can't tell whether my First Breath badge reached the chain — ", line_with, 0,
       [&] { return text(fakes::run_for(rt_, acts::mint_badges(world_))); }, "There's nothing to claim"},
      {"covenant melt", [&] { anchor(); }, 0, [&] { return melt(); }, "", "My covenant melt failed to broadcast — ",
       "I can't tell whether my covenant melt reached the chain — ", line_with, 0, nullptr, ""},
      {"sweep", [] {}, 0, [&] { return melt(); }, "", "The sweep failed to broadcast — ",
       "I can't tell whether my sweep reached the chain — ",
       [&](const std::string& txid) { return node::tx_label(txid) == "Ada · melt · estate swept home"; }, 0,
       [&] { return melt(); }, ""},
  };
  // Lost: the node took it and the answer was lost. Late: the node takes it only after the act's
  // first look. Refused: the node answered with an error.
  enum class Mode { Lost, Late, Refused };
  for (const Mode mode : {Mode::Lost, Mode::Late, Mode::Refused}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == Mode::Lost   ? ", answer lost"
                                          : mode == Mode::Late ? ", taken after the answer was lost"
                                                               : ", refused"));
      fresh();
      c.arrange();
      const std::size_t from = sends() + c.at;
      if (mode != Mode::Refused) node_.answers_lost(from);
      node_.takes_late(mode == Mode::Late);
      if (mode == Mode::Refused) node_.broadcast_fails("txn-mempool-conflict", from);
      const std::string said = c.act();
      node_.answers_lost(std::nullopt);
      node_.takes_late(false);
      node_.broadcast_fails(std::nullopt);
      ASSERT_GT(sends(), from) << said;

      // Only a payment is kept, and only while its outcome is unknown.
      const bool payment = c.counted > 0;
      if (mode == Mode::Lost) {
        const std::string txid = sent_txid(node_.sent().size() - (sends() - from));
        EXPECT_THAT(said, StartsWith(c.done));
        EXPECT_TRUE(kept_in(home()).empty()) << "found at once: settled";
        EXPECT_TRUE(c.recorded(txid)) << said;
        EXPECT_EQ(spent_today(), c.counted) << "counted once";
        if (c.retry) {
          const std::size_t before = sends();
          EXPECT_THAT(c.retry(), StartsWith(c.retried));
          EXPECT_EQ(sends(), before) << "nothing sent again";
        }
      } else if (mode == Mode::Late) {
        const std::string txid = in_flight_txid();
        EXPECT_THAT(said, StartsWith(c.unknown));
        EXPECT_THAT(said, HasSubstr(txid)) << "the owner can look for it";
        EXPECT_FALSE(c.recorded(txid)) << "not claimed";
        EXPECT_EQ(spent_today(), c.counted) << "kept, not given back";
        EXPECT_EQ(kept_in(home()), payment ? std::vector<std::string>{txid} : std::vector<std::string>{});
        node_.arrive();
        settle();  // the looks on the World's clock
        EXPECT_TRUE(kept_in(home()).empty()) << "settled once found";
        EXPECT_THAT(this->said().back(), HasSubstr("reached the chain after all — it's there at " + txid));
        EXPECT_EQ(spent_today(), c.counted);
        // A wallet act is recorded once found; the covenant acts' records are caught up from the
        // chain by the next act.
        if (c.counted > 0 || std::string(c.name) == "post") {
          EXPECT_TRUE(c.recorded(txid)) << "recorded once found";
        }
      } else {
        EXPECT_THAT(said, StartsWith(c.failed));
        EXPECT_THAT(said, HasSubstr("txn-mempool-conflict"));
        EXPECT_EQ(spent_today(), 0u) << "the count given back";
        EXPECT_TRUE(kept_in(home()).empty()) << "refused: nothing owed";
      }
      finish();
    }
  }
}

// The node takes a payment a while after its answer was lost, or never: the chain does not know
// it at the first look, so the day's count is kept and the cap holds the next payment; the look
// goes on for two minutes of the World's clock and records the payment if it shows by then, and
// says once more that it can't tell if it does not. The recipient never gets more than the cap.
TEST_F(LostAnswer, APaymentTheNodeTakesLateStaysCountedAndTheCapHolds) {
  using std::chrono::seconds;
  struct Late {
    const char* name;
    std::optional<seconds> taken;  // after the answer was lost, on the World's clock; none: never
    bool found;                    // within the looks
  };
  const std::vector<Late> cases = {
      {"a second later", seconds(1), true},
      {"five seconds later", seconds(5), true},
      {"after a minute", seconds(61), true},
      {"after the looks ended", seconds(180), false},
      {"never", std::nullopt, false},
  };
  for (const Late& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::size_t sent_before = distinct_sent();
    node_.answers_lost(sends());
    node_.takes_late(true);
    const std::string first = pay(to_, kAmount);
    node_.answers_lost(std::nullopt);
    node_.takes_late(false);
    const std::string txid = in_flight_txid();
    EXPECT_THAT(first, StartsWith("I can't tell whether the payment went out — "));
    EXPECT_THAT(first, HasSubstr("the chain doesn't show it yet"));
    EXPECT_THAT(first, HasSubstr("its id is " + txid));
    EXPECT_EQ(spent_today(), kAmount) << "kept";

    // The World's clock runs on; the node takes the payment when the case says.
    EXPECT_TRUE(steady_->wait_for_sleepers(1)) << "the look waits on the World's clock";
    for (seconds at{0}; c.taken && at < *c.taken; ++at) steady_->advance(seconds(1));
    if (c.taken && c.found) node_.arrive();
    settle();
    if (c.taken && !c.found) node_.arrive();

    EXPECT_EQ(spent_today(), kAmount) << "still counted";
    const std::string last = said().empty() ? std::string() : said().back();
    if (c.found) {
      EXPECT_EQ(last, "My payment of 0.00005000 BCH to " + to_ + " reached the chain after all — it's there at " +
                          txid + ".");
      EXPECT_TRUE(has_line("sats -> " + to_ + " txid=" + txid)) << "recorded as sent";
    } else {
      EXPECT_EQ(last, "I still can't tell whether my payment of 0.00005000 BCH to " + to_ +
                          " reached the chain. Its id is " + txid + ": look it up before asking me for it again.");
      EXPECT_FALSE(has_line("txid=" + txid)) << "not claimed";
    }
    // The next payment of the day: the cap, met by the first, holds it.
    EXPECT_THAT(pay(to_, kAmount), StartsWith("I've prepared a payment"));
    EXPECT_LE(received(), kAmount) << "never past the cap";
    EXPECT_LE(distinct_sent(), sent_before + 1);
    finish();
  }
}

// While a payment's outcome is unknown no other payment goes out, whether or not the first
// reached the node meanwhile (a retry built from its change pays the recipient twice): a new
// payment is refused before anything is built, held or sent, and the owner's approval of a
// payment held before waits. Once the look finds the first, or gives up, payments go out again.
TEST_F(LostAnswer, NoPaymentGoesOutWhileAnotherOnesOutcomeIsUnknown) {
  struct Late {
    const char* name;
    bool arrives;  // the node takes the first payment at once after its answer was lost
    std::string approved;  // how the approval starts once the look ended
  };
  const std::vector<Late> cases = {
      // The held payment spends the coin the first one spent.
      {"the first reached the node", true, "The payment failed when I tried to send it — "},
      {"the first never did", false, "Approved and sent — 0.00015000 BCH"},
  };
  for (const Late& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    policy(SpendMode::Cap, 2 * kAmount, 0);
    EXPECT_THAT(pay(to_, 3 * kAmount), StartsWith("I've prepared a payment")) << "over the cap: held";
    const auto waiting = held();
    const std::string txid = pay_with_answer_lost();
    if (c.arrives) node_.arrive();

    const std::size_t tested = node_.calls_of("testmempoolaccept");
    const std::size_t sent = sends();
    const std::string refused =
        "My payment " + txid + " may still be on its way — I won't pay again until I know where it stands.";
    EXPECT_EQ(pay(to_, kAmount), refused);
    EXPECT_EQ(pay(to_, 3 * kAmount), refused) << "nor held for the owner";
    EXPECT_EQ(approve(), "My payment " + txid +
                             " may still be on its way — I won't send the one you approved until I know where it "
                             "stands. It's still waiting for your approval.");
    EXPECT_EQ(held(), waiting) << "still waiting for the owner";
    EXPECT_EQ(node_.calls_of("testmempoolaccept"), tested) << "nothing built";
    EXPECT_EQ(sends(), sent) << "nothing sent";
    EXPECT_EQ(received(), c.arrives ? kAmount : 0u);

    settle();  // the look finds the first, or gives up
    EXPECT_THAT(approve(), StartsWith(c.approved));
    EXPECT_THAT(pay(to_, kAmount), StartsWith("Sent 0.00005000 BCH to " + to_));
    finish();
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
// the cap holds the next one; an act claims nothing and records nothing. The look goes on until
// the node answers.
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
  EXPECT_THAT(pay(to_, kAmount), StartsWith("My payment " + sent_txid(0) + " may still be on its way"));
  node_.lookups_fail(false);
  settle();  // the look finds it once the node answers
  EXPECT_THAT(pay(to_, kAmount), StartsWith("I've prepared a payment")) << "the cap counts it";
  EXPECT_EQ(distinct_sent(), 1u);

  // The approved send: the proposal is gone, so it cannot be approved a second time.
  node_.answers_lost(node_.sent().size());
  node_.lookups_fail(true);
  EXPECT_THAT(approve(), StartsWith("I can't tell whether the payment went out — "));
  EXPECT_EQ(spent_today(), 2 * kAmount);
  EXPECT_EQ(held(), std::nullopt);
  node_.lookups_fail(false);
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
  // Its look goes on past a whole look's asks while the node cannot answer, and says so once.
  ASSERT_TRUE(run_clock_until_asked(lookups() + 6));
  const std::string txid = sent_txid(node_.sent().size() - 1);
  const auto said_of = [this](const std::string& head) {
    const auto lines = this->said();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(head); });
  };
  EXPECT_EQ(said_of("I can't reach the chain to look for my checkpoint just now ("), 1);
  EXPECT_EQ(said_of("I still can't tell"), 0);
  node_.lookups_fail(false);
  settle();
  EXPECT_EQ(this->said().back(), acts::found_after_all_text("checkpoint", txid));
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
  electrum.lookups_fail(false);
  finish();  // while the server is there to answer the look
}

// The owner's view of a held payment closes with the txid whenever the payment may be out: an
// approved send of unknown outcome is no "nothing was sent".
TEST_F(LostAnswer, AnApprovedSendOfUnknownOutcomeResolvesWithItsTxid) {
  fresh();
  policy(SpendMode::ConfirmEach);
  pay(to_, kAmount);
  ASSERT_TRUE(held());
  published();  // what the proposal published is passed over
  const std::size_t seen = published().size();
  node_.answers_lost(0);
  node_.takes_late(true);
  EXPECT_THAT(approve(), StartsWith("I can't tell whether the payment went out — "));
  const std::string txid = in_flight_txid();
  std::vector<json> resolved;
  const auto events = published();
  for (std::size_t i = seen; i < events.size(); ++i) {
    if (events[i].at("kind") == "send.resolved") resolved.push_back(events[i]);
  }
  const json with_txid = {{"kind", "send.resolved"}, {"veskId", testing::kActsVeskId}, {"txid", txid}};
  EXPECT_EQ(resolved, std::vector<json>{with_txid});
  EXPECT_EQ(spent_today(), kAmount);
}

// A broken or lying Electrum server: a broadcast answered with another transaction's id is no
// answer (the payment's outcome is unknown, not sent), and bytes of another transaction given
// for the txid asked are no sign the chain has it (a refused payment stays refused).
TEST_F(LostAnswer, AnElectrumServersWordIsCheckedAgainstTheTransaction) {
  using fakes::FakeElectrum;
  const auto other = [] {
    vesk::tx::Transaction tx;
    tx.inputs.push_back({*vesk::tx::outpoint_from_hex(std::string(64, '9'), 0), {0x51}, vesk::tx::kDefaultSequence});
    tx.outputs.push_back({1000, std::nullopt, vesk::Bytes{0x51}});
    return vesk::tx::FinalTransaction(tx);
  }();
  // The second look of a lookup waits for the server's index on the World's clock.
  const auto index_pause = [this] {
    return std::jthread([this, asleep = steady_->sleepers()] {
      if (steady_->wait_for_sleepers(asleep + 1)) steady_->advance(chain::kElectrumIndexPause);
    });
  };
  {
    testing::ScriptedElectrum electrum;
    use(electrum.backend());
    policy(SpendMode::Cap, 0, kAmount);
    electrum.pay(testing::p2pkh_script(key_hash_), std::string(64, '4'), 0, 40'000);
    electrum.server().script("blockchain.transaction.broadcast", [&](const json& request) {
      return std::vector{FakeElectrum::line(FakeElectrum::reply(request, other.id().hex()))};
    });
    auto pause = index_pause();
    const std::string said = pay(to_, kAmount);
    pause.join();
    EXPECT_THAT(said, StartsWith("I can't tell whether the payment went out — "));
    EXPECT_THAT(said, HasSubstr("another transaction's id"));
    EXPECT_EQ(spent_today(), kAmount) << "kept: the server may have taken it";
    finish();
  }
  {
    testing::ScriptedElectrum electrum;
    use(electrum.backend());
    policy(SpendMode::Cap, 0, kAmount);
    electrum.pay(testing::p2pkh_script(key_hash_), std::string(64, '5'), 0, 40'000);
    electrum.refuse("bad-txns-inputs-missingorspent");
    electrum.server().script("blockchain.transaction.get", [&](const json& request) {
      return std::vector{FakeElectrum::line(FakeElectrum::reply(request, vesk::hex::encode(other.wire())))};
    });
    auto pause = index_pause();
    const std::string said = pay(to_, kAmount);
    pause.join();
    EXPECT_THAT(said, StartsWith("The payment failed to broadcast — "));
    EXPECT_EQ(spent_today(), 0u) << "given back";
    finish();
  }
}

// A payment that cannot be kept before its broadcast does not go out: its count is given back
// and an approved one waits for the owner again. With the record lost (unsettled.json did not
// read at the opening) a payment the policy would send waits for the owner's approval, and the
// approved one, kept as it goes out, ends that hold.
TEST_F(LostAnswer, APaymentTheRecordCannotKeepWaitsForTheOwner) {
  fresh();
  policy(SpendMode::Autonomous);
  const fs::path file = home() / store::kUnsettledFile;
  fs::create_directories(file / "blocked");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(pay(to_, kAmount), acts::kPaymentUnkept);
  policy(SpendMode::ConfirmEach);
  EXPECT_THAT(pay(to_, kAmount), StartsWith("I've prepared a payment"));
  const auto waiting = held();
  EXPECT_EQ(approve(), acts::kApprovedUnkept);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(held(), waiting) << "still waiting for the owner";
  EXPECT_EQ(spent_today(), 0u) << "the counts given back";
  EXPECT_EQ(sends(), 0u) << "nothing sent";
  fs::remove_all(file);
  EXPECT_THAT(approve(), StartsWith("Approved and sent"));
  finish();

  fresh();
  policy(SpendMode::Autonomous);
  world_->state().lock()->wallet.unsettled_record_lost = true;
  const std::size_t sent = sends();
  EXPECT_EQ(pay(to_, kAmount),
            "I've prepared a payment of 0.00005000 BCH to " + to_ + " (≈" + std::to_string(held()->fee) +
                " sats fee). It's built and the node accepts it — but my record of payments that may still be on "
                "their way was damaged, so it won't go out until my owner approves it. (Tell them it's waiting for "
                "their approval, and that my record of unsettled payments was damaged.)");
  EXPECT_EQ(sends(), sent);
  EXPECT_THAT(approve(), StartsWith("Approved and sent"));
  EXPECT_FALSE(world_->state().lock()->wallet.unsettled_record_lost);
  EXPECT_FALSE(store::load_unsettled(home())->record_lost);
  EXPECT_THAT(pay(to_, kAmount), StartsWith("Sent 0.00005000 BCH")) << "the owner's approval ended the hold";
}

// ---- Across a stop or a lock of the vault ----------------------------------------------------

// A Vesk in its folder under a data folder, opened as the daemon opens it, on the scripted node
// with one coin and no cap ("autonomous"): nothing but the hold keeps a retry from paying twice.
class LostAcrossAStop : public LostAnswer {
 protected:
  void SetUp() override {
    LostAnswer::SetUp();
    const auto phrase = vesk::seed::parse_phrase(testing::kTestPhrase);
    id_ = *vault::vesk_id_at(*phrase, 0);
    home_ = data_.path() / "vesks" / id_;
    fs::create_directories(home_);
    ASSERT_TRUE(store::save_registry(data_.path(), {store::VeskEntry{id_, 0, false}}));
    node_.keep_ledger();
    open();
    node_.pay({std::string(64, '1'), 0, 80'000, testing::p2pkh_script(key_hash_), std::nullopt, true});
    ASSERT_EQ(world::set_spend_policy(*world_, "autonomous", 0, 0), world::SettingsWrite::Written);
  }
  void open() { open_world(data_.path(), home_, oracle_); }

  // The daemon stops: the World's tasks end where they stand, the look for the payment among
  // them, and its folder stays as it is (or as `saved` holds it).
  void stop(const std::optional<fs::path>& saved = std::nullopt) {
    world_->retired().store(true);
    settle();
    if (saved) {
      fs::remove_all(home_);
      fs::copy(*saved, home_, fs::copy_options::recursive);
    }
  }
  // It starts again: the World opens from its folder and resumes, as the unlock does; the look
  // resumed asks at once, on the runtime's threads.
  void start() {
    open();
    world::resume_after_unlock(world_);
  }

  // The daemon of one unlock of the vault: a runtime and state of its own, its Worlds opened by
  // the boot the unlock runs (on the system's clocks).
  struct Unlocked {
    runtime::Runtime rt{2};
    std::shared_ptr<AppState> state;
  };
  std::unique_ptr<Unlocked> unlock() {
    auto daemon = std::make_unique<Unlocked>();
    daemon->state = AppState::create(data_.path(), tools_);
    const auto booted = fakes::run_for(
        daemon->rt, vault::boot_worlds(daemon->state, vesk::SecureString(testing::kTestPhrase), std::nullopt));
    EXPECT_TRUE(booted && booted->opened == 1);
    world_ = daemon->state->find_world(id_);
    return daemon;
  }
  // The vault locks as the daemon that unlocked it ends: its tasks end with its runtime.
  void lock(std::unique_ptr<Unlocked>& daemon) {
    world_ = make_world({}, events_);
    daemon.reset();
  }
  std::string pay_in(Unlocked& daemon) {
    return fakes::run_for(daemon.rt, tools_->run(world_, "send_bch", {{"address", to_}, {"amount_sats", kAmount}}));
  }

  std::vector<std::string> kept() { return kept_in(home_); }
  std::size_t lines_with(const std::string& part) {
    std::size_t n = 0;
    for (const auto& [line, kind] : entries()) n += line.find(part) != std::string::npos;
    return n;
  }
  std::string held_text(const std::string& txid) {
    return "My payment " + txid + " may still be on its way — I won't pay again until I know where it stands.";
  }
  std::string found_text(const std::string& txid) {
    return "My payment of 0.00005000 BCH to " + to_ + " reached the chain after all — it's there at " + txid + ".";
  }

  const testing::ScopedEnv chain_mode_{"VESKS_CHAIN", std::nullopt};
  const testing::ScopedEnv node_conf_{"VESKS_NODE_CONF", node_.conf().string()};
  const vesk::SecretKey oracle_ = vesk::SecretKey::generate();
  const testing::TempDir data_;
  const testing::TempDir saved_;
  std::string id_;
  fs::path home_;
};

enum class Taken { WhileAway, AfterTheStart, Never };

struct StopCase {
  const char* name;
  bool stops_as_sent;  // the daemon stops as the node takes it (else: the node's answer is lost)
  Taken taken;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopCases : public LostAcrossAStop, public ::testing::WithParamInterface<StopCase> {};

// The payment is kept from before its broadcast, so a stop at any moment after it leaves it in
// the folder: the restarted daemon looks for it at once and again for two minutes, and no other
// payment goes out until the look finds it (recorded and said once) or ends (said once more).
TEST_P(StopCases, ThePaymentOfUnknownOutcomeHoldsTheNextAcrossAStop) {
  const StopCase& c = GetParam();
  std::string txid;
  if (c.stops_as_sent) {
    // What the payment then says is lost with the daemon; the folder is as it was at the stop.
    node_.stop_after(1, [this] { fs::copy(home_, saved_.path() / "vesk", fs::copy_options::recursive); });
    (void)pay(to_, kAmount);
    ASSERT_EQ(node_.sent().size(), 1u);
    txid = sent_txid(0);
    node_.revive();
    stop(saved_.path() / "vesk");
  } else {
    txid = pay_with_answer_lost();
    EXPECT_EQ(kept(), std::vector<std::string>{txid});
    if (c.taken == Taken::WhileAway) node_.arrive();
    stop();
  }
  // Read before the start: the resumed look asks at once and may settle it straight away.
  EXPECT_EQ(kept(), std::vector<std::string>{txid}) << "the stop left it kept";
  const std::size_t looked = lookups();
  start();

  if (c.taken != Taken::WhileAway) {
    EXPECT_EQ(pay(to_, kAmount), held_text(txid)) << "the retry is held";
    EXPECT_EQ(distinct_sent(), 0u) << "nothing sent";
    if (c.taken == Taken::AfterTheStart) {
      EXPECT_TRUE(steady_->wait_for_sleepers(1)) << "the first look, at once, did not find it";
      node_.arrive();
    }
  }
  settle();  // the resumed look finds it, or ends

  EXPECT_TRUE(kept().empty());
  if (c.taken == Taken::Never) {
    EXPECT_EQ(said().back(), "I still can't tell whether my payment of 0.00005000 BCH to " + to_ +
                                 " reached the chain. Its id is " + txid + ": look it up before asking me for it again.");
    EXPECT_EQ(lines_with("txid=" + txid), 0u) << "not claimed";
    EXPECT_EQ(received(), 0u);
  } else {
    EXPECT_EQ(said().back(), found_text(txid));
    EXPECT_EQ(lines_with(found_text(txid)), 1u) << "said once";
    EXPECT_EQ(lines_with("sats -> " + to_ + " txid=" + txid), 1u) << "recorded once";
    if (c.taken == Taken::WhileAway) {
      EXPECT_EQ(lookups(), looked + 1) << "found at the open: no second look";
    }
    EXPECT_EQ(received(), kAmount) << "paid once";
  }
  EXPECT_THAT(pay(to_, kAmount), StartsWith("Sent 0.00005000 BCH to " + to_)) << "the hold is lifted";
  EXPECT_TRUE(kept().empty()) << "answered: settled";
}

INSTANTIATE_TEST_SUITE_P(
    LostAnswerOrStop, StopCases,
    ::testing::Values(StopCase{"AnswerLostTakenWhileAway", false, Taken::WhileAway},
                      StopCase{"AnswerLostTakenAfterTheStart", false, Taken::AfterTheStart},
                      StopCase{"AnswerLostNeverTaken", false, Taken::Never},
                      StopCase{"StoppedAsTheNodeTookIt", true, Taken::WhileAway}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

enum class Down { Dropped, Loading };

struct UnansweredCase {
  const char* name;
  bool stops;  // the daemon stops after the lost answer and starts again
  Down down;   // how the node does not answer: the connection dropped, or -28 while it loads
  bool taken;  // the node took the payment (while the daemon was away, or at once)
};

void PrintTo(const UnansweredCase& c, std::ostream* os) { *os << c.name; }

class UnansweredCases : public LostAcrossAStop, public ::testing::WithParamInterface<UnansweredCase> {
 protected:
  void node_down(bool on) {
    if (GetParam().down == Down::Dropped) node_.lookups_fail(on);
    if (GetParam().down == Down::Loading) node_.lookups_loading(on);
  }
};

// The look asks a node that cannot answer: down, or after a reboot still loading its block index.
// Such a look counts for nothing, in a running daemon as in one started again: three minutes of
// it, longer than a whole look, hold every other payment, and the Vesk says once that it waits for
// the node. Once the node answers the look ends on its word: the payment found (recorded, said,
// paid once), or not known over the look's whole span.
TEST_P(UnansweredCases, ALookThatCannotAskTheChainHoldsUntilTheNodeAnswers) {
  const UnansweredCase& c = GetParam();
  const std::string txid = pay_with_answer_lost();
  const auto lost_at = steady_->now();
  if (c.taken) node_.arrive();
  node_down(true);
  if (c.stops) stop();
  // Counted before the start: the resumed look asks at once.
  const std::size_t down_from = lookups();
  if (c.stops) start();

  // Longer than a whole look: the node is asked more often than a look that counted failures
  // would ask it, over more than three minutes of the World's clock, and every payment meanwhile
  // is refused.
  for (std::size_t ask = 1; ask <= 6; ++ask) {
    ASSERT_TRUE(run_clock_until_asked(down_from + ask)) << "the look stopped asking after " << ask - 1;
    EXPECT_EQ(pay(to_, kAmount), acts::unsettled_payment_text(txid)) << "after ask " << ask;
    EXPECT_EQ(distinct_sent(), c.taken ? 1u : 0u) << "nothing sent";
    EXPECT_EQ(kept(), std::vector<std::string>{txid}) << "still kept";
  }
  EXPECT_GE(steady_->now() - lost_at, std::chrono::minutes(3));
  EXPECT_EQ(lines_with("I'm waiting for the node to answer before I can tell"), 1u) << "said once";
  EXPECT_EQ(lines_with(txid + ": look it up before"), 0u) << "no verdict yet";
  EXPECT_EQ(lines_with(found_text(txid)), 0u);

  const std::size_t asked = lookups();
  node_down(false);
  settle();  // the look goes on to the chain's word
  EXPECT_TRUE(kept().empty()) << "answered: settled";
  if (c.taken) {
    EXPECT_EQ(said().back(), found_text(txid));
    EXPECT_EQ(lines_with("sats -> " + to_ + " txid=" + txid), 1u) << "recorded once";
    EXPECT_EQ(received(), kAmount) << "paid once";
  } else {
    EXPECT_EQ(said().back(), acts::still_unknown_text("payment of 0.00005000 BCH to " + to_, txid));
    // Not known at every look of the span; in the running daemon the broadcast's own look, which
    // the node answered, was its first.
    const std::size_t span = 1 + acts::kLookAgainPauses.size();
    EXPECT_EQ(lookups() - asked, c.stops ? span : span - 1) << "the span counts the answered looks only";
    EXPECT_EQ(lines_with("txid=" + txid), 0u) << "not claimed";
    EXPECT_EQ(received(), 0u);
  }
  EXPECT_THAT(pay(to_, kAmount), StartsWith("Sent 0.00005000 BCH to " + to_)) << "the hold is lifted";
  EXPECT_EQ(received(), (c.taken ? 2 : 1) * kAmount);
}

INSTANTIATE_TEST_SUITE_P(
    NodeDownOrLoading, UnansweredCases,
    ::testing::Values(UnansweredCase{"StartedAgainLoadingTakenWhileAway", true, Down::Loading, true},
                      UnansweredCase{"StartedAgainDownTakenWhileAway", true, Down::Dropped, true},
                      UnansweredCase{"StartedAgainLoadingNeverTaken", true, Down::Loading, false},
                      UnansweredCase{"RunningDownNeverTaken", false, Down::Dropped, false},
                      UnansweredCase{"RunningLoadingTaken", false, Down::Loading, true}),
    [](const ::testing::TestParamInfo<UnansweredCase>& info) { return std::string(info.param.name); });

// The vault locked and unlocked before the node takes the payment: the unlock holds the retry as
// the running daemon did, its look ends cleanly with the daemon at the next lock and the file
// stays, and the next unlock finds the payment at once, records and says it once.
TEST_F(LostAcrossAStop, AVaultLockHandsThePaymentOnToTheNextUnlock) {
  const std::string txid = pay_with_answer_lost();
  world_->retired().store(true);  // the first daemon's tasks end
  settle();

  auto daemon = unlock();
  ASSERT_NE(world_, nullptr);
  EXPECT_EQ(pay_in(*daemon), held_text(txid));
  EXPECT_EQ(distinct_sent(), 0u);
  node_.arrive();
  EXPECT_EQ(received(), kAmount);
  lock(daemon);
  EXPECT_EQ(kept(), std::vector<std::string>{txid}) << "handed on to the next unlock";

  const std::size_t looked = lookups();
  daemon = unlock();
  ASSERT_NE(world_, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return lines_with(found_text(txid)) > 0; }));
  EXPECT_EQ(lines_with("sats -> " + to_ + " txid=" + txid), 1u) << "recorded once";
  EXPECT_TRUE(testing::eventually([&] { return kept().empty(); }));
  EXPECT_EQ(lookups(), looked + 1) << "no second look";
  EXPECT_THAT(pay_in(*daemon), StartsWith("Sent 0.00005000 BCH to " + to_));
  EXPECT_EQ(distinct_sent(), 2u);
  EXPECT_EQ(received(), 2 * kAmount) << "the first paid once, and the next";
  EXPECT_EQ(lines_with(found_text(txid)), 1u) << "said once";
  lock(daemon);
}

}  // namespace
}  // namespace dozez::tool_exec::test
