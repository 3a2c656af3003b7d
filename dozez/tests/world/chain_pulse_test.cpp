/*
 * Checks the texts built from chain data against a fake JSON-RPC node, a manual clock and a
 * scripted miner. A test first scripts node replies through `tip` or `add_tx`, then runs the
 * coroutine under test to its end with `run` and compares the wording exactly, because the wording
 * is the contract. The `reads` value carries the node location, time-outs, clock and miner source
 * into the calls, so a test changes the conditions by editing it beforehand. The node also records
 * the calls it gets, which lets tests prove which lookups were made or avoided. The tests for
 * finding ids and for status lines need none of this and call plain functions.
 */
#include "world/chain_pulse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "fakes/fake_node.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "support/node_dir.hpp"
#include "support/stand_in_world.hpp"
#include "mining/state.hpp"
#include "support/temp_dir.hpp"
#include "world/tool_ops.hpp"

namespace dozez::world::chain_pulse_test {
namespace {

using fakes::FakeNode;
using fakes::NodeAnswer;
using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr const char* kStandby = "; your own rig is on STANDBY — not mining at this moment";
constexpr const char* kAsk = " (Explain it to your owner in plain words.)";
constexpr const char* kOwnAddress = "bitcoincash:qz7ownvesk0address";

// Gives an id of the right length whose first 12 characters, the part shown in texts, are all the
// same letter. Letters past 'f' are not hex digits, which matters where an id must be recognised
// as one.
std::string id_of(char c) { return std::string(64, c); }

// A node with bitcoin.conf in a temporary folder, found through injected discovery so the
// machine's own configuration never matters; a manual clock and a scripted miner.
class ChainReadsTest : public ::testing::Test {
 protected:
  // The configuration must be written after the node has its port, since discovery reads the port
  // and login from that file.
  void SetUp() override {
    conf_ = (dir_ / "bitcoin.conf").string();
    testing::write_text(conf_, "rpcport=" + std::to_string(node.port()) + "\nrpcuser=rpcuser\nrpcpassword=rpcpass\n");
    reads.node_dir = testing::node_dir_at(conf_);
    reads.node_client.timeouts.connect = 1s;
    reads.node_client.timeouts.total = 2s;
    reads.clock = clock;
    // The miner is a callback and not a value, so a status set later with `set_miner` is seen by
    // the next pulse.
    reads.miner = [this] {
      std::lock_guard lock(miner_mutex_);
      return miner_;
    };
    // Transactions are looked up by id, so one method can give many different replies. Returning
    // nullopt for other methods leaves them to the replies set with `node.answer`. A missing,
    // non-text or unknown id gets the error a node gives for an unknown transaction.
    node.answer_with([this](const fakes::NodeCall& call) -> std::optional<NodeAnswer> {
      if (call.method != "getrawtransaction") return std::nullopt;
      std::lock_guard lock(txs_mutex_);
      const auto it = call.params.is_array() && !call.params.empty() && call.params[0].is_string()
                          ? txs_.find(call.params[0].get<std::string>())
                          : txs_.end();
      if (it == txs_.end()) return NodeAnswer::error(-5, "No such mempool or blockchain transaction");
      return NodeAnswer::result(it->second);
    });
    // The lock guard is a temporary, so it is held for this one statement and released before a
    // test reads the world.
    world.state().lock()->wallet.address = kOwnAddress;
  }


  void set_miner(mining::MiningStatus status) {
    std::lock_guard lock(miner_mutex_);
    miner_ = status;
  }
  void add_tx(const std::string& txid, json tx) {
    std::lock_guard lock(txs_mutex_);
    txs_[txid] = std::move(tx);
  }
  // Sets both replies a pulse needs. A later `node.answer` for the same method replaces the
  // earlier one, which is how tests then break a single read.
  void tip(json info, std::uint64_t mempool = 3) {
    node.answer("getblockchaininfo", NodeAnswer::result(std::move(info)));
    node.answer("getmempoolinfo", NodeAnswer::result(json{{"size", mempool}, {"bytes", 900}}));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::run_for(rt, std::move(task));
  }
  std::optional<std::string> pulse() { return run(chain_pulse(world, reads)); }
  std::string explain(std::string id) { return run(explain_tx(world, std::move(id), reads)); }
  // Counts from the start of the test, so a caller interested in one call takes the difference
  // before and after it.
  std::size_t tx_fetches() const {
    std::size_t n = 0;
    for (const auto& method : node.methods()) n += method == "getrawtransaction" ? 1 : 0;
    return n;
  }

