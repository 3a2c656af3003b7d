#include "chain/rpc.hpp"
#include "chain/rpc_async.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_node.hpp"
#include "node/call.hpp"
#include "temp_dir.hpp"

namespace dozez::chain {
namespace {

using dozez::testing::TempDir;
using fakes::FakeNode;
using fakes::HttpServer;
using fakes::NodeAnswer;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The node's refusal of the credentials, in the words the daemon says it with.
constexpr std::string_view kWrong401 =
    "wrong RPC credentials: the node answered HTTP 401 — check rpcuser and rpcpassword in its bitcoin.conf, or its "
    ".cookie";

class RpcCallTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeNode node{"alice", "s3cret"};

  // Short limits so that a hung node ends the test quickly.
  static http_client::ClientOptions quick() {
    http_client::ClientOptions options = node_client_options();
    options.timeouts.connect = 1s;
    options.timeouts.total = 300ms;
    return options;
  }

  NodeConfig config_with(const std::string& extra) {
    const std::string path = dir.write("bitcoin.conf", "rpcport=" + std::to_string(node.port()) + "\n" + extra);
    auto config = node_config(path, quick());
    if (!config) throw std::runtime_error(config.error());
    return std::move(*config);
  }

  NodeConfig user_pass_config() { return config_with("rpcuser=alice\nrpcpassword=s3cret\n"); }
};

TEST_F(RpcCallTest, UserAndPasswordCall) {
  node.answer("getblockcount", NodeAnswer::result(812345));
  const NodeConfig config = user_pass_config();

  auto result = rpc_call(config, std::nullopt, "getblockcount", Json::array());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 812345);

  const auto calls = node.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"id":"dozez","jsonrpc":"1.0","method":"getblockcount","params":[]})");
  EXPECT_EQ(calls[0].user, "alice");
  EXPECT_EQ(calls[0].password, "s3cret");
  EXPECT_FALSE(calls[0].wallet);
  const auto request = node.http().requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/");
  EXPECT_EQ(request.header("content-type"), "application/json");
}

TEST_F(RpcCallTest, CookieIsReadAgainForEveryCall) {
  node.set_credentials("__cookie__", "first");
  node.answer("getbestblockhash", NodeAnswer::result("00ab"));
  const NodeConfig config = config_with("");
  ASSERT_TRUE(std::holds_alternative<Cookie>(config.credentials));

  dir.write(".cookie", "__cookie__:first\n");
  auto one = rpc_call(config, std::nullopt, "getbestblockhash", Json::array());
  ASSERT_TRUE(one) << one.error();

  // The node restarts and writes a new cookie; the same NodeConfig keeps working.
  node.set_credentials("__cookie__", "second:with:colons");
  dir.write(".cookie", "__cookie__:second:with:colons");
  auto two = rpc_call(config, std::nullopt, "getbestblockhash", Json::array());
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, "00ab");

  const auto calls = node.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].password, "first");
  EXPECT_EQ(calls[1].password, "second:with:colons");
  EXPECT_EQ(node.unauthorised(), 0u);

  // Without a cookie nothing is sent.
  std::filesystem::remove(dir.path() / ".cookie");
  auto none = rpc_call(config, std::nullopt, "getbestblockhash", Json::array());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no RPC credentials in bitcoin.conf and no cookie at " + (dir.path() / ".cookie").string() +
                              " \xE2\x80\x94 is the node running?");
  dir.write(".cookie", "garbage");
  auto malformed = rpc_call(config, std::nullopt, "getbestblockhash", Json::array());
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), "the node's .cookie file is malformed");
  EXPECT_EQ(node.http().request_count(), 2u);
}

TEST_F(RpcCallTest, WalletPathKeepsTheBody) {
  node.answer("listunspent", NodeAnswer::result(Json::array()));
  const NodeConfig config = user_pass_config();
  const Json params = {0, 9999999, Json::array({"bitcoincash:qq"})};

  ASSERT_TRUE(rpc_call(config, "vesks-watch", "listunspent", params));
  ASSERT_TRUE(rpc_call(config, std::nullopt, "listunspent", params));

  const auto calls = node.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].wallet, "vesks-watch");
  EXPECT_EQ(node.http().requests().at(0).target, "/wallet/vesks-watch");
  EXPECT_EQ(calls[0].body, calls[1].body);
  EXPECT_EQ(calls[0].params, params);
}

