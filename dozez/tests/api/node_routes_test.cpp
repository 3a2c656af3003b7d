// GET /v1/node/summary, /v1/node/blocks and /v1/own-txs over a real connection, against the
// fake node (found through VESKS_NODE_CONF) and the fake Electrum server.
#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <vesk/hex.hpp>

#include "api_fixture.hpp"
#include "fakes/fake_electrum.hpp"
#include "fakes/fake_node.hpp"
#include "node/registries.hpp"
#include "platform/processes.hpp"
#include "support/scoped_env.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeElectrum;
using fakes::NodeAnswer;
using fakes::NodeCall;
using Json = nlohmann::json;
using ::testing::ElementsAre;

// The per-call limit the routes are built with here, in place of 10 seconds.
constexpr auto kCallLimit = 1s;

constexpr const char* kTipHash = "000000000000000001a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7a8";

class NodeRoutes : public ApiTest {
 protected:
  // The configuration file is written and node mode chosen before the base set-up runs, so both
  // are in place by the time that set-up can look for them.
  void SetUp() override {
    fs::create_directories(conf().parent_path());
    write_node_conf(conf(), node_.port());
    use_node_mode(conf());
    ApiTest::SetUp();
  }

  // The callback and the pointer refer to members of this fixture, so a test that changes
  // processes_, probe_fails_ or now_ in its body affects the next request without rebuilding
  // anything. Shortening the total limit to one second is what keeps the silent-node test quick.
  ApiOptions api_options() override {
    ApiOptions o = options();
    o.node_dashboard.node_client.timeouts.total = kCallLimit;
    o.node_dashboard.node_running = [this] { return process_check_.running(); };
    o.node_dashboard.own_txs = &own_txs_;
    return o;
  }

  fs::path conf() const { return root_.path() / "node" / "bitcoin.conf"; }

  // A node at `height`, caught up, answering every method the summary asks.
  void script_synced_node(std::uint64_t height) {
    // blocks and headers are both the given height and the progress is above 0.9999, which
    // together make the summary report synced. Scripting a method again replaces its earlier
    // answer, so tests call this first and then override the one answer they are about.
    node_.answer("getblockchaininfo", NodeAnswer::result({{"chain", "main"},
                                                          {"blocks", height},
                                                          {"headers", height},
                                                          {"verificationprogress", 0.99999987},
                                                          {"difficulty", 412345678901.25},
                                                          {"bestblockhash", kTipHash}}));
    node_.answer("getnetworkinfo",
                 NodeAnswer::result({{"connections", 12}, {"subversion", "/Bitcoin Cash Node:28.0.1(EB32.0)/"}}));
    node_.answer("getnetworkhashps", NodeAnswer::result(3.5e18));
    node_.answer("getmempoolinfo", NodeAnswer::result({{"size", 42}, {"bytes", 12345}}));
    node_.answer("getblockheader", NodeAnswer::result({{"time", 1700000000}, {"height", height}}));
  }

  // Checks the status and content type before parsing, so a test that uses this needs to assert
  // only the fields it cares about. Tests that fix the key order compare the raw body instead,
  // because a parsed object no longer shows it.
  Json summary() {
    const Reply r = get("/v1/node/summary");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    return Json::parse(r.body);
  }

  fakes::FakeNode node_;
  // The machine's process list as the node check sees it; a test adds the node.
  std::vector<platform::ProcessInfo> processes_{{1, 0, "init", "/sbin/init"}};
  // Counts how often the process list was read, which lets a test tell a check that found nothing
  // from one that never ran.
  int process_probes_ = 0;
  bool probe_fails_ = false;
  // The probe reads processes_ and probe_fails_ when it is called, not when the fixture is built.
  // The count goes up before the throw, so a failing probe is counted too.
  node::ProcessCheck process_check_{[this] {
    ++process_probes_;
    if (probe_fails_) throw std::runtime_error("no process list");
    return node::lists_node(processes_);
  }};
  // The registry reads time through now_ alone, so a test ages entries by adding to it and the
  // expected ages are exact.
  node::Clock::time_point now_ = node::Clock::time_point{} + 1000h;
  node::OwnTxRegistry own_txs_{[this] { return now_; }};
};

