// What a melt sends is kept with its record before it goes, so that a melt cut short (its answer
// lost, the node stopping, state.json refusing) is finished by the next one, which names what went
// and never what the chain did not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acts/melt_fixture.hpp"
#include "node/registries.hpp"
#include "store/vesk_state.hpp"
#include "support/refused_writes.hpp"
#include "support/scripted_node.hpp"

namespace dozez::acts {
namespace {

using vesk::tx::FinalTransaction;

// Every transaction of the melt is kept with its record before it goes. A sweep whose answer was
// lost (the daemon gone with it) is asked of the chain by the next melt, which, with nothing left
// to move, names it: its answer is that sweep, never "". A sweep the node never took (its request
// cut on the way) is kept unsent and named nowhere; the coin it would have spent goes in the
// next melt's own sweep.
TEST_F(Melt, TheNextMeltNamesTheSweepAMeltCutShortSentAndNoneTheChainNeverTook) {
  const auto sweep_kept = [&](const std::string& txid) {
    const auto kept = store::load_state(home()).melt_txs;
    const auto t = std::find_if(kept.begin(), kept.end(), [&](const store::MeltTx& k) { return k.txid == txid; });
    return t == kept.end() ? std::optional<store::MeltTx>() : std::optional<store::MeltTx>(*t);
  };
  {
    SCOPED_TRACE("taken by the node, its answer lost");
    use_node();
    node_.keep_ledger();
    node_.pay({std::string(64, 'a'), 0, 20'000, testing::p2pkh_script(key_hash_), std::nullopt, true});
    node_.answers_lost(0);
    node_.lookups_fail(true);
    const auto cut = melt();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().text.starts_with("I can't tell whether my sweep reached the chain — ")) << cut.error();
    ASSERT_EQ(node_.sent().size(), 1u);
    const std::string sweep = tx_of(node_.sent()[0]).id().hex();
    EXPECT_EQ(sweep_kept(sweep), (store::MeltTx{sweep, "sweep", false})) << "kept before it went, its outcome unknown";

    node_.answers_lost(std::nullopt);
    node_.lookups_fail(false);
    ::testing::internal::CaptureStdout();
    const auto finished = melt();
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->txid, sweep) << "the melt's final sweep, sent by the run cut short";
    EXPECT_EQ(node_.sent().size(), 1u) << "nothing left to move";
    EXPECT_EQ(sweep_kept(sweep), (store::MeltTx{sweep, "sweep", true}));
    EXPECT_EQ(node::tx_label(sweep), "Ada · melt · estate swept home");
    EXPECT_NE(console.find("dozez: the melt of " + std::string(testing::kActsVeskId) + " ends: sweep " + sweep + "\n"),
              std::string::npos)
        << console;
    finish();
  }
  {
    SCOPED_TRACE("never taken by the node");
    use_node();
    node_.pay({std::string(64, 'b'), 0, 20'000, testing::p2pkh_script(key_hash_), std::nullopt, true});
    node_.takes_late(true);
    node_.answers_lost(node_.calls_of("sendrawtransaction"));
    const auto cut = melt();
    ASSERT_FALSE(cut);
    ASSERT_EQ(node_.in_flight().size(), 1u);
    const std::string never = tx_of(node_.in_flight()[0]).id().hex();
    node_.takes_late(false);
    node_.answers_lost(std::nullopt);
    // Another coin arrives meanwhile, so that the next sweep is another transaction.
    node_.pay({std::string(64, 'c'), 1, 5'000, testing::p2pkh_script(key_hash_), std::nullopt, true});
    const auto finished = melt();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_NE(finished->txid, never);
    EXPECT_EQ(finished->txid, tx_of(node_.sent().back()).id().hex());
    EXPECT_EQ(sweep_kept(never), (store::MeltTx{never, "sweep", false})) << "never named as sent";
    EXPECT_EQ(sweep_kept(finished->txid), (store::MeltTx{finished->txid, "sweep", true}));
  }
}

// A melt that meets its node not serving (stopping: its 503 page, "Unhandled request", -9; gone:
// connections refused; starting: -28), or refusing the credentials, says so, with what went and
// what stays: the node judged nothing and nothing more was sent. The next melt finishes.
TEST_F(Melt, ANodeNotServingTheSweepsTestIsSaidSoWithWhatWentAndWhatStays) {
  using Stopping = testing::ScriptedNode::Stopping;
  struct Case {
    const char* name;
    std::function<void()> away;              // the node, once the covenant melt went
    std::optional<fakes::NodeAnswer> answer;  // and its answer to every call from then on
    std::function<void()> back;
    std::string lead;
    // Away as the next call comes rather than as the melt's answer goes: a port that closes cuts
    // the connections it has, and the client asks again on a new one.
    bool at_next_call = false;
  };
  const std::string not_answering = "My node isn't answering just now (";
  const auto nothing = [] {};
  const std::vector<Case> cases = {
      {"its 503 page", [&] { node_.stopping(Stopping::rejecting); }, std::nullopt,
       [&] { node_.stopping(Stopping::no); }, not_answering + "bad RPC response: HTTP 503: 503 Service Unavailable)"},
      {"Unhandled request", [&] { node_.stopping(Stopping::closing); }, std::nullopt,
       [&] { node_.stopping(Stopping::no); }, not_answering + "bad RPC response: HTTP 500: Unhandled request)"},
      {"-9 as it shuts down", nothing, fakes::NodeAnswer::error(-9, "Shutting down"), nothing,
       not_answering + R"(testmempoolaccept: {"code":-9,"message":"Shutting down"}))"},
      {"connections refused", [&] { node_.stopping(Stopping::closed); }, std::nullopt,
       [&] { node_.stopping(Stopping::no); }, not_answering + "node unreachable: ", true},
      {"-28 as it starts", [&] { node_.starting(true); }, std::nullopt, [&] { node_.starting(false); },
       not_answering + R"(testmempoolaccept: {"code":-28,"message":"Loading block index..."}))"},
      {"wrong credentials", [&] { node_.credentials("rpcuser", "changed"); }, std::nullopt,
       [&] { node_.credentials("rpcuser", "rpcpass"); },
       "My node turned my call away (wrong RPC credentials: the node answered HTTP 401 — check rpcuser and "
       "rpcpassword in its bitcoin.conf, or its .cookie)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_node();
    node_coin(std::string(64, 'a'), 0, 20'000);
    track();
    const std::size_t before = node_.sent().size();
    std::atomic<bool> melted{false}, gone{false};
    node_.around_calls([&](const fakes::NodeCall& call, bool answered) -> std::optional<fakes::NodeAnswer> {
      if (!melted) {
        melted = answered && call.method == "sendrawtransaction";
        if (melted && !c.at_next_call) {
          gone = true;
          c.away();
        }
        return std::nullopt;
      }
      if (!gone.exchange(true)) c.away();
      return c.answer;
    });
    const auto cut = melt();
    node_.around_calls(nullptr);
    c.back();
    ASSERT_FALSE(cut);
    ASSERT_EQ(node_.sent().size(), before + 1) << "the covenant melt alone";
    const auto melt_tx = tx_of(node_.sent().back());
    const std::string& text = cut.error().text;
    EXPECT_TRUE(text.starts_with(c.lead)) << text;
    EXPECT_TRUE(text.ends_with(" — my sweep wasn't sent. What went out: my covenant melt " + melt_tx.id().hex() +
                               ". What stays: 1 coin (" + std::to_string(melt_tx.outputs[0].value) +
                               " sats) at my address " + address_ +
                               ". Nothing was wiped — ask me to melt again to finish."))
        << text;
    const auto kept = store::load_state(home()).melt_txs;
    EXPECT_EQ(kept, (std::vector<store::MeltTx>{{melt_tx.id().hex(), "covenant melt", true}})) << "no sweep went";

    node_.coins({{melt_tx.id().hex(), 0, melt_tx.outputs[0].value}});
    const auto finished = melt();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->txid, tx_of(node_.sent().back()).id().hex());
    finish();
  }

  // Stopping before the melt could read what the Vesk holds: nothing built, and said so.
  use_node();
  node_coin(std::string(64, 'a'), 0, 20'000);
  node_.stopping(Stopping::rejecting);
  const std::size_t tested = node_.tested().size();
  const auto early = melt();
  node_.stopping(Stopping::no);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().text.starts_with("My node isn't answering just now (bad RPC response: HTTP 503: 503 "
                                             "Service Unavailable), so I couldn't read my coins."))
      << early.error();
  EXPECT_TRUE(early.error().text.ends_with(" Nothing melted, nothing wiped.")) << early.error();
  EXPECT_EQ(node_.tested().size(), tested);
}

// Each transaction of the melt is written down before it goes: one state.json does not take is not
// sent, as a melt cut short after it could not name it, and the answer says so. Once the file
// takes it the melt goes through.
TEST_F(Melt, ASweepStateJsonDoesNotTakeIsNotSent) {
  use_node();
  node_coin(std::string(64, 'a'), 0, 20'000);
  node_.reject(std::string("insufficient priority"));
  ASSERT_FALSE(melt()) << "begun, its sweep refused";
  node_.reject(std::nullopt);
  {
    const testing::RefusedWrites refusing(home() / "state.json", testing::write_refusals()[0]);
    ::testing::internal::CaptureStderr();
    const auto failed = melt();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "I couldn't write down my sweep before sending it — cannot persist state: Is a "
                                   "directory. Nothing melted, nothing wiped.");
    EXPECT_TRUE(failed.error().unkept);
  }
  EXPECT_EQ(node_.calls_of("sendrawtransaction"), 0u);
  EXPECT_TRUE(world_->state().lock()->onchain.melt_txs.empty()) << "nothing kept that a restart would lose";

  const auto melted = melt();
  ASSERT_TRUE(melted) << melted.error();
  ASSERT_EQ(node_.sent().size(), 1u);
  EXPECT_EQ(melted->txid, tx_of(node_.sent()[0]).id().hex());
}

}  // namespace
}  // namespace dozez::acts
