// The miner's node client against the fake node on 127.0.0.1, and the pieces of its exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fakes/fake_node.hpp"
#include "mining/node_rpc.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "text/text.hpp"

namespace {

using dozez::fakes::FakeNode;
using dozez::fakes::NodeAnswer;
using dozez::mining::NodeEndpoint;
using nlohmann::json;
using namespace std::chrono_literals;

NodeEndpoint endpoint(const FakeNode& node, std::string user = "rpcuser", std::string password = "rpcpass") {
  return {node.url(), std::move(user), vesk::SecureString(password)};
}

// A folder of its own with a bitcoin.conf that VESKS_NODE_CONF points at, for the locating call.
class NodeConf {
 public:
  explicit NodeConf(const std::string& text) : env_("VESKS_NODE_CONF", (dir_ / "bitcoin.conf").string()) {
    dozez::testing::write_text(dir_ / "bitcoin.conf", text);
  }
  void write_cookie(const std::string& text) { dozez::testing::write_text(dir_ / ".cookie", text); }
  std::string cookie_path() const { return (dir_ / ".cookie").string(); }

 private:
  dozez::testing::TempDir dir_;
  dozez::testing::ScopedEnv env_;
};

}  // namespace

TEST(NodeRpcPieces, SplitsTheRpcAddress) {
  struct Case {
    std::string_view url, host, path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8332", "127.0.0.1:8332", "/"},
      {"http://127.0.0.1:8332/", "127.0.0.1:8332", "/"},
      {"http://127.0.0.1:8332/wallet/x", "127.0.0.1:8332", "/wallet/x"},
      {"http://http://localhost:18443/a/b", "localhost:18443", "/a/b"},
      {"127.0.0.1:8332", "127.0.0.1:8332", "/"},
  };
  for (const Case& c : cases) {
    const auto split = dozez::mining::split_rpc_address(c.url);
    EXPECT_EQ(split.host, c.host) << c.url;
    EXPECT_EQ(split.path, c.path) << c.url;
  }
}

