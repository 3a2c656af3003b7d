// The tools that read the node, as golden texts against the fake node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tool_exec/tool_world.hpp"
#include "world/chain_pulse.hpp"

namespace dozez::tool_exec::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The node_status texts print this string as it is, with both slashes kept, while the peers texts
// show agents with the outer slashes removed.
constexpr const char* kSubversion = "/Bitcoin Cash Node:28.0.1(EB32.0)/";

// Turns text into lowercase hex, two digits a byte, so "/M" becomes "2f4d". The loop variable is
// unsigned because a negative char shifted right would give a negative index into the digit table.
std::string ascii_hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A block as getblock answers at verbosity 2: a coinbase whose script pushes the height and
// carries `tag`, paying `outputs` (BCH), and `others` more transactions.
json block(std::uint64_t height, std::string_view tag, std::vector<double> outputs, std::size_t others,
           std::uint64_t size) {
  // The outputs stay separate in vout, so a tool has to sum them before it can work out the fees.
  json vout = json::array();
  for (std::size_t i = 0; i < outputs.size(); ++i) vout.push_back({{"n", i}, {"value", outputs[i]}});
  // The script starts with a push of three bytes holding the height, lowest byte first: 840000 is
  // 0x0CD140 and gives "0340d10c". Three bytes hold heights up to 16777215; higher bits would be
  // lost. The tag follows as plain bytes, and a fixed tail closes the script.
  const std::string script = "03" + ascii_hex(std::string{char(height & 0xff), char((height >> 8) & 0xff),
                                                          char((height >> 16) & 0xff)}) +
                             ascii_hex(tag) + "ffffffff00";
  json txs = json::array();
  txs.push_back({{"txid", std::string(64, 'c')}, {"vin", json::array({{{"coinbase", script}, {"sequence", 0}}})},
                 {"vout", vout}});
  // The further transactions carry nothing but a txid, enough to be counted. The coinbase goes in
  // first, so a block has `others` + 1 transactions.
  for (std::size_t i = 0; i < others; ++i) txs.push_back({{"txid", std::string(64, 'd')}});
  // This hash field is the same for any height and plays no part in the lookups of blocks(), which
  // go by hash_of().
  return {{"hash", std::string(64, 'b')}, {"height", height}, {"size", size}, {"tx", txs}};
}

class NodeTools : public ToolWorldTest {
 protected:
  // Blocks by height, found through getblockhash and getblock; the tip is the highest.
  void blocks(std::vector<json> chain) {
    // The handler below runs later, when a tool calls the node, so the blocks must live in the
    // fixture and not in the parameter.
    chain_ = std::move(chain);
    node.answer_with([this](const fakes::NodeCall& call) -> std::optional<fakes::NodeAnswer> {
      if (call.method == "getblockhash") {
        for (const json& b : chain_) {
          // The call must pass exactly one parameter, equal to the height. If two blocks shared a
          // height, the first would win.
          if (call.params.size() == 1 && call.params[0] == b["height"]) {
            return fakes::NodeAnswer::result(hash_of(b));
          }
        }
        return fakes::NodeAnswer::error(-8, "Block height out of range");
      }
      // The tip is simply the last element, so callers must list blocks in rising height and pass
      // at least one; back() on an empty vector is undefined.
      if (call.method == "getbestblockhash") return fakes::NodeAnswer::result(hash_of(chain_.back()));
      if (call.method == "getblock") {
        for (const json& b : chain_) {
          // Both the hash and verbosity 2 must match. A tool that asked for another verbosity
          // would get "Block not found" instead of the block.
          if (call.params == json::array({hash_of(b), 2})) return fakes::NodeAnswer::result(b);
        }
        return fakes::NodeAnswer::error(-5, "Block not found");
      }
      return std::nullopt;
    });
  }
  // Makes a stand-alone 64-character hash from the height by padding it with zeros on the left, so
  // different heights have different hashes and getblock can find the block again.
  static std::string hash_of(const json& b) {
    const std::string height = std::to_string(b["height"].get<std::uint64_t>());
    return std::string(64 - height.size(), '0') + height;
  }