TEST_F(RpcCallTest, ReplyShapes) {
  struct Case {
    std::string name;
    std::string method;
    NodeAnswer answer;
    std::expected<Json, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"result and error null", "m", NodeAnswer::raw(200, R"({"result":null,"error":null,"id":"dozez"})"), Json()},
      {"result without error or id", "m", NodeAnswer::raw(200, R"({"result":5})"), Json(5)},
      {"array reply", "m", NodeAnswer::raw(200, "[1,2]"), Json()},
      {"bare number", "m", NodeAnswer::raw(200, "7"), Json()},
      {"object without result", "m", NodeAnswer::raw(200, R"({"id":"dozez"})"), Json()},
      {"error object with 500", "getrawtransaction",
       NodeAnswer::raw(500, R"({"result":null,"error":{"message":"No such mempool or blockchain transaction","code":-5},"id":"dozez"})"),
       std::unexpected(std::string(R"(getrawtransaction: {"code":-5,"message":"No such mempool or blockchain transaction"})"))},
      {"error string", "sendrawtransaction", NodeAnswer::raw(200, R"({"result":1,"error":"boom"})"),
       std::unexpected(std::string(R"(sendrawtransaction: "boom")"))},
      {"unknown method", "nosuchmethod", NodeAnswer::error(-32601, "Method not found", 404),
       std::unexpected(std::string(R"(nosuchmethod: {"code":-32601,"message":"Method not found"})"))},
      {"empty 401", "m", NodeAnswer::raw(401, ""), std::unexpected(std::string(kWrong401))},
      {"empty 403 of an address rpcallowip leaves out", "m", NodeAnswer::raw(403, ""),
       std::unexpected(std::string("wrong RPC credentials: the node answered HTTP 403 — check rpcuser and rpcpassword "
                                   "in its bitcoin.conf, or its .cookie"))},
      // A node that is stopping, as it answers every call and then the last few.
      {"the 503 page", "m",
       NodeAnswer::raw(503,
                       "<HTML><HEAD>\n<TITLE>503 Service Unavailable</TITLE>\n</HEAD><BODY>\n<H1>Service "
                       "Unavailable</H1>\n</BODY></HTML>\n",
                       "text/html"),
       std::unexpected(std::string("bad RPC response: HTTP 503: 503 Service Unavailable"))},
      {"Unhandled request", "m", NodeAnswer::raw(500, "Unhandled request", "text/plain"),
       std::unexpected(std::string("bad RPC response: HTTP 500: Unhandled request"))},
      {"a text of many lines, control characters and bad bytes", "m",
       NodeAnswer::raw(502, std::string("bad\x1b[31m\xff gateway \t now\nsecond line"), "text/plain"),
       std::unexpected(std::string("bad RPC response: HTTP 502: bad[31m\xef\xbf\xbd gateway now"))},
      {"a page past the length kept", "m", NodeAnswer::raw(503, "<title>" + std::string(200, 'x') + "</title>", "text/html"),
       std::unexpected("bad RPC response: HTTP 503: " + std::string(80, 'x'))},
  };
  const NodeConfig config = user_pass_config();
  for (const auto& c : cases) {
    node.answer(c.method, c.answer);
    auto result = rpc_call(config, std::nullopt, c.method, Json::array());
    EXPECT_EQ(result, c.expected) << c.name << ": " << (result ? result->dump() : result.error());
  }

  node.answer("m", NodeAnswer::raw(200, "<html>not json</html>"));
  auto garbage = rpc_call(config, std::nullopt, "m", Json::array());
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error(), StartsWith("bad RPC response: parse error"));
}