TEST(NodeRpcPieces, RequestTextByteForByte) {
  const std::string body = dozez::mining::node_rpc_body("getblocktemplate", json::array({json::object()}));
  EXPECT_EQ(body, R"({"id":"vmine","jsonrpc":"1.0","method":"getblocktemplate","params":[{}]})");
  EXPECT_EQ(dozez::mining::node_rpc_body("getnetworkhashps", json::array({144})),
            R"({"id":"vmine","jsonrpc":"1.0","method":"getnetworkhashps","params":[144]})");

  EXPECT_EQ(dozez::mining::basic_credentials("rpcuser", "rpcpass"), "cnBjdXNlcjpycGNwYXNz");
  EXPECT_EQ(dozez::mining::basic_credentials("user", ""), "dXNlcjo=");
  EXPECT_EQ(dozez::mining::basic_credentials("__cookie__", "a+b/c"), "X19jb29raWVfXzphK2IvYw==");

  EXPECT_EQ(dozez::mining::node_rpc_request({"127.0.0.1:8332", "/"}, "user", "", "{}"),
            "POST / HTTP/1.1\r\nHost: 127.0.0.1:8332\r\nAuthorization: Basic dXNlcjo=\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(NodeRpcPieces, ReadsTheReply) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    std::string raw;
    std::optional<json> value;
    std::string error;
  };
  const Case cases[] = {
      {head + R"({"result":{"height":5},"error":null,"id":"vmine"})", json{{"height", 5}}, ""},
      {head + R"({"result":null,"error":null,"id":"vmine"})", json(), ""},  // submitblock accepted
      {head + R"({"id":"vmine"})", json(), ""},
      {head + "  \n " + R"({"result":"ab"})" + "\r\n", json("ab"), ""},
      {head + R"([1,2])", json(), ""},
      {head + R"({"result":null,"error":{"code":-8,"message":"Block height out of range"}})", std::nullopt,
       "Block height out of range"},
      {head + R"({"result":null,"error":"bad"})", std::nullopt, "rpc error"},
      {head + R"({"result":null,"error":{"code":-1}})", std::nullopt, "rpc error"},
      {head + R"({"result":null,"error":{"message":7}})", std::nullopt, "rpc error"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", std::nullopt, "no rpc body"},
      // The status line is not examined: the body alone decides.
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n" R"({"result":"x","error":null})", json("x"), ""},
  };
  for (const Case& c : cases) {
    const auto got = dozez::mining::read_node_reply(c.raw);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.raw << " -> " << got.error();
      EXPECT_EQ(got->result, *c.value) << c.raw;
    } else {
      ASSERT_FALSE(got.has_value()) << c.raw;
      EXPECT_EQ(got.error(), c.error) << c.raw;
    }
  }
  // A result nested too deep to write back is refused, not handed on to overflow the stack.
  const auto deep = dozez::mining::read_node_reply("HTTP/1.1 200 OK\r\n\r\n{\"result\":" + std::string(100000, '[') +
                                                   std::string(100000, ']') + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "rpc parse: value nests deeper than 512 levels");

  // A number too large for a double is the parser's other kind of refusal, not an escape.
  const auto huge = dozez::mining::read_node_reply("HTTP/1.1 200 OK\r\n\r\n[1,1e3082]");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().starts_with("rpc parse: ")) << huge.error();
  EXPECT_NE(huge.error().find("number overflow"), std::string::npos) << huge.error();

  // The parser's message quotes where it stopped: the first byte of a repaired character alone.
  const auto torn = dozez::mining::read_node_reply("HTTP/1.1 200 OK\r\n\r\n{\"result\":null\xfc}");
  ASSERT_FALSE(torn.has_value());
  EXPECT_TRUE(dozez::text::is_valid_utf8(torn.error())) << torn.error();

  const auto empty = dozez::mining::read_node_reply("HTTP/1.1 401 Unauthorized\r\n\r\n");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with("rpc parse: ")) << empty.error();
  EXPECT_NE(empty.error().find("end of input"), std::string::npos) << empty.error();

  // Invalid UTF-8 inside the answer is replaced, not refused.
  const auto repaired = dozez::mining::read_node_reply(head + "{\"result\":\"a\xff\"}");
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->result, json("a\xef\xbf\xbd"));

  // A null result and no result at all read the same as values, but stay apart.
  EXPECT_TRUE(dozez::mining::read_node_reply(head + R"({"result":null,"error":null})")->has_result);
  EXPECT_FALSE(dozez::mining::read_node_reply(head + R"({"error":null})")->has_result);
}

TEST(NodeRpc, CallsTheNodeAndReturnsItsResult) {
  FakeNode node;
  node.answer("getblocktemplate", NodeAnswer::result({{"height", 900000}, {"bits", "1d00ffff"}}));
  const auto got = dozez::mining::node_rpc_at(endpoint(node), "getblocktemplate", json::array({json::object()}));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->at("height"), 900000);

  const auto calls = node.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "getblocktemplate");
  EXPECT_EQ(calls[0].params, json::array({json::object()}));
  EXPECT_EQ(calls[0].user, "rpcuser");
  EXPECT_EQ(calls[0].password, "rpcpass");
  EXPECT_EQ(calls[0].body, R"({"id":"vmine","jsonrpc":"1.0","method":"getblocktemplate","params":[{}]})");
  EXPECT_EQ(node.http().requests().at(0).header("connection"), "close");
}

