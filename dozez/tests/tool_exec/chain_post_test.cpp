// post_to_chain, checkpoint and advance: the post's limits, fees, gate and memory line on each
// back end, and the progression tools' gates in front of the acts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acts/checkpoint.hpp"
#include "node/registries.hpp"
#include "support/scoped_env.hpp"
#include "text/text.hpp"
#include "tool_exec/acting.hpp"
#include "tool_exec/acting_world.hpp"
#include "world/badges.hpp"
#include "world/view_ops.hpp"

namespace dozez::tool_exec::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A post to a real chain is broadcast in the gate test below when this variable is exactly "1" and
// is held for the other values tried there; the simulated chain posts without it.
constexpr const char* kGate = "VESKS_ALLOW_MAINNET_MINT";
constexpr std::string_view kTell = " (Tell your owner in your own words.)";

// Builds the whole answer expected after a successful post. The message stands between bare quotes
// with nothing inside it escaped, unlike the memory line, which goes through quoted_message.
std::string posted_text(const std::string& txid, const std::string& message) {
  return "Posted on-chain — my words are a permanent OP_RETURN now at " + txid + ": \"" + message + "\"." +
         std::string(kTell);
}

// Counts units, not bytes: repeat("é", 111) is 222 bytes long, so the length limit can be tested
// against bytes rather than characters.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(QuotedMessage, EscapesWhatWouldNotReadPlainly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain words", R"("plain words")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"tab\there\nline\rreturn", R"("tab\there\nline\rreturn")"},
      {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
      {"zero\u200bwidth \u2028sep", R"("zero\u{200b}width \u{2028}sep")"},
      {"\xc2\x85 next line", R"("\u{85} next line")"},
      {"é ✓ 🌱 日本", R"("é ✓ 🌱 日本")"},
  };
  for (const auto& [message, quoted] : cases) EXPECT_EQ(quoted_message(message), quoted) << message;
}

class Post : public ActingToolsTest {
 protected:
  // Unsets the gate for each test, so a value left in the surrounding environment can't decide a
  // result. Tests that need it open set their own ScopedEnv on top.
  testing::ScopedEnv gate_{kGate, std::nullopt};
};