TEST_F(RpcCallTest, WrongCredentialsGiveTheNodesEmpty401) {
  node.answer("getblockcount", NodeAnswer::result(1));
  const NodeConfig config = config_with("rpcuser=alice\nrpcpassword=n0t-h3r-pa55\n");
  auto result = rpc_call(config, std::nullopt, "getblockcount", Json::array());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kWrong401);
  EXPECT_THAT(result.error(), ::testing::Not(::testing::HasSubstr("n0t-h3r-pa55")));
  EXPECT_EQ(node.unauthorised(), 1u);
}

TEST_F(RpcCallTest, HungNodeTimesOut) {
  node.hang_all();
  const NodeConfig config = user_pass_config();
  const auto start = std::chrono::steady_clock::now();
  auto result = rpc_call(config, std::nullopt, "getblockchaininfo", Json::array());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "node unreachable: timed out after 300ms");
  EXPECT_LT(took, 3s);

  // A single method that never answers does not hold up the others on the same NodeConfig.
  node.hang_all(false);
  node.answer("getblockchaininfo", NodeAnswer::hang());
  node.answer("getblockcount", NodeAnswer::result(3));
  std::thread stuck([&] { (void)rpc_call(config, std::nullopt, "getblockchaininfo", Json::array()); });
  auto quick_answer = rpc_call(config, std::nullopt, "getblockcount", Json::array());
  stuck.join();
  ASSERT_TRUE(quick_answer) << quick_answer.error();
  EXPECT_EQ(*quick_answer, 3);
}

TEST_F(RpcCallTest, StoppedNodeIsUnreachable) {
  const NodeConfig config = user_pass_config();
  node.http().stop();
  auto result = rpc_call(config, std::nullopt, "getblockcount", Json::array());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("node unreachable: "));
  EXPECT_THAT(result.error(), ::testing::Not(::testing::HasSubstr("s3cret")));

  // The port is taken as written; one that is no number gives an address that does not parse.
  const std::string path = dir.write("odd/bitcoin.conf", "rpcport=eighty\nrpcuser=alice\nrpcpassword=s3cret\n");
  auto odd = node_config(path, quick());
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->url, "http://127.0.0.1:eighty");
  auto unparsable = rpc_call(*odd, std::nullopt, "getblockcount", Json::array());
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error(), StartsWith("node unreachable: "));

  // Nor may it move the call, and the credentials with it, to another host.
  HttpServer elsewhere;  // reachable as 0.0.0.0, which is not a loopback name: it must see nothing
  const std::string moved_path = dir.write(
      "moved/bitcoin.conf", "rpcport=1@0.0.0.0:" + std::to_string(elsewhere.port()) +
                                "\nrpcuser=alice\nrpcpassword=s3cret\n");
  auto moved = node_config(moved_path, quick());
  ASSERT_TRUE(moved) << moved.error();
  auto refused = rpc_call(*moved, std::nullopt, "getblockcount", Json::array());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "node unreachable: refusing to send to an address off this machine");
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// What a caller tells from rpc_call's error text: the node not serving calls just now (down,
// refusing, cutting the call, stopping, starting), or its answer to this call.
TEST_F(RpcCallTest, ANodeNotServingIsToldApartFromItsAnswers) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool not_serving;
  };
  const auto answering = [&](NodeAnswer answer) {
    return [this, answer] {
      node.listening(true);
      node.turn_away(std::nullopt);
      node.set_credentials("alice", "s3cret");
      node.answer("getblockhash", answer);
    };
  };
  const std::vector<Case> cases = {
      {"the 503 page of a node stopping, on every path", [&] {
         answering(NodeAnswer::result("00"))();
         node.turn_away(NodeAnswer::raw(503, "<HTML><HEAD>\n<TITLE>503 Service Unavailable</TITLE>\n</HEAD>",
                                        "text/html"));
       }, true},
      {"Unhandled request", answering(NodeAnswer::raw(500, "Unhandled request", "text/plain")), true},
      {"an answer of status 200 that is no JSON", answering(NodeAnswer::raw(200, "<html>busy</html>")), true},
      {"connections refused", [&] {
         answering(NodeAnswer::result("00"))();
         node.listening(false);
       }, true},
      {"the call cut", answering(NodeAnswer::dropped()), true},
      {"-28 while it starts", answering(NodeAnswer::error(-28, "Loading block index...")), true},
      {"-9 as it shuts down", answering(NodeAnswer::error(-9, "Shutting down")), true},
      {"-8 out of range", answering(NodeAnswer::error(-8, "Block height out of range")), false},
      {"-1 rescan aborted", answering(NodeAnswer::error(-1, "Rescan aborted.")), false},
      {"-18 wallet not loaded", answering(NodeAnswer::error(-18, "Requested wallet does not exist or is not loaded")),
       false},
      {"an unknown method", answering(NodeAnswer::error(-32601, "Method not found", 404)), false},
      // Serving, but not the daemon: asked again no sooner than after any other refusal.
      {"wrong credentials", [&] {
         answering(NodeAnswer::result("00"))();
         node.set_credentials("alice", "another");
       }, false},
  };
  const NodeConfig config = user_pass_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto answer = rpc_call(config, std::nullopt, "getblockhash", Json::array({1}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(node_not_serving(answer.error()), c.not_serving) << answer.error();
    const bool credentials = std::string_view(c.name) == "wrong credentials";
    EXPECT_EQ(credentials_refused(answer.error()), credentials) << answer.error();
    EXPECT_EQ(node_error(answer.error(), "getblockhash").has_value(),
              !answer.error().starts_with("node ") && !answer.error().starts_with("bad RPC") && !credentials)
        << "only a reply carries the node's error";
  }
  node.listening(true);
  node.set_credentials("alice", "s3cret");
}