  testing::TempDir dir_;
  std::string conf_;
  FakeNode node;
  runtime::Runtime rt{2};
  // The extra 999 ms show that the clock is cut down to whole seconds. Rounding to the nearest
  // second would turn an expected "7s" into "8s".
  std::shared_ptr<runtime::ManualWallClock> clock = std::make_shared<runtime::ManualWallClock>(kNow * 1000 + 999);
  WorldPtr stand_in = testing::stand_in_world("v1", EventSender(kEventCapacity));
  // Must stay below `stand_in`: members are initialised in order of declaration, and this
  // reference is bound to what that pointer owns.
  World& world = *stand_in;
  ChainReads reads;

 private:
  std::mutex miner_mutex_;
  mining::MiningStatus miner_;
  std::mutex txs_mutex_;
  std::map<std::string, json> txs_;
};

TEST_F(ChainReadsTest, PulseTellsTheTipsAgeOnTheWallClock) {
  struct Case {
    std::int64_t age;
    const char* text;
  };
  // The pairs sit on both sides of each change of unit. From an hour on, seconds are dropped: 3725
  // s is 1 h, 2 min and 5 s and reads "1h 02m". Hours do not roll over into days: 90061 s is 25 *
  // 3600 + 61 and reads "25h 01m". A negative age is held at "0s".
  const std::vector<Case> cases = {
      {7, "7s"},        {59, "59s"},        {60, "1m 00s"},    {125, "2m 05s"}, {3599, "59m 59s"},
      {3600, "1h 00m"}, {3725, "1h 02m"},   {90061, "25h 01m"}, {-40, "0s"},  // a tip ahead of the clock
  };
  for (const auto& c : cases) {
    tip(json{{"blocks", 812345}, {"time", static_cast<std::int64_t>(kNow) - c.age}});
    EXPECT_EQ(pulse(), "tip block 812345, sealed " + std::string(c.text) +
                           " ago; 3 transactions waiting in the mempool" + kStandby)
        << c.age;
  }
  // A clock before 1970 gives no pulse at all.
  clock->set_unix_ms(-1);
  // The tip from the last case is still readable, so the clock alone is the reason for the missing
  // pulse.
  EXPECT_EQ(pulse(), std::nullopt);
}

// Covers the fallback for a chain reply without a usable `time`: the pulse takes the tip's hash
// from that reply and reads the time from the block header.
TEST_F(ChainReadsTest, PulseWithoutATipTimeAsksForTheTipHeaderOnce) {
  tip(json{{"blocks", 10}, {"bestblockhash", "00000000abc"}});
  node.answer("getblockheader", NodeAnswer::result(json{{"time", kNow - 125}, {"height", 10}}));
  EXPECT_EQ(pulse(), std::string("tip block 10, sealed 2m 05s ago; 3 transactions waiting in the mempool") + kStandby);
  // The full list proves that the header is asked for once, and before the mempool.
  EXPECT_THAT(node.methods(), ElementsAre("getblockchaininfo", "getblockheader", "getmempoolinfo"));
  EXPECT_EQ(node.calls()[1].params, json::array({"00000000abc"}));

  // No tip to be read: no pulse.
  const std::vector<json> no_tip = {
      json{{"blocks", 10}},                              // neither time nor hash
      json{{"blocks", 10}, {"bestblockhash", 5}},       // a hash that is no text
      json{{"time", kNow}},                              // no height
      json{{"blocks", -1}, {"time", kNow}},              // a height that is no count
      json{{"blocks", 10}, {"time", 1.5e9}},             // a time that is no integer, then no hash
  };
  // The good header reply set above still stands during this loop. A pulse here would therefore
  // mean that a header was requested on the strength of a bad hash or height.
  for (const auto& info : no_tip) {
    tip(info);
    EXPECT_EQ(pulse(), std::nullopt) << info.dump();
  }
  // From here the hash is usable and the later steps fail in turn: a header without a time, a
  // header error, and last an error on the first read.
  tip(json{{"blocks", 10}, {"bestblockhash", "00ab"}});
  node.answer("getblockheader", NodeAnswer::result(json{{"height", 10}}));
  EXPECT_EQ(pulse(), std::nullopt);
  node.answer("getblockheader", NodeAnswer::error(-5, "Block not found"));
  EXPECT_EQ(pulse(), std::nullopt);
  node.answer("getblockchaininfo", NodeAnswer::error(-28, "Loading block index..."));
  EXPECT_EQ(pulse(), std::nullopt);
}

TEST_F(ChainReadsTest, AFailingMempoolReadLeavesOnlyTheMempoolPartOut) {
  tip(json{{"blocks", 5}, {"time", kNow - 7}});
  node.answer("getmempoolinfo", NodeAnswer::error(-1, "boom"));
  EXPECT_EQ(pulse(), std::string("tip block 5, sealed 7s ago") + kStandby);
  // A reply without `size` is treated like a failed read. It must not be shown as a count of 0,
  // which is a valid answer of its own.
  node.answer("getmempoolinfo", NodeAnswer::result(json{{"bytes", 0}}));
  EXPECT_EQ(pulse(), std::string("tip block 5, sealed 7s ago") + kStandby);
}

TEST_F(ChainReadsTest, PulseTellsWhatTheRigIsDoing) {
  // A mempool size of 0 is still told, as "0 transactions", unlike a size that could not be read.
  tip(json{{"blocks", 5}, {"time", kNow - 7}}, 0);
  // The rate is in hashes per second and is shown in GH/s with two decimals: 123,456,789 gives
  // 0.12. The intensity is a fraction, so 0.5 reads as 50%.
  set_miner({.enabled = true,
             .intensity = 0.5,
             .hashrate = 123'456'789.0,
             .best_bits = 38,
             .session_tickets = 9'876'543'210,
             .blocks_found = 2});
  EXPECT_EQ(pulse(),
            "tip block 5, sealed 7s ago; 0 transactions waiting in the mempool; YOUR OWN RIG is MINING right now at "
            "0.12 GH/s (intensity 50%, 9876543210 header attempts this session, best share 38 bits, blocks found: 2)");

  // A miner's live figures, as its status reads them.
  mining::MinerServices services;
  services.data_dir = dir_.path();
  // The last argument holds figures from before this session. Its 41 bits show up as the best
  // share, while its 5 tickets must not appear in the session's header attempts, which read 1234.
  mining::MinerState miner(services, {.enabled = true, .intensity = 0.25}, {.tickets = 5, .best_bits = 41});
  // Stored in thousandths of a hash per second: 2,500,000,000,000 / 1000 is 2.5 billion, shown as
  // 2.50 GH/s.
  miner.hashrate_milli.store(2'500'000'000'000);
  miner.session_tickets.store(1'234);
  miner.blocks_found.store(1);
  // Captures the local `miner` by reference, so `reads` must not be used for a pulse once this
  // test body has ended.
  reads.miner = [&miner] { return miner.status(); };
  EXPECT_EQ(pulse(),
            "tip block 5, sealed 7s ago; 0 transactions waiting in the mempool; YOUR OWN RIG is MINING right now at "
            "2.50 GH/s (intensity 25%, 1234 header attempts this session, best share 41 bits, blocks found: 1)");
  // Switching off is enough for the standby text, although the rate and the counters keep their
  // values.
  miner.enabled.store(false);
  EXPECT_EQ(pulse(), std::string("tip block 5, sealed 7s ago; 0 transactions waiting in the mempool") + kStandby);
}

TEST_F(ChainReadsTest, WithoutANodeConfigurationEveryReadIsTheNodeLessText) {
  // Neither the folder nor the file exists, so discovery finds no configuration.
  reads.node_dir = testing::node_dir_at((dir_ / "missing" / "bitcoin.conf").string());
  EXPECT_EQ(pulse(), std::nullopt);
  const NodeRead read = run(node_for_tools(world, "getblockcount", json::array(), reads));
  EXPECT_EQ(read, std::unexpected(std::string(kNodeLessText)));
  // The explanation does not pass on why the read failed: with no node it gives the same answer as
  // for an unknown id.
  EXPECT_EQ(explain(id_of('a')), "I don't see a transaction aaaaaaaaaaaa… — my node has no record of it (wrong id, or "
                                 "not on-chain / in the mempool).");
  // The fake node is up the whole time, so an empty call list shows that no request was tried
  // without a configuration.
  EXPECT_THAT(node.calls(), IsEmpty());
}

TEST_F(ChainReadsTest, ANodeThatNeverAnswersIsToldWithinTheClientsTimeOut) {
  node.hang_all();
  // Shortened from the fixture's 2 s. The 3 s limit below leaves slack for a slow machine while
  // still catching a read that ignores the client's time-out.
  reads.node_client.timeouts.total = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const NodeRead read = run(node_for_tools(world, "getblockcount", json::array(), reads));
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error(), StartsWith("the node didn't answer — "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(pulse(), std::nullopt);
}

TEST_F(ChainReadsTest, NodeReadsPassTheResultThrough) {
  node.answer("getblockcount", NodeAnswer::result(812345));
  EXPECT_EQ(run(node_for_tools(world, "getblockcount", json::array(), reads)), NodeRead(812345));
  node.answer("getblockcount", NodeAnswer::error(-1, "nope"));
  const NodeRead read = run(node_for_tools(world, "getblockcount", json::array(), reads));
  ASSERT_FALSE(read);
  // An error reply from the node names the method after the common prefix, so the reader can tell
  // which read failed.
  EXPECT_THAT(read.error(), StartsWith("the node didn't answer — getblockcount: "));
}

json spend(const std::string& txid, int vout) { return json{{"txid", txid}, {"vout", vout}}; }
json output(double value, json script = json::object()) { return json{{"value", value}, {"scriptPubKey", script}}; }

TEST_F(ChainReadsTest, ExplainsATransactionInPlainWords) {
  // These are the funding transactions whose outputs the cases spend. A fee needs them because an
  // input names an earlier output and does not carry its value.
  const std::string prev = id_of('1'), prev2 = id_of('2');
  add_tx(prev, json{{"vout", {output(0.5), output(0.1)}}});
  add_tx(prev2, json{{"vout", {output(0.2)}}});
  // All sixteen spend the same output, since it is the number of inputs that matters here.
  std::vector<json> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(spend(prev, 0));
  const json token = {{"category", id_of('c')}, {"amount", "0"}};
  json with_tokens = output(0.00001);
  with_tokens["tokenData"] = token;

  // The fetch count is checked beside the text because a needless lookup would leave the wording
  // unchanged. With sixteen inputs, for example, a missing fee alone would not show that no input
  // was fetched.
  struct Case {
    const char* name;
    json tx;
    std::string expected;
    std::size_t fetches;  // getrawtransaction calls, the transaction's own included
  };
  // A fee is told when every input's value is found. Spending output 1 of `prev` with no outputs
  // leaves 0.1 BCH, or 10000000 sats, after 2 fetches: the transaction and its parent. One unknown
  // parent or absent output drops the whole fee sentence, since a partial sum would mislead.
  // Unreadable fields count as zero or empty, and 1.5 confirmations read as unconfirmed.
  const std::vector<Case> cases = {
      {"coinbase: no fee lookups",
       json{{"vin", {json{{"coinbase", "03abcdef"}, {"sequence", 0}}}}, {"vout", {output(6.25)}}, {"size", 180},
            {"confirmations", 1}},
       "1 input → 1 output, moving 6.25000000 BCH total, 180 bytes, confirmed with 1 confirmation. It's a coinbase — "
       "a miner's block reward, so there's no fee.",
       1},
      {"sixteen inputs: no fee and no input fetched",
       json{{"vin", sixteen}, {"vout", {output(1.0)}}, {"size", 2400}, {"confirmations", 2}},
       "16 inputs → 1 output, moving 1.00000000 BCH total, 2400 bytes, confirmed with 2 confirmations.", 1},
      {"one input and no outputs",
       json{{"vin", {spend(prev, 1)}}, {"vout", json::array()}, {"size", 60}},
       "1 input → 0 outputs, moving 0.00000000 BCH total, 60 bytes, unconfirmed (still in the mempool). Fee: "
       "10000000 sats.",
       2},
      {"float sums a satoshi off still give a fee of 0",
       json{{"vin", {spend(prev, 1), spend(prev2, 0)}}, {"vout", {output(0.3)}}, {"size", 374}, {"confirmations", 0}},
       "2 inputs → 1 output, moving 0.30000000 BCH total, 374 bytes, unconfirmed (still in the mempool). Fee: 0 sats.",
       3},
      {"an input without an index: no fee",
       json{{"vin", {json{{"txid", prev}}}}, {"vout", {output(0.1)}}},
       "1 input → 1 output, moving 0.10000000 BCH total, 0 bytes, unconfirmed (still in the mempool).", 1},
      {"an input spending an unknown transaction: no fee",
       json{{"vin", {spend(prev, 0), spend(id_of('9'), 0)}}, {"vout", {output(0.1)}}},
       "2 inputs → 1 output, moving 0.10000000 BCH total, 0 bytes, unconfirmed (still in the mempool).", 3},
      {"an input spending an output that does not exist: no fee",
       json{{"vin", {spend(prev2, 1)}}, {"vout", {output(0.1)}}},
       "1 input → 1 output, moving 0.10000000 BCH total, 0 bytes, unconfirmed (still in the mempool).", 2},
      {"outputs with tokens",
       json{{"vin", json::array()}, {"vout", {with_tokens, with_tokens, output(0.5)}}, {"size", 300}},
       "0 inputs → 3 outputs, moving 0.50002000 BCH total, 300 bytes, unconfirmed (still in the mempool). It carries "
       "CashTokens on 2 output(s) — use token_info for the details.",
       1},
      {"nothing readable",
       json{{"vin", "x"}, {"vout", 5}, {"size", -3}, {"confirmations", 1.5}},
       "0 inputs → 0 outputs, moving 0.00000000 BCH total, 0 bytes, unconfirmed (still in the mempool).", 1},
  };
  // Ids run from 'a' to 'i', clear of the parents '1' and '2' and of '9', which must stay unknown
  // to the node.
  char next = 'a';
  for (const auto& c : cases) {
    const std::string txid = id_of(next++);
    add_tx(txid, c.tx);
    const std::size_t before = tx_fetches();
    EXPECT_EQ(explain(txid), "Transaction " + txid.substr(0, 12) + "…: " + c.expected + kAsk) << c.name;
    EXPECT_EQ(tx_fetches() - before, c.fetches) << c.name;
  }
}

// Each value becomes satoshis before it is added: summing BCH floats would make this fee a
// satoshi too large.
TEST_F(ChainReadsTest, FeeIsTheExactDifferenceOfSatoshiSums) {
  // The inputs sum to 1816676902011854 sats and the output is 5577934204703 sats, which leaves the
  // 1811098967807151 expected below.
  add_tx(id_of('1'), json{{"vout", {output(5275328.39225469), output(6011613.68130003), output(6879826.94656382)}}});
  add_tx(id_of('2'),
         json{{"vin", {spend(id_of('1'), 0), spend(id_of('1'), 1), spend(id_of('1'), 2)}},
              {"vout", {output(55779.34204703)}}});
  EXPECT_THAT(explain(id_of('2')), ::testing::HasSubstr(" Fee: 1811098967807151 sats."));
  // Outputs worth more than the inputs: no negative fee.
  add_tx(id_of('3'), json{{"vin", {spend(id_of('1'), 0)}}, {"vout", {output(6000000.0)}}});
  EXPECT_THAT(explain(id_of('3')), ::testing::HasSubstr(" Fee: 0 sats."));
}

TEST_F(ChainReadsTest, RecognisesPaymentsToTheVesksOwnAddress) {
  const std::string txid = id_of('e');
  // The first two outputs are ours: one in capitals inside an `addresses` list, one without the
  // prefix under `address`. Together they make 0.1 + 0.2 BCH, or 30000000 sats. The last one also
  // names our address, but its value is text, so it counts as an output and adds nothing to either
  // sum.
  add_tx(txid, json{{"vin", json::array()},
                    {"vout",
                     {output(0.1, json{{"addresses", {"bitcoincash:qq0ther", "BITCOINCASH:QZ7OWNVESK0ADDRESS"}}}),
                      output(0.2, json{{"address", "qz7ownvesk0address"}}),
                      output(0.4, json{{"address", "bitcoincash:qq0ther"}}),
                      json{{"value", "0.5"}, {"scriptPubKey", {{"address", kOwnAddress}}}}}},
                    {"size", 250},
                    {"confirmations", 3}});
  const std::string base = "Transaction eeeeeeeeeeee…: 0 inputs → 4 outputs, moving 0.70000000 BCH total, 250 bytes, "
                           "confirmed with 3 confirmations.";
  // Spaces and the newline around the id are trimmed before the lookup, as they would otherwise
  // make it unknown to the node.
  EXPECT_EQ(explain("  " + txid + "\n"),
            base + " IMPORTANT: one of the outputs pays MY OWN address — this transaction pays ME 30000000 sats. "
                   "Recognize it as money arriving to me." + kAsk);

  // With no address to compare, the sentence about a payment to us drops out and the rest stays
  // the same.
  world.state().lock()->wallet.address.clear();
  EXPECT_EQ(explain(txid), base + kAsk);

  // A poisoned state lock reads as no address.
  world.state().lock()->wallet.address = kOwnAddress;
  // The guard is destroyed while the exception unwinds, and that poisons the lock. This has to
  // come last in the test, as the address can't be read afterwards.
  try {
    auto held = world.state().lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(tool_address(world), std::nullopt);
  EXPECT_EQ(explain(txid), base + kAsk);
}

TEST_F(ChainReadsTest, ExplainRefusesBlankAndUnknownIds) {
  EXPECT_EQ(explain(" \t\n "), "Give me a transaction id to decode.");
  EXPECT_EQ(explain(""), "Give me a transaction id to decode.");
  // Blank input is refused before the node is asked.
  EXPECT_THAT(node.calls(), IsEmpty());
  EXPECT_EQ(explain(" " + id_of('f') + " "),
            "I don't see a transaction ffffffffffff… — my node has no record of it (wrong id, or not on-chain / in the "
            "mempool).");
  // The `true` asks for the decoded transaction as JSON instead of raw hex.
  EXPECT_EQ(node.calls().back().params, json::array({id_of('f'), true}));
  EXPECT_EQ(explain("short"),
            "I don't see a transaction short… — my node has no record of it (wrong id, or not on-chain / in the "
            "mempool).");
  // The id is cut at 12 characters and not at 12 bytes. Each é takes two bytes in UTF-8, so a cut
  // by bytes would keep six.
  EXPECT_EQ(explain("ééééééééééééééé"),
            "I don't see a transaction éééééééééééé… — my node has no record of it (wrong id, or not on-chain / in the "
            "mempool).");
}

// Ids are put in lower case before duplicates are dropped, so the same id in two spellings is
// returned once.
TEST(FindTxids, FindsRunsOfExactly64HexDigitsOnce) {
  const std::string a = std::string(60, 'a') + "0b1C";
  const std::string lower_a = std::string(60, 'a') + "0b1c";
  const std::string b = std::string(64, '7');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  };
  // A run counts when it is exactly 64 digits between non-hex neighbours. Hence 128 digits are not
  // split into two ids and 65 do not yield their first 64, while a slash, comma or non-ASCII
  // letter ends a run.
  const std::vector<Case> cases = {
      {"twice, once in capitals", "see " + lower_a + " and " + a, {lower_a}},
      {"63 digits", std::string(63, 'a'), {}},
      {"65 digits", std::string(65, 'a'), {}},
      {"a longer hex string", std::string(128, 'a'), {}},
      {"inside a URL path", "https://explorer.example/tx/" + b + "/details", {b}},
      {"in order of first sight", b + "," + a + "." + b, {b, lower_a}},
      {"next to non-ASCII text", "é" + b + "ü", {b}},
      {"none", "hello", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_txids(c.text), c.ids) << c.name;
}

// Five ids stand in the turn and three are explained, which bounds the node calls a single message
// can cause.
TEST_F(ChainReadsTest, GroundTruthExplainsTheFirstThreeIdsOfTheLastUserTurn) {
  std::string line = "check these:";
  for (char c : {'1', '2', '3', '4', '5'}) {
    add_tx(id_of(c), json{{"vin", json::array()}, {"vout", json::array()}});
    line += " " + id_of(c);
  }
  // The closing assistant turn is passed over to reach the last user turn. The transactions have
  // no inputs, so each explanation costs one fetch and the total is 3.
  const std::vector<llm::ChatTurn> turns = {{"user", "old " + id_of('4')}, {"user", line}, {"assistant", "sure"}};
  const std::string got = run(ground_truth(world, turns, reads));
  std::string expected;
  for (char c : {'1', '2', '3'}) {
    expected += "\n\nGROUND TRUTH — Transaction " + id_of(c).substr(0, 12) +
                "…: 0 inputs → 0 outputs, moving 0.00000000 BCH total, 0 bytes, unconfirmed (still in the mempool)." +
                kAsk;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(tx_fetches(), 3u);

  // An id only in an earlier user turn is not searched.
  const std::vector<llm::ChatTurn> later = {{"user", "look at " + id_of('4')}, {"assistant", "ok"}, {"user", "thanks"}};
  // Id '4' is known to the node, so the empty result and the unchanged fetch count show that the
  // earlier turn was not looked at.
  EXPECT_EQ(run(ground_truth(world, later, reads)), "");
  EXPECT_EQ(run(ground_truth(world, std::vector<llm::ChatTurn>{{"assistant", id_of('1')}}, reads)), "");
  EXPECT_EQ(tx_fetches(), 3u);
}

// The history is walked from its back, not sorted by height: 812345 comes first because it is the
// last entry, and block 1 still precedes block 800000. Heights of 0 and below mean unconfirmed.
TEST(TxStatusLines, NewestFirstAtMostTheGivenCount) {
  const std::vector<electrum::ElectrumHistoryEntry> history = {
      {id_of('a'), 800000}, {id_of('b'), 1}, {id_of('c'), 0}, {id_of('d'), -1}, {"shortid", 812345}};
  EXPECT_THAT(tx_status_lines(history, 8),
              ElementsAre("shortid… (block 812345)", "dddddddddddd… (unconfirmed)", "cccccccccccc… (unconfirmed)",
                          "bbbbbbbbbbbb… (block 1)", "aaaaaaaaaaaa… (block 800000)"));
  // The limit applies after the reversal, so it keeps the newest entries.
  EXPECT_THAT(tx_status_lines(history, 2), ElementsAre("shortid… (block 812345)", "dddddddddddd… (unconfirmed)"));
  EXPECT_THAT(tx_status_lines(history, 0), IsEmpty());
  EXPECT_THAT(tx_status_lines({}, 8), IsEmpty());
}

}  // namespace
}  // namespace dozez::world::chain_pulse_test