// ---- summary from the node ----

TEST_F(NodeRoutes, SummaryOfACaughtUpNodeHasItsTwentyKeysInOrder) {
  // At height 840000 four halvings have passed: 50 / 2^4 = 3.125, the next is at 5 * 210000 =
  // 1050000, and 210000 blocks at 144 a day are 1458.33 days. The progress of 0.99999987 is shown
  // as 100.0, and dirty is true because of the node process added on the next line.
  script_synced_node(840'000);
  processes_.push_back({4242, 1, "bchn_morly.exe", "C:/node/bchn_morly.exe"});
  const Reply r = get("/v1/node/summary");
  ASSERT_EQ(r.status, 200);
  // The body is compared as text, which fixes the order of the keys and the way numbers are
  // written, such as 100.0 and 3.5e18.
  EXPECT_EQ(r.body,
            R"({"reachable":true,"chain":"main","subversion":"/Bitcoin Cash Node:28.0.1(EB32.0)/","dirty":true,)"
            R"("height":840000,"headers":840000,"syncPercent":100.0,"synced":true,)"
            R"("tipHash":"000000000000000001a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7a8","tipTime":1700000000,)"
            R"("peers":12,"difficulty":412345678901.25,"networkHashps":3.5e18,"subsidyBch":3.125,)"
            R"("nextHalving":1050000,"blocksToHalving":210000,"daysToHalving":1458.3333333333333,)"
            R"("mempoolCount":42,"mempoolBytes":12345,"mode":"node"})");
  // getblockheader has to come last of the five, since its argument is the best block hash
  // returned by getblockchaininfo.
  EXPECT_THAT(node_.methods(), ElementsAre("getblockchaininfo", "getnetworkinfo", "getnetworkhashps",
                                           "getmempoolinfo", "getblockheader"));
  // The second parameter asks the node for the header as a JSON object, from which the tip time is
  // read, rather than as a hex string.
  EXPECT_EQ(node_.calls().back().params, Json::array({kTipHash, true}));
}

TEST_F(NodeRoutes, HalvingFiguresFollowTheHeight) {
  struct Case {
    std::uint64_t height;
    double subsidy;
    std::uint64_t next;
    std::uint64_t left;
  };
  // The cases sit on both sides of a boundary. Height 839999 is still in the fourth period, so the
  // subsidy is 50 / 2^3 = 6.25 with one block left, while height 840000 already pays 3.125 and has
  // a full 210000 blocks to go.
  for (const Case& c : std::vector<Case>{{0, 50.0, 210'000, 210'000},
                                         {210'000, 25.0, 420'000, 210'000},
                                         {840'000, 3.125, 1'050'000, 210'000},
                                         {839'999, 6.25, 840'000, 1}}) {
    script_synced_node(c.height);
    const Json s = summary();
    EXPECT_EQ(s["subsidyBch"], c.subsidy) << c.height;
    EXPECT_EQ(s["nextHalving"], c.next) << c.height;
    EXPECT_EQ(s["blocksToHalving"], c.left) << c.height;
    // Compared with a tolerance because dividing by 144 seldom gives an exact double; for one
    // block left the figure is about 0.0069 days.
    EXPECT_NEAR(s["daysToHalving"].get<double>(), static_cast<double>(c.left) / 144.0, 1e-9) << c.height;
  }
}

// Being synced takes two things at once: a progress strictly greater than 0.9999, and no headers
// beyond the blocks held. The percentage follows the progress alone, so the case with 99 blocks of
// 100 headers shows 100.0 and is still not synced. A missing progress counts as 0, and 1.5 is
// capped at 100.
TEST_F(NodeRoutes, SyncFiguresFollowVerificationProgressAndHeaders) {
  struct Case {
    std::optional<double> progress;
    std::uint64_t blocks;
    std::uint64_t headers;
    double percent;
    bool synced;
  };
  const std::vector<Case> cases = {
      {0.9999, 100, 100, 100.0, false},  // 100 % shown, but not strictly past the mark
      {0.99995, 100, 100, 100.0, true},
      {0.99995, 99, 100, 100.0, false},  // headers still ahead
      {std::nullopt, 100, 100, 0.0, false},
      {0.5, 100, 100, 50.0, false},
      {1.5, 100, 100, 100.0, true},
  };
  for (const Case& c : cases) {
    // Supplies the other methods with usable answers; only getblockchaininfo is then replaced by
    // the case's own figures.
    script_synced_node(0);
    Json info = {{"chain", "test"}, {"blocks", c.blocks}, {"headers", c.headers}};
    // A case without a progress leaves the key out altogether instead of sending null, as a node
    // that does not report it would.
    if (c.progress) info["verificationprogress"] = *c.progress;
    node_.answer("getblockchaininfo", NodeAnswer::result(info));
    const Json s = summary();
    EXPECT_EQ(s["syncPercent"], c.percent) << info.dump();
    EXPECT_EQ(s["synced"], c.synced) << info.dump();
  }
}

// The first call decides whether the node counts as reachable. When it fails, nothing further is
// asked and the body keeps its zero and empty values, apart from the mode, which does not come
// from the node.
TEST_F(NodeRoutes, ANodeThatRefusesBlockchainInfoGivesAnEmptySummaryWithItsMode) {
  script_synced_node(840'000);
  node_.answer("getblockchaininfo", NodeAnswer::error(-28, "Loading block index..."));
  // A node process is listed here, yet dirty stays false in the expected body, because the process
  // check is not reached after the refusal.
  processes_.push_back({4242, 1, "bchn_morly.exe", ""});
  const Reply r = get("/v1/node/summary");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"reachable":false,"chain":"","subversion":"","dirty":false,"height":0,"headers":0,)"
            R"("syncPercent":0.0,"synced":false,"tipHash":"","tipTime":0,"peers":0,"difficulty":0.0,)"
            R"("networkHashps":0.0,"subsidyBch":0.0,"nextHalving":0,"blocksToHalving":0,"daysToHalving":0.0,)"
            R"("mempoolCount":0,"mempoolBytes":0,"mode":"node"})");
  EXPECT_THAT(node_.methods(), ElementsAre("getblockchaininfo"));
  // The process list is read only for a node that answered, so the refusal leaves this count at
  // zero.
  EXPECT_EQ(process_probes_, 0);
}

// The probe's exception must not escape into the request: the figures from the node are still
// served and dirty falls back to false, even though the list holds a node process.
TEST_F(NodeRoutes, AProcessCheckThatFailsCountsAsNoNodeProcess) {
  script_synced_node(1);
  processes_.push_back({4242, 1, "bchn_morly.exe", ""});
  probe_fails_ = true;
  const Json s = summary();
  EXPECT_EQ(s["reachable"], true);
  EXPECT_EQ(s["dirty"], false);
  EXPECT_EQ(s["height"], 1);
  // One probe shows that the check was really tried and failed, rather than having been skipped.
  EXPECT_EQ(process_probes_, 1);
}

TEST_F(NodeRoutes, AnyOtherChainModeReadsTheNodeAndShowsTheMode) {
  // The variable is set after SetUp has finished, so the mode is looked up later than the
  // fixture's own set-up. The guard has to stay in scope until the request has been answered.
  testing::ScopedEnv chain("VESKS_CHAIN", "sim");
  script_synced_node(5);
  const Json s = summary();
  EXPECT_EQ(s["reachable"], true);
  EXPECT_EQ(s["height"], 5);
  EXPECT_EQ(s["mode"], "sim");
}

// Without a headers field the block count stands in for it, so 700000 appears twice. Without a
// best block hash there is nothing to ask getblockheader about, so that call is left out and the
// tip time stays 0.
TEST_F(NodeRoutes, MissingHeadersAndTipHashAreFilledOrLeftOut) {
  script_synced_node(0);
  node_.answer("getblockchaininfo", NodeAnswer::result({{"chain", "main"}, {"blocks", 700'000}}));
  const Json s = summary();
  EXPECT_EQ(s["headers"], 700'000);
  EXPECT_EQ(s["tipHash"], "");
  EXPECT_EQ(s["tipTime"], 0);
  EXPECT_EQ(s["difficulty"], 0.0);
  EXPECT_THAT(node_.methods(), ElementsAre("getblockchaininfo", "getnetworkinfo", "getnetworkhashps", "getmempoolinfo"));
}

// A failure after the first call costs only the fields of that call. The answers here mix wrong
// types with errors to show that neither stops the walk through the remaining methods.
TEST_F(NodeRoutes, EachLaterCallFailsOnItsOwnAndOddFieldsReadAsNothing) {
  script_synced_node(0);
  // Integers count only when they are non-negative integers, numbers take any number, strings
  // only strings.
  node_.answer("getblockchaininfo", NodeAnswer::result({{"chain", 7},
                                                        {"blocks", 100.0},
                                                        {"headers", -1},
                                                        {"verificationprogress", 1},
                                                        {"difficulty", 3},
                                                        {"bestblockhash", kTipHash}}));
  node_.answer("getnetworkinfo", NodeAnswer::error(-1, "boom"));
  node_.answer("getnetworkhashps", NodeAnswer::result("fast"));
  node_.answer("getblockheader", NodeAnswer::error(-5, "Block not found", 404));
  const Json s = summary();
  EXPECT_EQ(s["reachable"], true);
  EXPECT_EQ(s["chain"], "");
  // The node sent 100.0, which is a floating-point value in JSON and so does not count as an
  // integer, although it is a whole number.
  EXPECT_EQ(s["height"], 0);
  EXPECT_EQ(s["headers"], 0);
  // The integer 1 is accepted as a progress of 1.0, and the unusable block and header counts both
  // read as 0. With 0 blocks against 0 headers nothing is ahead, so the node counts as synced.
  EXPECT_EQ(s["synced"], true);
  EXPECT_EQ(s["difficulty"], 3.0);
  EXPECT_EQ(s["peers"], 0);
  EXPECT_EQ(s["subversion"], "");
  EXPECT_EQ(s["networkHashps"], 0.0);
  EXPECT_EQ(s["mempoolCount"], 42);  // the mempool call still ran
  // The hash comes from getblockchaininfo and is kept even though the header lookup for it failed;
  // only the time is lost.
  EXPECT_EQ(s["tipHash"], kTipHash);
  EXPECT_EQ(s["tipTime"], 0);
}

// A timeout is handled like a refusal of the first call: the summary is unreachable but still
// names its mode. steady_clock is used because a change of the system time must not alter the
// measured wait.
TEST_F(NodeRoutes, ASilentNodeCostsOnePerCallLimit) {
  node_.hang_all();
  const auto start = std::chrono::steady_clock::now();
  const Json s = summary();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s["reachable"], false);
  EXPECT_EQ(s["mode"], "node");
  // The lower bound proves that the request waited for the limit and did not fail early for some
  // other reason. The upper one leaves 5 s of slack for a busy machine, so the accepted range runs
  // from 1 s to just under 6 s.
  EXPECT_GE(took, kCallLimit);
  EXPECT_LT(took, kCallLimit + 5s);
}

// The fixture above replaces the total limit, so the default is checked here on freshly built
// options. The connect limit must be set and must not exceed the total, or it could never take
// effect.
TEST(NodeDashboardOptions, NodeCallsAreCutAtTenSeconds) {
  const http_client::ClientOptions o = NodeDashboardOptions{}.node_client;
  EXPECT_EQ(o.timeouts.total, std::chrono::seconds(10));
  EXPECT_GT(o.timeouts.connect, std::chrono::seconds(0));
  EXPECT_LE(o.timeouts.connect, std::chrono::seconds(10));
}

// ---- summary from an Electrum server ----

// An 80-byte block header, little-endian fields, as hex.
std::string header_hex(std::uint32_t version, const std::string& prev_display, const std::string& merkle_display,
                       std::uint32_t time, std::uint32_t bits, std::uint32_t nonce) {
  // The fields add up to 4 + 32 + 32 + 4 + 4 + 4 = 80 bytes, hence 160 hex digits. Their order
  // below is part of the format, since the block hash is taken over exactly these bytes.
  vesk::Bytes header;
  auto le32 = [&](std::uint32_t v) {
    // Pushes the lowest byte first, so 0x1d00ffff becomes ff ff 00 1d.
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto hash = [&](const std::string& display) {
    // Hashes are displayed with their bytes in the reverse of the order used inside a header, so
    // the decoded bytes are appended from back to front. The argument has to be valid hex, because
    // the result of decode is dereferenced unchecked.
    const vesk::Bytes bytes = *vesk::hex::decode(display);
    header.insert(header.end(), bytes.rbegin(), bytes.rend());
  };
  le32(version);
  hash(prev_display);
  hash(merkle_display);
  le32(time);
  le32(bits);
  le32(nonce);
  return vesk::hex::encode(header);
}

// The genesis block's header: difficulty 1 by definition, and a hash everybody knows.
const std::string kGenesisHeader =
    header_hex(1, std::string(64, '0'), "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b", 1231006505,
               0x1d00ffff, 2083236893);

class ElectrumSummary : public NodeRoutes {
 protected:
  // The base set-up selects node mode, so the switch to Electrum has to come after it. The fake
  // node stays configured and running, which lets a test prove that it was not asked.
  void SetUp() override {
    NodeRoutes::SetUp();
    use_electrum_mode(electrum_.address());
  }
  // Created with the fixture, before SetUp runs, so a value of the variable from the surrounding
  // environment is out of the way when the Electrum mode is chosen.
  testing::ScopedEnv electrum_env_{"VESKS_ELECTRUM", std::nullopt};
  FakeElectrum electrum_;
};

// Height and header are taken separately: the halving figures follow the 840000 in the reply,
// while time, difficulty and hash come from the genesis header. The hash rate is derived as
// difficulty * 2^32 / 600 seconds, here 4294967296 / 600 = 7158278.83. The subversion field
// carries the server's address.
TEST_F(ElectrumSummary, TheTipHeaderGivesTimeDifficultyHashRateAndHash) {
  electrum_.answer("blockchain.headers.subscribe", {{"height", 840'000}, {"hex", kGenesisHeader}});
  const Reply r = get("/v1/node/summary");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"reachable":true,"chain":"main","subversion":")" + electrum_.address() +
                        R"(","dirty":false,"height":840000,"headers":840000,"syncPercent":100.0,"synced":true,)"
                        R"("tipHash":"000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f",)"
                        R"("tipTime":1231006505,"peers":0,"difficulty":1.0,"networkHashps":7158278.826666667,)"
                        R"("subsidyBch":3.125,"nextHalving":1050000,"blocksToHalving":210000,)"
                        R"("daysToHalving":1458.3333333333333,"mempoolCount":0,"mempoolBytes":0,"mode":"electrum"})");
  // Neither the local node nor its process list is consulted in this mode, which is why peers, the
  // mempool figures and dirty stay at zero and false.
  EXPECT_TRUE(node_.calls().empty());
  EXPECT_EQ(process_probes_, 0);
}

// 158 digits are 79 bytes: still valid hex, but one byte short of a header. The tip figures are
// dropped as a group while the height alone is enough to keep the server reachable and work out
// the halving.
TEST_F(ElectrumSummary, AShortHeaderLeavesTheTipFiguresButNotTheHalving) {
  electrum_.answer("blockchain.headers.subscribe", {{"height", 210'000}, {"hex", kGenesisHeader.substr(0, 158)}});
  const Json s = summary();
  EXPECT_EQ(s["reachable"], true);
  EXPECT_EQ(s["tipHash"], "");
  EXPECT_EQ(s["tipTime"], 0);
  EXPECT_EQ(s["difficulty"], 0.0);
  EXPECT_EQ(s["networkHashps"], 0.0);
  EXPECT_EQ(s["subsidyBch"], 25.0);
  EXPECT_EQ(s["nextHalving"], 420'000);
}

// The height is what makes a reply usable. The cases are a negative height, no height, and an
// array where an object is expected; the first two carry a valid header, whose hash must still not
// be shown.
TEST_F(ElectrumSummary, NoUsableHeightIsNotReachable) {
  for (const Json& reply : {Json{{"height", -1}, {"hex", kGenesisHeader}}, Json{{"hex", kGenesisHeader}},
                            Json::array({840'000})}) {
    electrum_.answer("blockchain.headers.subscribe", reply);
    const Json s = summary();
    EXPECT_EQ(s["reachable"], false) << reply.dump();
    EXPECT_EQ(s["tipHash"], "") << reply.dump();
  }
}

TEST_F(NodeRoutes, AnElectrumServerThatIsDownLeavesOnlyWhatTheSummaryStartsWith) {
  testing::ScopedEnv electrum_env("VESKS_ELECTRUM", std::nullopt);
  // An address where connections are refused, so the failure comes at once instead of through a
  // timeout.
  const std::string server = fakes::refused_address();
  use_electrum_mode(server);
  const Reply r = get("/v1/node/summary");
  ASSERT_EQ(r.status, 200);
  // Chain and subversion are filled in before the server is contacted and so survive the failure,
  // unlike in the node summary, where an unreachable node leaves both empty.
  EXPECT_EQ(r.body, R"({"reachable":false,"chain":"main","subversion":")" + server +
                        R"(","dirty":false,"height":0,"headers":0,"syncPercent":0.0,"synced":false,"tipHash":"",)"
                        R"("tipTime":0,"peers":0,"difficulty":0.0,"networkHashps":0.0,"subsidyBch":0.0,)"
                        R"("nextHalving":0,"blocksToHalving":0,"daysToHalving":0.0,"mempoolCount":0,)"
                        R"("mempoolBytes":0,"mode":"electrum"})");
}

// ---- recent blocks ----

std::string hash_at(std::uint64_t height) {
  // Room for 64 hex digits and the terminating null. The height is added to a fixed base and
  // padded with zeros, so each height has its own hash: height 40 (0x28) ends in b10c0028.
  char text[65];
  std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(height) + 0xb10c0000ULL);
  return text;
}

std::string ascii_hex(std::string_view text) {
  return vesk::hex::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

class NodeBlocks : public NodeRoutes {
 protected:
  void SetUp() override {
    NodeRoutes::SetUp();
    // This answer is fixed with the value tip_ has now. The handler below reads tip_ and failing_
    // at each call, so a test that changes tip_ has to script getbestblockhash again or the two
    // disagree.
    node_.answer("getbestblockhash", NodeAnswer::result(hash_at(tip_)));
    node_.answer_with([this](const NodeCall& call) -> std::optional<NodeAnswer> {
      // Returning nothing hands the call on to the answers scripted by method name, such as
      // getbestblockhash.
      if (call.method != "getblock") return std::nullopt;
      for (std::uint64_t h = 0; h <= tip_; ++h) {
        // The match includes the verbosity of 2, at which the node returns whole transactions. A
        // request with another verbosity matches no height and ends in the not-found error, so the
        // coinbase can be read only if the route asks correctly.
        if (call.params != Json::array({hash_at(h), 2})) continue;
        if (failing_ && *failing_ == h) return NodeAnswer::error(-1, "disk read failed");
        return NodeAnswer::result(block_at(h));
      }
      return NodeAnswer::error(-5, "Block not found", 404);
    });
  }

  // Even heights are ViaBTC's with a reward of 3.125 plus fees; odd ones carry no tag.
  Json block_at(std::uint64_t h) const {
    const std::string tag = h % 2 == 0 ? "\x03\x10\xd0\x0c/ViaBTC/Mined by someone/" : "\x03\x11\xd0\x0c";
    // The third output has text for a value and adds nothing, so the reward is 3.125 + 0.00012 =
    // 3.12512 at every height. The miner's tag travels hex-encoded in the coinbase field of the
    // first input.
    Json coinbase = {{"vin", Json::array({{{"coinbase", ascii_hex(tag)}, {"sequence", 4294967295u}}})},
                     {"vout", Json::array({{{"value", 3.125}, {"n", 0}},
                                           {{"value", 0.00012}, {"n", 1}},
                                           {{"value", "lots"}, {"n", 2}}})}};
    Json block = {{"hash", hash_at(h)}, {"height", h}, {"time", 1'700'000'000 + 600 * h}, {"tx", Json::array({coinbase})}};
    // The walk goes backwards along this link. Genesis has no parent, so its answer lacks the key
    // and the walk ends there.
    if (h > 0) block["previousblockhash"] = hash_at(h - 1);
    return block;
  }

  std::vector<std::uint64_t> heights(const std::string& target) {
    const Reply r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    std::vector<std::uint64_t> out;
    for (const Json& row : Json::parse(r.body)) out.push_back(row["height"].get<std::uint64_t>());
    return out;
  }

  // Counts from the start of the test, so a test making several requests has to compare the number
  // before and after each one.
  std::size_t getblock_calls() const {
    std::size_t n = 0;
    for (const auto& m : node_.methods()) n += m == "getblock" ? 1 : 0;
    return n;
  }

  // Heights 0 to 40 make 41 blocks, more than the largest count of 30, so with this tip the count
  // ends a walk before genesis does.
  std::uint64_t tip_ = 40;
  std::optional<std::uint64_t> failing_;
};

TEST_F(NodeBlocks, RowsCarryHeightHashTimeMinerAndCoinbaseReward) {
  tip_ = 2;  // a chain of three blocks: the walk ends at genesis
  // SetUp scripted the hash of height 40, which no longer exists in the shortened chain, so the
  // tip has to be announced anew.
  node_.answer("getbestblockhash", NodeAnswer::result(hash_at(tip_)));
  const Reply r = get("/v1/node/blocks");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  const std::string reward = "3.12512";
  // The row for height 1 uses the raw-string delimiter j because its miner text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string. Times grow by 600 s per
  // height, giving 1700001200 at height 2.
  EXPECT_EQ(r.body, R"([{"height":2,"hash":")" + hash_at(2) +
                        R"(","time":1700001200,"miner":"ViaBTC","rewardBch":)" + reward + "},"
                        R"({"height":1,"hash":")" + hash_at(1) +
                        R"j(","time":1700000600,"miner":"an unidentified miner (no coinbase tag)","rewardBch":)j" +
                        reward + "},"
                        R"({"height":0,"hash":")" + hash_at(0) +
                        R"(","time":1700000000,"miner":"ViaBTC","rewardBch":)" + reward + "}]");
  // The default count is 12, but only three blocks exist and no call is made past genesis.
  EXPECT_EQ(getblock_calls(), 3u);
}

// Numbers out of range are pulled to the nearest end, 0 to 1 and 31 to 30, while text that is not
// an acceptable number, including -1 and a value too large for 64 bits, gives the default of 12.
// %2B is an encoded plus sign; unknown parameters such as m are ignored.
TEST_F(NodeBlocks, TheCountIsReadFromNAndKeptWithinOneToThirty) {
  struct Case {
    std::string target;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"/v1/node/blocks", 12},        {"/v1/node/blocks?n=0", 1},    {"/v1/node/blocks?n=31", 30},
      {"/v1/node/blocks?n=%2B5", 5},  {"/v1/node/blocks?n=-1", 12},  {"/v1/node/blocks?n=x", 12},
      {"/v1/node/blocks?n=", 12},     {"/v1/node/blocks?n=3&m=9", 3}, {"/v1/node/blocks?n=99999999999999999999", 12},
  };
  for (const Case& c : cases) {
    const std::size_t before = getblock_calls();
    const auto rows = heights(c.target);
    ASSERT_EQ(rows.size(), c.rows) << c.target;
    EXPECT_EQ(rows.front(), tip_) << c.target;
    // The rows are consecutive and start at the tip, so 12 rows from height 40 end at 40 + 1 - 12
    // = 29.
    EXPECT_EQ(rows.back(), tip_ + 1 - c.rows) << c.target;
    EXPECT_EQ(getblock_calls() - before, c.rows) << c.target;  // no block asked beyond the count
  }
}

TEST(BlocksWanted, ReadsAnUnsignedDecimalWithAnOptionalPlus) {
  EXPECT_EQ(blocks_wanted(std::nullopt), 12u);
  EXPECT_EQ(blocks_wanted("7"), 7u);
  EXPECT_EQ(blocks_wanted("+7"), 7u);
  EXPECT_EQ(blocks_wanted("007"), 7u);
  EXPECT_EQ(blocks_wanted("30"), 30u);
  // The largest 64-bit value still parses and is cut to 30. The number one above it, at the end of
  // the list below, overflows and gives 12 instead.
  EXPECT_EQ(blocks_wanted("18446744073709551615"), 30u);
  for (const char* bad : {"", "+", "++7", "-0", " 7", "7 ", "7x", "0x7", "1e1", "18446744073709551616"}) {
    EXPECT_EQ(blocks_wanted(std::string(bad)), 12u) << bad;
  }
}

// The failure is not reported to the client: the answer is still 200, with three rows where ten
// were asked for. Without the failing block's link to its parent the walk has no way further down.
TEST_F(NodeBlocks, AFailingBlockEndsTheWalkWithTheRowsBeforeIt) {
  failing_ = 37;
  EXPECT_THAT(heights("/v1/node/blocks?n=10"), ElementsAre(40, 39, 38));
}

// An error and an answer of the wrong type, a number where a hash string is expected, are treated
// alike. Both leave the walk without a starting point, so no block is requested.
TEST_F(NodeBlocks, NoBestBlockHashGivesAnEmptyList) {
  for (const NodeAnswer& answer : {NodeAnswer::error(-1, "not ready"), NodeAnswer::result(40)}) {
    node_.answer("getbestblockhash", answer);
    const Reply r = get("/v1/node/blocks");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
  }
  EXPECT_EQ(getblock_calls(), 0u);
}

// A malformed value falls back to the default, but a repeated one is refused with 400 and a
// plain-text message.
TEST_F(NodeBlocks, AQueryNamingNTwiceIsRefusedBeforeTheNodeIsAsked) {
  const Reply r = get("/v1/node/blocks?n=1&n=2");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `n`");
  EXPECT_TRUE(node_.calls().empty());
}

TEST_F(NodeBlocks, ABlockWithoutCoinbaseOutputsIsWorthNothing) {
  // Takes the place of the handler from SetUp. The block has no hash, so the row shows the one
  // that was asked for; its height of 9 is taken from the answer, the negative time reads as 0,
  // and the missing parent link ends the walk after one row.
  node_.answer_with([](const NodeCall& call) -> std::optional<NodeAnswer> {
    if (call.method != "getblock") return std::nullopt;
    return NodeAnswer::result({{"height", 9}, {"time", -4}, {"tx", Json::array()}});
  });
  const Reply r = get("/v1/node/blocks");
  EXPECT_EQ(r.body, R"([{"height":9,"hash":")" + hash_at(tip_) +
                        R"j(","time":0,"miner":"an unidentified miner (no coinbase tag)","rewardBch":0.0}])j");
}

// ---- own transactions ----

TEST_F(NodeRoutes, OwnTransactionsAreListedYoungestFirstWithSortedKeys) {
  // An empty registry gives an empty array, not null or an error.
  EXPECT_EQ(get("/v1/own-txs").body, "[]");
  own_txs_.label("Mira \xC2\xB7 genesis mint", "aa11");
  // The first entry ages by 90 s here and both by the 5 s below, which gives the expected ages of
  // 95 and 5.
  now_ += 90s;
  own_txs_.label("Mira \xC2\xB7 checkpoint", "bb22");
  now_ += 5s;
  const Reply r = get("/v1/own-txs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The middle dot is written as its two UTF-8 bytes and must come through unescaped. In the
  // source the space after it matters, since a hex escape would otherwise swallow a following
  // letter such as c.
  EXPECT_EQ(r.body,
            "[{\"ageSecs\":5,\"label\":\"Mira \xC2\xB7 checkpoint\",\"txid\":\"bb22\"},"
            "{\"ageSecs\":95,\"label\":\"Mira \xC2\xB7 genesis mint\",\"txid\":\"aa11\"}]");
}

TEST_F(NodeRoutes, DashboardRoutesAnswerHeadAndRefuseOtherMethods) {
  // The same route answers GET with a body, so the empty one here shows that HEAD leaves it out
  // while keeping the status.
  const Reply head = connect().request("HEAD", "/v1/own-txs");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  const Reply post = post_json("/v1/node/summary", "{}");
  EXPECT_EQ(post.status, 405);
  // A 405 answer has to name the permitted methods, and HEAD is listed next to GET.
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
}

}  // namespace
}  // namespace dozez::api::test