TEST_F(Post, LengthsAndFeesOnTheSimulatedChain) {
  // With refused set, a row expects that sentence and no transaction. With change set, it expects
  // a second output, and the fee is the coins less the change: 3000 - 2108 = 892 in the first row.
  // Without change, the message output stands alone.
  struct Case {
    std::string message;
    std::vector<std::uint64_t> coins;
    std::optional<std::string> refused;
    std::uint64_t fee = 0;
    std::optional<std::uint64_t> change;
  };
  const std::string max = repeat("x", 220);
  // The rows sit on both sides of each limit: 220 bytes pass and 221 don't, and a coin of 300 sats
  // just pays for a short post where 299 is refused.
  const std::vector<Case> cases = {
      {max, {1000, 1000, 1000}, std::nullopt, 892, 2108},
      {repeat("x", 221), {1000}, "That's 221 bytes — too long to post (an OP_RETURN holds about 220).", 0, std::nullopt},
      {repeat("é", 100), {1000}, std::nullopt, 0, std::nullopt},
      {repeat("é", 111), {1000}, "That's 222 bytes — too long to post (an OP_RETURN holds about 220).", 0, std::nullopt},
      {" \t\n\u3000 ", {1000}, "There's nothing to post.", 0, std::nullopt},
      {"twenty bytes exactly", {400}, std::nullopt, 300, std::nullopt},  // change 100 goes to the fee
      {"  padded  ", {300}, std::nullopt, 300, std::nullopt},
      {"too poor", {299}, "I don't have enough to cover the ~300-sat fee to post that.", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    use_sim();
    for (const auto sats : c.coins) fund(sats);
    // Both counts are taken after funding, so the refusal checks measure only what post() itself
    // adds.
    const std::size_t before = vm_.count();
    const std::size_t lines = entries().size();
    const std::string said = post(c.message);
    if (c.refused) {
      EXPECT_EQ(said, *c.refused);
      EXPECT_EQ(vm_.count(), before);
      EXPECT_EQ(entries().size(), lines) << "a refusal writes no memory";
      finish();
      continue;
    }
    // The text is trimmed before it is posted, so the answer, script and memory line are all
    // expected to hold the trimmed form: "  padded  " goes on-chain as six bytes.
    const std::string m(text::trim_white_space(c.message));
    const auto tx = last_tx();
    const std::string txid = tx.id().hex();
    EXPECT_EQ(said, posted_text(txid, m));
    // Every coin funded for the row is spent, and none from an earlier row may turn up among the
    // inputs.
    ASSERT_EQ(tx.inputs.size(), c.coins.size());
    ASSERT_EQ(tx.outputs.size(), c.change ? 2u : 1u) << m;
    EXPECT_EQ(tx.outputs[0].value, 0u);
    // 0x6a is OP_RETURN. A push of up to 75 bytes uses its length as the opcode, while a longer
    // one needs PUSHDATA1 and then a length byte. Twenty bytes start 6a 14; 220 bytes start 6a 4c
    // dc.
    vesk::Bytes script{0x6a};
    if (m.size() > 75) script.push_back(0x4c);  // PUSHDATA1
    script.push_back(static_cast<std::uint8_t>(m.size()));
    script.insert(script.end(), m.begin(), m.end());
    EXPECT_EQ(tx.outputs[0].script_pubkey, script);
    if (c.change) {
      std::uint64_t total = 0;
      for (const auto sats : c.coins) total += sats;
      EXPECT_EQ(tx.outputs[1].value, *c.change);
      EXPECT_EQ(total - *c.change, c.fee);
    }
    EXPECT_TRUE(node::is_own_broadcast(txid));
    EXPECT_EQ(node::tx_label(txid), "Ada · on-chain post");
    EXPECT_EQ(act_lines().back(),
              std::make_pair("post_to_chain (sim) txid=" + txid + " msg=" + quoted_message(m), Kind::Quest));
    finish();
  }
  vm_.expect_all_valid();
}

TEST_F(Post, QuotesAndLineFeedsAreEscapedInMemoryAndPlainInTheAnswer) {
  use_sim();
  fund(2000);
  const std::string message = "I said \"gm\"\nand meant it";
  const std::string said = post(message);
  const std::string txid = last_tx().id().hex();
  EXPECT_EQ(said, posted_text(txid, message));
  EXPECT_EQ(act_lines().back().first, "post_to_chain (sim) txid=" + txid + R"( msg="I said \"gm\"\nand meant it")");
}

TEST_F(Post, OnARealChainOnlyAGateOfExactlyOneBroadcasts) {
  struct Case {
    std::optional<std::string> gate;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"1", true}, {"01", false}, {"1 ", false}, {"true", false}, {std::nullopt, false},
  };
  // The digit advances with each row, so the five coins have ids made of 3 to 7 and no two rows
  // share an outpoint in vm_, which lives through the whole test.
  char coin_digit = '3';
  for (const Case& c : cases) {
    testing::ScopedEnv gate(kGate, c.gate);
    const std::string what = c.gate.value_or("unset");
    testing::ScriptedNode node;
    use(node.backend());
    const std::string coin(64, coin_digit++);  // a coin of this Vesk's own key
    node.coins({{coin, 0, 5'000}});
    vm_.coin(coin, 0, 5'000, testing::p2pkh_script(key_hash_));
    const std::string said = post("hello from the node");
    if (c.sent) {
      // This has to be an ASSERT, since sent()[0] is read below and an empty list has no such
      // element.
      ASSERT_EQ(node.sent().size(), 1u) << what;
      EXPECT_EQ(node.tested().size(), 1u);
      const std::string txid = vesk::tx::FinalTransaction::from_wire(node.sent()[0])->id().hex();
      EXPECT_EQ(said, posted_text(txid, "hello from the node"));
      EXPECT_TRUE(node::is_own_broadcast(txid)) << "its change is never taken for money received";
      EXPECT_EQ(act_lines().back().first, "post_to_chain (MAINNET) txid=" + txid + R"( msg="hello from the node")");
      vm_.seen(node.sent()[0]);
    } else {
      // A held post stops before the node is even asked to test the transaction. It still leaves a
      // memory line, but of kind System where a sent post writes Quest.
      EXPECT_EQ(said, "I've prepared the post — but writing it on-chain is your call.") << what;
      EXPECT_EQ(node.tested().size(), 0u) << what;
      EXPECT_EQ(node.sent().size(), 0u) << what;
      EXPECT_EQ(act_lines().back(), std::make_pair(std::string("post_to_chain PREPARED (held)"), Kind::System));
    }
    finish();
  }
  // The simulated chain broadcasts with the gate unset.
  use_sim();
  fund(1'000);
  EXPECT_THAT(post("hello from the sim"), StartsWith("Posted on-chain"));
  vm_.expect_all_valid();
}

TEST_F(Post, NodeAndElectrumFailuresAreSaid) {
  use_node();
  node_coin(std::string(64, '4'), 0, 5'000);
  // The gate must be open here, because a closed one holds the post before the node's test and
  // broadcast, and their failures would never show.
  testing::ScopedEnv open(kGate, "1");
  node_.listing_fails("wallet is down");
  EXPECT_THAT(post("hi"), StartsWith("I couldn't read my coins just now — "));
  EXPECT_THAT(post("hi"), HasSubstr("wallet is down"));
  node_.listing_fails(std::nullopt);
  // The good coin could pay for this short post alone, yet one malformed id in the listing refuses
  // the whole post.
  node_.coins({{std::string(64, '4'), 0, 5'000}, {"xyz", 0, 1'000}});
  EXPECT_EQ(post("hi"), "One of my coins had a malformed id — I won't risk the post.");
  node_.coins({{std::string(64, '4'), 0, 5'000}});
  node_.reject("scriptpubkey");
  EXPECT_EQ(post("hi"), "The node rejected my post — scriptpubkey.");
  // Clearing the rejection lets the post pass the node's test, so the next failure comes from the
  // broadcast step.
  node_.reject(std::nullopt);
  node_.broadcast_fails("txn-mempool-conflict");
  EXPECT_THAT(post("hi"), AllOf(StartsWith("My post failed to broadcast — "), HasSubstr("txn-mempool-conflict")));
  EXPECT_TRUE(act_lines().empty()) << "failures write no memory";
}

TEST_F(Post, OnAnElectrumServerThePostVerifies) {
  testing::ScopedEnv open(kGate, "1");
  use_electrum({{std::string(64, '5'), 0, 3'000}, {std::string(64, '6'), 2, 900}});
  const std::string said = post("on an indexer");
  const auto tx = last_tx();
  EXPECT_EQ(said, posted_text(tx.id().hex(), "on an indexer"));
  EXPECT_EQ(tx.outputs.size(), 2u);
  vm_.expect_all_valid();
}

// ---- checkpoint and advance ----

class Progression : public ActingToolsTest {};

TEST_F(Progression, NotAnchoredTouchesNoChain) {
  use_node();
  EXPECT_EQ(call("advance"), "I can't claim progression yet — I'm not anchored on-chain.");
  // Running the act directly on the same world yields its refusal, so the tool's answer is
  // compared with it without repeating the sentence here. error() is only meaningful once the
  // ASSERT has shown that the act failed.
  const acts::ActResult direct = fakes::run_for(rt_, acts::anchor_checkpoint(world_));
  ASSERT_FALSE(direct);
  EXPECT_EQ(call("checkpoint"), direct.error()) << "the act's own sentence";
  // Taken after checkpoint has run, so the comparison covers the second advance alone.
  const std::size_t calls = node_.node().calls().size();
  EXPECT_EQ(call("advance"), "I can't claim progression yet — I'm not anchored on-chain.");
  EXPECT_EQ(node_.node().calls().size(), calls);
}

TEST_F(Progression, CheckpointThenALevelBeforeItsBadgesOneClaimACall) {
  use_sim();
  fund(50'000);
  mint();
  ASSERT_TRUE(world_->state().lock()->onchain.covenant);

  const std::string anchored = call("checkpoint");
  const std::string txid = last_tx().id().hex();
  EXPECT_EQ(anchored, "Anchored. The Merkle root of everything I remember is now sealed into my State NFT on-chain at " +
                          txid + " — permanent, and anyone can verify it." + std::string(kTell));
  settle();

  // Adds quests until a level can be claimed. The cap of 20 makes progress that never gets there
  // fail at the next ASSERT instead of looping forever.
  for (int i = 0; i < 20 && !world::progress(*world_).claimable; ++i) append(Kind::Quest, "quest complete: a walk");
  ASSERT_TRUE(world::progress(*world_).claimable);
  // A badge must be waiting as well; otherwise an empty badge list after the first advance would
  // say nothing about levels going first.
  ASSERT_TRUE(std::ranges::any_of(world::badges(*world_), [](const auto& b) { return b.available; }));

  const std::string level = call("advance");
  settle();
  EXPECT_THAT(level, StartsWith("You have claimed level 2 on-chain (up from level 1)"));
  EXPECT_TRUE(level.ends_with(kTell)) << level;
  EXPECT_TRUE(world_->state().lock()->onchain.earned_badges.empty()) << "no badge in the same call";

  const std::string badges = call("advance");
  settle();
  EXPECT_THAT(badges, StartsWith("Minted on-chain, soulbound to me: "));
  EXPECT_TRUE(badges.ends_with(kTell)) << badges;
  EXPECT_FALSE(world_->state().lock()->onchain.earned_badges.empty());

  // Two calls have used up the level and then the badges, so a third finds nothing and says so.
  EXPECT_EQ(call("advance"), "There's nothing new to claim yet — I haven't earned a level or badge since last time.");
  vm_.expect_all_valid();
}

}  // namespace
}  // namespace dozez::tool_exec::test