TEST(NodeRpc, ResultsAndErrorsAsTheNodeGivesThem) {
  FakeNode node;
  node.answer("submitblock", NodeAnswer::result(nullptr));
  auto got = dozez::mining::node_rpc_at(endpoint(node), "submitblock", json::array({"00"}));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->is_null());

  node.answer("submitblock", NodeAnswer::result("high-hash"));
  got = dozez::mining::node_rpc_at(endpoint(node), "submitblock", json::array({"00"}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, json("high-hash"));

  node.answer("submitblock", NodeAnswer::error(-8, "Block height out of range"));
  got = dozez::mining::node_rpc_at(endpoint(node), "submitblock", json::array({"00"}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Block height out of range");
}

TEST(SubmitBlock, OnlyANullResultIsAcceptance) {
  FakeNode node;
  node.answer("submitblock", NodeAnswer::result(nullptr));
  EXPECT_TRUE(dozez::mining::submit_block_at(endpoint(node), "00ff").has_value());
  EXPECT_EQ(node.calls().back().params, json::array({"00ff"}));

  struct Case {
    NodeAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {NodeAnswer::result("duplicate"), "submitblock rejected: \"duplicate\""},
      {NodeAnswer::result("high-hash"), "submitblock rejected: \"high-hash\""},
      {NodeAnswer::result(false), "submitblock rejected: false"},
      {NodeAnswer::raw(200, R"({"id":"vmine"})"), "submitblock rejected: no result"},
      {NodeAnswer::raw(200, R"({"error":null,"id":"vmine"})"), "submitblock rejected: no result"},
      {NodeAnswer::error(-22, "Block decode failed"), "submitblock error: Block decode failed"},
      {NodeAnswer::raw(200, "not json"), ""},
  };
  for (const Case& c : cases) {
    node.answer("submitblock", c.answer);
    const auto got = dozez::mining::submit_block_at(endpoint(node), "00ff");
    ASSERT_FALSE(got.has_value()) << c.error;
    if (c.error.empty()) {
      EXPECT_TRUE(got.error().starts_with("submitblock error: rpc parse: ")) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(SubmitBlock, ANodeThatCannotBeFoundIsASubmissionError) {
  NodeConf conf("rpcport=1\n");
  const auto got = dozez::mining::submit_block("00");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("submitblock error: no RPC credentials in bitcoin.conf")) << got.error();
}

TEST(NodeRpc, WrongCredentialsShowAsTheEmptyBodysParseError) {
  FakeNode node;
  const auto got = dozez::mining::node_rpc_at(endpoint(node, "rpcuser", "wrong"), "getbestblockhash", json::array());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("rpc parse: ")) << got.error();
  EXPECT_EQ(node.unauthorised(), 1u);
}

TEST(NodeRpc, FailuresOfTheConnection) {
  NodeEndpoint nowhere{"http://127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()), "u", vesk::SecureString("p")};
  auto got = dozez::mining::node_rpc_at(nowhere, "getbestblockhash", json::array());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "node connect: Connection refused");

  // A port text that is no port (bitcoin.conf is read unchecked) does not resolve.
  NodeEndpoint bad_port{"http://127.0.0.1:8332@example.org", "u", vesk::SecureString("p")};
  got = dozez::mining::node_rpc_at(bad_port, "getbestblockhash", json::array());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("node connect: ")) << got.error();

  // The node's credentials never go to another machine.
  NodeEndpoint elsewhere{"http://10.255.255.1:8332", "u", vesk::SecureString("p")};
  got = dozez::mining::node_rpc_at(elsewhere, "getbestblockhash", json::array());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "node connect: refusing to send to an address off this machine");
}

TEST(NodeRpc, ANodeThatNeverAnswersTimesOut) {
  FakeNode node;
  node.answer("getblocktemplate", NodeAnswer::hang());
  const auto start = std::chrono::steady_clock::now();
  const auto got = dozez::mining::node_rpc_at(endpoint(node), "getblocktemplate", json::array({json::object()}), 200ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "node read: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(NodeRpc, FindsTheNodeAfreshOnEveryCall) {
  FakeNode node("alice", "s3cret");
  node.answer("getbestblockhash", NodeAnswer::result(std::string(64, 'a')));
  {
    NodeConf conf("rpcport=" + std::to_string(node.port()) + "\nrpcuser=alice\nrpcpassword=s3cret\n");
    const auto got = dozez::mining::node_rpc("getbestblockhash", json::array());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, json(std::string(64, 'a')));
  }
  {
    // Cookie authentication: a node restarted with a new cookie is found again.
    NodeConf conf("rpcport=" + std::to_string(node.port()) + "\n");
    auto got = dozez::mining::node_rpc("getbestblockhash", json::array());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "no RPC credentials in bitcoin.conf and no cookie at " + conf.cookie_path() +
                               " — is the node running?");

    conf.write_cookie("__cookie__:first");
    node.set_credentials("__cookie__", "first");
    got = dozez::mining::node_rpc("getbestblockhash", json::array());
    ASSERT_TRUE(got.has_value()) << got.error();

    conf.write_cookie("__cookie__:second");
    node.set_credentials("__cookie__", "second");
    got = dozez::mining::node_rpc("getbestblockhash", json::array());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(node.calls().back().password, "second");
  }
}