TEST_F(RpcCallTest, ConcurrentCallsShareOneConfig) {
  node.answer_with([](const fakes::NodeCall& call) -> std::optional<NodeAnswer> {
    return NodeAnswer::result(call.params.at(0));
  });
  const NodeConfig config = user_pass_config();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const int n = t * 100 + i;
        const Json params = Json::array({n});
        auto r = rpc_call(config, std::nullopt, "echo", params);
        if (r && *r == n) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

TEST_F(RpcCallTest, ParamsAndMethodTravelUnchanged) {
  node.answer("getrawtransaction", NodeAnswer::result(Json::object()));
  const NodeConfig config = user_pass_config();
  const Json params = {"ab01", 1, true, {{"z", 1}, {"a", Json::array()}}, nullptr};
  ASSERT_TRUE(rpc_call(config, std::nullopt, "getrawtransaction", params));
  const auto call = node.calls().at(0);
  EXPECT_EQ(call.method, "getrawtransaction");
  EXPECT_EQ(call.params, params);
  EXPECT_EQ(call.id, "dozez");
  EXPECT_EQ(rpc_body("getrawtransaction", params),
            R"({"id":"dozez","jsonrpc":"1.0","method":"getrawtransaction","params":["ab01",1,true,{"a":[],"z":1},null]})");
}

TEST_F(RpcCallTest, NodeCallFindsTheNodeEachTime) {
  node.answer("getblockcount", NodeAnswer::result(42));
  const std::string conf = dir.write("found/bitcoin.conf", "rpcport=" + std::to_string(node.port()) +
                                                             "\nrpcuser=alice\nrpcpassword=s3cret\n");
  std::string conf_env = conf;
  NodeDirSources sources;
  sources.env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VESKS_NODE_CONF") return conf_env;
    return std::nullopt;
  };

  auto ok = node::call("getblockcount", Json::array(), sources);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, 42);

  node.answer("getblockcount", NodeAnswer::error(-28, "Loading block index..."));
  auto warming = node::call("getblockcount", Json::array(), sources);
  ASSERT_FALSE(warming);
  EXPECT_EQ(warming.error(), R"(getblockcount: {"code":-28,"message":"Loading block index..."})");

  conf_env = (dir.path() / "missing.conf").string();
  auto missing = node::call("getblockcount", Json::array(), sources);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "node not reachable");
  EXPECT_THAT(node.methods(), ElementsAre("getblockcount", "getblockcount"));
}

}  // namespace
}  // namespace dozez::chain
