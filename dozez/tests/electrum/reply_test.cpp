#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "electrum/reply.hpp"

using namespace dozez::electrum;
using nlohmann::json;

TEST(ElectrumWire, HandshakeLineIsExact) {
  const json params = json::parse(R"(["dozez",["1.4","1.5"]])");
  EXPECT_EQ(request_line(1, "server.version", params),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"server.version\","
            "\"params\":[\"dozez\",[\"1.4\",\"1.5\"]]}\n");
  // The caller's params pass unchanged, object keys in sorted order.
  EXPECT_EQ(request_line(7, "m", json::parse(R"([{"b":1,"a":[true,null]}])")),
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":[{\"a\":[true,null],\"b\":1}]}\n");
}

TEST(ElectrumWire, ReplyLinesAgainstThePendingId) {
  struct Case {
    std::string line;
    const char* answer;     // JSON text of the result, when the line answers
    const char* rejection;  // owner-facing text, when the line rejects
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":2,"result":{"height":800000}})", R"({"height":800000})", nullptr},
      {R"({"id":2,"error":null,"result":5})", "5", nullptr},
      {R"({"id":2})", "null", nullptr},
      {"   {\"id\":2,\"result\":1}\r\n", "1", nullptr},
      {"\u00a0\u2028{\"id\":2,\"result\":1}\u3000", "1", nullptr},  // Unicode white space
      {R"({"id":"2","result":1})", nullptr, nullptr},  // a string id never matches
      {R"({"id":2.0,"result":1})", nullptr, nullptr},
      {R"({"id":-2,"result":1})", nullptr, nullptr},
      {R"({"id":3,"result":1})", nullptr, nullptr},
      {R"({"jsonrpc":"2.0","method":"blockchain.headers.subscribe","params":[{"height":1}]})",
       nullptr, nullptr},
      {"not json", nullptr, nullptr},
      {R"([{"id":2,"result":1}])", nullptr, nullptr},
      {"", nullptr, nullptr},
      {R"({"id":2,"error":{"code":1,"message":"unsupported protocol version"}})", nullptr,
       "The Electrum server rejected the request — unsupported protocol version"},
      {R"({"id":2,"error":"boom","result":1})", nullptr,
       "The Electrum server rejected the request — \"boom\""},
      {R"({"id":2,"error":{"code":-5}})", nullptr,
       "The Electrum server rejected the request — {\"code\":-5}"},
      {R"({"id":2,"error":{"message":7}})", nullptr,
       "The Electrum server rejected the request — {\"message\":7}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const LineMeaning meaning = read_reply(c.line, 2);
    if (c.answer != nullptr) {
      ASSERT_TRUE(std::holds_alternative<Answer>(meaning));
      EXPECT_EQ(std::get<Answer>(meaning).result, json::parse(c.answer));
    } else if (c.rejection != nullptr) {
      ASSERT_TRUE(std::holds_alternative<Rejection>(meaning));
      EXPECT_EQ(std::get<Rejection>(meaning).text, c.rejection);
    } else {
      EXPECT_TRUE(std::holds_alternative<PassOver>(meaning));
    }
  }
}

TEST(ElectrumWire, HostileNestingIsPassedOverNotRecursedInto) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(std::holds_alternative<PassOver>(
      read_reply("{\"id\":2,\"error\":" + deep + "}", 2)));
  // Brackets inside strings are text, not nesting.
  const std::string text = "{\"id\":2,\"result\":\"" + std::string(5000, '[') + "\"}";
  EXPECT_TRUE(std::holds_alternative<Answer>(read_reply(text, 2)));
}

TEST(ElectrumWire, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xC3\x28", false},          // bad continuation
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// What a server relays of its node's answer to a broadcast: a refusal only with the node's
// reason in it; the server's own trouble, or the node knowing the transaction, is none.
TEST(ElectrumWire, ABroadcastIsRefusedOnlyInTheNodesWords) {
  const std::string server = std::string(kRejectedPrefix);
  const std::string relayed = server + "the transaction was rejected by network rules.\n\n";
  const struct {
    std::string error;
    bool refusal;
  } cases[] = {
      // Fulcrum and ElectrumX relaying the node's reject reasons.
      {relayed + "missing-inputs", true},
      {relayed + "Missing inputs\n[0100000001ab]", true},
      {relayed + "bad-txns-inputs-missingorspent (code 16)\n", true},
      {relayed + "txn-mempool-conflict (code 18)\n", true},
      {relayed + "mandatory-script-verify-flag-failed (Signature must be zero for failed CHECK(MULTI)SIG operation)",
       true},
      {relayed + "non-mandatory-script-verify-flag (Using OP_CODESEPARATOR in non-witness script) (code 64)", true},
      {relayed + "dust (code 64)", true},
      {relayed + "min relay fee not met, 100 < 226 (code 66)", true},
      {relayed + "insufficient fee", true},
      {relayed + "non-BIP68-final (code 64)", true},
      {relayed + "TX decode failed", true},
      {server + "bad-txns-in-belowout", true},
      // The node has it already: no refusal.
      {relayed + "txn-already-known", false},
      {relayed + "txn-already-in-mempool", false},
      {relayed + "transaction already in block chain", false},
      {relayed + "Transaction outputs already in utxo set", false},
      // The server's own trouble reaching its node.
      {relayed + "request timed out", false},
      {server + "internal error: bitcoind request timed out", false},
      {server + "daemon error: DaemonError({'code': -28, 'message': 'Loading block index...'})", false},
      {server + "server busy - request timed out", false},
      {server + "excessive resource usage", false},
      // A reason word inside another word is no reason.
      {server + "industrial-dustbin", false},
      {server + "unbad-txns-thing", false},
      // No error reply of the server at all.
      {"The Electrum server dropped the connection — end of stream.", false},
      {"missing-inputs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transaction_refusal(c.error), c.refusal) << c.error;
}

// A server's word that it holds no such transaction, as ElectrumX and Fulcrum word it; its own
// trouble, or no answer at all, is no such word.
TEST(ElectrumWire, OnlyTheServersOwnAnswerSaysATransactionIsNotThere) {
  const std::string server = std::string(kRejectedPrefix);
  const struct {
    std::string error;
    bool absent;
  } cases[] = {
      {server + "daemon error: DaemonError({'code': -5, 'message': 'No such mempool or blockchain transaction. Use "
                "gettransaction for wallet transactions.'})",
       true},
      {server + "No transaction matching the requested hash was found", true},
      {server + "transaction not found", true},
      {server + "daemon error: DaemonError({'code': -28, 'message': 'Loading block index...'})", false},
      {server + "server busy - request timed out", false},
      {"The Electrum server dropped the connection — end of stream.", false},
      {"No such mempool or blockchain transaction", false},
  };
  for (const auto& c : cases) EXPECT_EQ(says_no_such_transaction(c.error), c.absent) << c.error;
}