  std::vector<json> chain_;
};

// Blocks trail headers and there is no "time" field: the first gives the "880000 of 912345"
// wording, the second keeps the pulse sentence out of the status.
const json kChainInfo = {{"chain", "main"}, {"blocks", 880000}, {"headers", 912345}, {"verificationprogress", 0.97312}};

TEST_F(NodeTools, NodeStatusReadsThreeAnswersAndThePulse) {
  answer("getblockchaininfo", kChainInfo);
  answer("getnetworkinfo", {{"connections", 8}, {"subversion", kSubversion}});
  answer("getmempoolinfo", {{"size", 1}, {"bytes", 300}});
  EXPECT_EQ(call("node_status"),
            "Node (main): syncing 97.31%, block 880000 of 912345. 8 peers connected. Mempool holds 1 transaction "
            "(~0 KB). Software: /Bitcoin Cash Node:28.0.1(EB32.0)/. (Report this to your owner in your own voice.)");
  // The chain info is read a second time after the three status reads. That last answer still has
  // no tip time, so the text above ends without a pulse.
  EXPECT_EQ(node.methods(), (std::vector<std::string>{"getblockchaininfo", "getnetworkinfo", "getmempoolinfo",
                                                      "getblockchaininfo"}));

  // With the tip's time the pulse is told too.
  answer("getblockchaininfo", {{"chain", "main"}, {"blocks", 912345}, {"headers", 912345},
                               {"verificationprogress", 1.0}, {"time", 1'700'000'000 - 125}});
  answer("getnetworkinfo", {{"connections", 1}, {"subversion", kSubversion}});
  answer("getmempoolinfo", {{"size", 3}, {"bytes", 4096}});
  // The tip time lies 125 seconds before 1700000000, told as 2m 05s, so the expected text depends
  // on the fixture's clock standing at that second. With blocks equal to headers the "of" part is
  // dropped, and a count of 1 takes the singular "peer".
  EXPECT_EQ(call("node_status"),
            "Node (main): fully synced, block 912345. 1 peer connected. Mempool holds 3 transactions (~4 KB). "
            "Software: /Bitcoin Cash Node:28.0.1(EB32.0)/. Pulse: tip block 912345, sealed 2m 05s ago; 3 "
            "transactions waiting in the mempool; your own rig is on STANDBY — not mining at this moment. (Report "
            "this to your owner in your own voice.)");
}

TEST_F(NodeTools, NodeStatusEdgeCases) {
  // The secondary reads fail: their values take the defaults.
  answer("getblockchaininfo", {{"chain", "test"}, {"blocks", 100}, {"headers", 100}, {"verificationprogress", 1}});
  // These two failures stay in force for the later calls in this test, which is why the next
  // status still expects 0 peers without setting them again.
  fail("getnetworkinfo");
  fail("getmempoolinfo");
  // An empty subversion leaves "Software: ." in the text. The progress here is the integer 1,
  // which must read as synced just like 1.0.
  EXPECT_EQ(call("node_status"),
            "Node (test): fully synced, block 100. 0 peers connected. Mempool holds 0 transactions (~0 KB). "
            "Software: . (Report this to your owner in your own voice.)");

  // Progress exactly 0.9999 is not synced; headers missing equal the blocks.
  answer("getblockchaininfo", {{"chain", "main"}, {"blocks", 5}, {"verificationprogress", 0.9999}});
  EXPECT_THAT(call("node_status"), StartsWith("Node (main): syncing 99.99%, block 5. 0 peers"));

  // Nothing readable: every default, and "?" for the chain.
  answer("getblockchaininfo", json::array());
  EXPECT_THAT(call("node_status"), StartsWith("Node (?): syncing 0.00%, block 0. "));

  // The first read fails: its failure text is the answer.
  fail("getblockchaininfo");
  // A failed chain read ends the answer at once, unlike the failed secondary reads above. The
  // node's own error text must survive behind the prefix.
  const std::string failed = call("node_status");
  EXPECT_THAT(failed, StartsWith(std::string(world::kNodeSilentPrefix)));
  EXPECT_THAT(failed, HasSubstr("broken"));
}

TEST_F(NodeTools, NetworkStatsAcrossHalvingsAndHashRates) {
  struct Case {
    std::uint64_t blocks;
    // Held as json and not as a number so that one case can answer with text, which must read as a
    // rate of 0. The unit is picked before rounding: 1e15 shows as 1.00 PH/s, but one hash less
    // stays in the lower unit and rounds to 1000.00 TH/s.
    json hashps;
    double difficulty;
    std::string expected;
  };
  // The subsidy halves every 210000 blocks: 912345 / 210000 gives 4 whole halvings, so 50 / 16 =
  // 3.125 BCH, and the next comes at 5 × 210000 = 1050000. The 137655 blocks left, at 144 a day,
  // make 955.9 days, rounded to 956. Heights 839999 and 840000 sit on either side of a halving and
  // catch an error of one.
  const std::vector<Case> cases = {
      {912345, 4.2e18, 6.1e11,
       "BCH network at block 912345: hashrate ~4.20 EH/s, difficulty 6.100e11. Block subsidy is 3.125 BCH; the "
       "next halving is at block 1050000 — ~137655 blocks away (~956 days). (Share it in your own voice.)"},
      {839999, 1e15, 123456789012.0,
       "BCH network at block 839999: hashrate ~1.00 PH/s, difficulty 1.235e11. Block subsidy is 6.25 BCH; the "
       "next halving is at block 840000 — ~1 blocks away (~0 days). (Share it in your own voice.)"},
      {840000, 999999999999999.0, 1,
       "BCH network at block 840000: hashrate ~1000.00 TH/s, difficulty 1.000e0. Block subsidy is 3.125 BCH; the "
       "next halving is at block 1050000 — ~210000 blocks away (~1458 days). (Share it in your own voice.)"},
      {0, "not a number", 0,
       "BCH network at block 0: hashrate ~0.00 TH/s, difficulty 0.000e0. Block subsidy is 50 BCH; the next "
       "halving is at block 210000 — ~210000 blocks away (~1458 days). (Share it in your own voice.)"},
  };
  for (const Case& c : cases) {
    answer("getblockchaininfo", {{"blocks", c.blocks}, {"difficulty", c.difficulty}});
    answer("getnetworkhashps", c.hashps);
    EXPECT_EQ(call("network_stats"), c.expected) << c.blocks;
  }
  // A failed hash-rate read is a rate of 0; a failed chain read is the answer.
  fail("getnetworkhashps");
  // The chain answer of the last case is still in place, so this call gets past the first read and
  // fails on the hash rate alone.
  EXPECT_THAT(call("network_stats"), HasSubstr("hashrate ~0.00 TH/s"));
  fail("getblockchaininfo");
  EXPECT_THAT(call("network_stats"), StartsWith(std::string(world::kNodeSilentPrefix)));
}

TEST_F(NodeTools, PeersAreCountedByAgentInByteOrder) {
  answer("getpeerinfo", json::array({
                            {{"subver", "/Bitcoin Cash Node:28.0.1(EB32.0)/"}, {"pingtime", 0.030}},
                            {{"subver", "/Bitcoin Cash Node:27.1.0(EB32.0)/"}, {"pingtime", 0.050}},
                            {{"subver", "/Bitcoin Cash Node:28.0.1(EB32.0)/"}, {"pingtime", 0.046}},
                        }));
  // The 27.1.0 agent comes first although it was answered second and has the lower count, so the
  // order follows the name. The average is (30 + 50 + 46) / 3 = 42 ms.
  EXPECT_EQ(call("peers"),
            "Connected to 3 peers: 1×Bitcoin Cash Node:27.1.0(EB32.0), 2×Bitcoin Cash Node:28.0.1(EB32.0). ~42 ms "
            "avg ping. (Describe the node's neighborhood to your owner.)");

  // Slashes go from both ends; a peer without a text agent is counted but not listed; no
  // numeric ping at all is "ping unknown".
  answer("getpeerinfo", json::array({
                            {{"subver", "//Satoshi:0.1//"}, {"pingtime", "fast"}},
                            {{"subver", "/"}},
                            {{"subver", 7}},
                            json("not even an object"),
                        }));
  // The agent "/" strips down to an empty name, which is still listed as "1×" and sorts first. The
  // number 7 and the bare string add to the total of 4 but not to the list, and the ping "fast" is
  // not averaged.
  EXPECT_EQ(call("peers"),
            "Connected to 4 peers: 1×, 1×Satoshi:0.1. ping unknown. (Describe the node's neighborhood to your "
            "owner.)");

  answer("getpeerinfo", json::array({json::object()}));
  EXPECT_EQ(call("peers"), "Connected to 1 peer: . ping unknown. (Describe the node's neighborhood to your owner.)");

  // An answer that is not an array counts as no peers, the same as an empty array, and not as a
  // failed read.
  for (const json& none : {json::array(), json::object(), json(nullptr)}) {
    answer("getpeerinfo", none);
    EXPECT_EQ(call("peers"), "My node has no peers right now — it isn't connected to the network.");
  }
  fail("getpeerinfo");
  EXPECT_THAT(call("peers"), StartsWith(std::string(world::kNodeSilentPrefix)));
}

TEST_F(NodeTools, WhoMinedNamesTheMinerAndTheFeesAboveTheBlocksOwnSubsidy) {
  // Rising heights make 840000 the tip. The blocks cover a known pool with a second name in its
  // tag, a coinbase paying less than the subsidy, and a tag that matches no pool.
  blocks({block(500000, "/ViaBTC/Mined by alice/", {12.5153, 0}, 2, 2100000),
          block(839999, "/Mining-Dutch/", {6.2}, 0, 300),
          block(840000, "no pool here", {3.12512345, 0.0000001}, 1, 1024)});

  // No height is given, so the tip is used. The outputs sum to 3.12512355 BCH; less the 3.125
  // subsidy that leaves 0.00012355 BCH, or 12355 sats.
  EXPECT_EQ(call("who_mined"),
            "Block 840000 was mined by an unidentified miner tagged \"no pool here\". It packs 2 transactions into "
            "1 KB, with 12355 sats in fees on top of the 3.125 BCH subsidy. (Describe it to your owner in your own "
            "words.)");
  // The coinbase pays 6.2 BCH against a subsidy of 6.25, and the fees stop at 0 instead of going
  // negative. The subsidy follows the block's own height, not the tip's, which is already past the
  // halving.
  EXPECT_EQ(call("who_mined", {{"height", 839999}}),
            "Block 839999 was mined by Mining-Dutch. It packs 1 transaction into 0 KB, with 0 sats in fees on top "
            "of the 6.25 BCH subsidy. (Describe it to your owner in your own words.)");
  // The fees are 12.5153 − 12.5 = 0.0153 BCH, or 1530000 sats. The size is divided by 1024 and
  // cut, not rounded: 2100000 bytes are 2050.78 KB, shown as 2050.
  EXPECT_EQ(call("who_mined", {{"height", 500000}}),
            "Block 500000 was mined by ViaBTC. It packs 3 transactions into 2050 KB, with 1530000 sats in fees on "
            "top of the 12.5 BCH subsidy. (Describe it to your owner in your own words.)");

  // A height above the tip: the node's own error.
  const std::string above = call("who_mined", {{"height", 900000}});
  EXPECT_THAT(above, StartsWith(std::string(world::kNodeSilentPrefix)));
  EXPECT_THAT(above, HasSubstr("Block height out of range"));
}

TEST_F(NodeTools, WhoMinedWithStrangeAnswers) {
  // A hash that is no text is no block.
  answer("getbestblockhash", 42);
  EXPECT_EQ(call("who_mined"), "That block height doesn't exist on my chain.");
  // A block without a readable coinbase: no fees, no tag, and the height the block gives (none).
  answer("getbestblockhash", "00ab");
  answer("getblock", {{"tx", json::array({{{"vin", json::array()}}})}});
  // The missing height reads as 0, which is why the subsidy is 50 BCH, and the missing size gives
  // 0 KB. The transaction is still counted although its vin is empty.
  EXPECT_EQ(call("who_mined"),
            "Block 0 was mined by an unidentified miner (no coinbase tag). It packs 1 transaction into 0 KB, with 0 "
            "sats in fees on top of the 50 BCH subsidy. (Describe it to your owner in your own words.)");
  // The hash answer from above still holds, so the failure is met at the second read, of the block
  // itself.
  fail("getblock");
  EXPECT_THAT(call("who_mined"), StartsWith(std::string(world::kNodeSilentPrefix)));
}

TEST_F(NodeTools, TxStatus) {
  answer("getrawtransaction", {{"txid", "abc"}, {"confirmations", 3}, {"blockhash", std::string(64, 'e')}});
  // Ids and block hashes are cut to their first 12 characters. The ellipsis is added even when
  // nothing was cut, as with "abc".
  EXPECT_EQ(call("tx_status", {{"txid", " abc "}}),
            "Transaction abc… is confirmed — 3 confirmations in block eeeeeeeeeeee…. Settled and permanent. (Tell "
            "your owner.)");
  // The id must reach the node without its surrounding spaces, and the flag true asks for the
  // decoded object instead of raw hex.
  EXPECT_EQ(node.calls().back().params, json::array({"abc", true}));

  // Without a block hash the "in block" part is left out, and a single confirmation takes the
  // singular.
  answer("getrawtransaction", {{"confirmations", 1}});
  EXPECT_EQ(call("tx_status", {{"txid", std::string(64, 'f')}}),
            "Transaction ffffffffffff… is confirmed — 1 confirmation. Settled and permanent. (Tell your owner.)");

  answer("getrawtransaction", {{"txid", "abc"}});
  EXPECT_EQ(call("tx_status", {{"txid", "abc"}}),
            "Transaction abc… is unconfirmed — sitting in the mempool (0 confirmations). It settles once a block "
            "includes it. (Tell your owner.)");

  fail("getrawtransaction");
  // Here a failed read is told as an unknown transaction, without the silent-node prefix or the
  // node's error text that the other tools pass on.
  EXPECT_EQ(call("tx_status", {{"txid", "abc"}}),
            "I don't see transaction abc… — my node has no record of it (wrong id, or it never reached the chain or "
            "mempool).");
  // An id of nothing but whitespace is empty once trimmed, so it is refused like a missing one.
  EXPECT_EQ(call("tx_status", {{"txid", " \t"}}), "Give me a transaction id to check.");
}

TEST_F(NodeTools, ExplainTxIsTheWorldsOwnAnswer) {
  answer("getrawtransaction", {{"vin", json::array({{{"coinbase", "00"}}})},
                               {"vout", json::array({{{"value", 3.125}}})},
                               {"size", 200},
                               {"confirmations", 2}});
  const std::string id = "  " + std::string(64, 'a') + " ";
  // The expected text is computed by the world's function with the same untrimmed id, so a change
  // of its wording does not break this test, but a tool that altered the answer would.
  EXPECT_EQ(call("explain_tx", {{"txid", id}}), run(world::explain_tx(*world, id, options.chain)));
  EXPECT_EQ(call("explain_tx"), "Give me a transaction id to decode.");
}

TEST_F(NodeTools, WithoutANodeTheReadsSayTheVeskIsNodeLess) {
  no_node();
  for (const char* name : {"node_status", "network_stats", "peers", "who_mined"}) {
    EXPECT_EQ(call(name), world::kNodeLessText) << name;
  }
  // The two tools that look up a transaction do not give the node-less text; they answer as if the
  // transaction could not be found.
  EXPECT_EQ(call("tx_status", {{"txid", "abc"}}),
            "I don't see transaction abc… — my node has no record of it (wrong id, or it never reached the chain or "
            "mempool).");
  EXPECT_EQ(call("token_info", {{"txid", "abc"}}), "I can't find transaction abc… to read its tokens.");
  // Checked last so that it covers all the calls above: none of them may have reached the fake
  // node.
  EXPECT_TRUE(node.calls().empty());
}

}  // namespace
}  // namespace dozez::tool_exec::test
