/*
 * Checks get_balance and get_history against a scripted Electrum server, and unspent_row on single
 * rows without one. Each query opens its own connection, shakes hands as request 1 and then asks
 * about the script hash derived from the address. The tests settle how odd server data is treated:
 * unusable figures become zero, unusable rows are dropped, and a server error fails the whole
 * query.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "electrum/queries.hpp"
#include "fakes/fake_electrum.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "vesk/identity.hpp"

using namespace dozez::electrum;
using dozez::fakes::FakeElectrum;
using dozez::fakes::run_for;
using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Must be a valid address: it is the default for both queries, and the first test dereferences its
// script hash without checking.
const std::string kAddress = "bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2";

// Rows as Fulcrum sends them for a BCH address: a plain coin, a token coin, an unconfirmed one.
const char* kListUnspent = R"([
  {"height":800000,"tx_hash":"9f2b0c0e6f1bd2b5f3a7c6a2d4e8b1f0c3d5e7a9b2c4d6e8f0a1b3c5d7e9f1a3","tx_pos":0,"value":1000},
  {"height":800100,"token_data":{"amount":"0","category":"aa11","nft":{"capability":"mutable","commitment":"00"}},
   "tx_hash":"1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809","tx_pos":1,"value":1000},
  {"height":0,"tx_hash":"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0","tx_pos":2,"value":546}
])";

class ElectrumQueriesTest : public testing::Test {
 protected:
  // Runs the whole query, from connecting to the parsed result, with the fixture's limits. Calling
  // it again opens another connection.
  Result<ElectrumBalance> balance(const std::string& address = kAddress) {
    return run_for(rt, get_balance(server.address(), address, limits));
  }
  Result<std::vector<ElectrumHistoryEntry>> history(const std::string& address = kAddress) {
    return run_for(rt, get_history(server.address(), address, limits));
  }

  dozez::runtime::Runtime rt{2};
  FakeElectrum server;
  ElectrumLimits limits{.connect = 500ms, .line = 500ms, .write = 1s};
};

}  // namespace

TEST_F(ElectrumQueriesTest, BalanceUsesOneConnectionAndThreeIds) {
  server.answer("blockchain.scripthash.get_balance",
                json::parse(R"({"confirmed":1000,"unconfirmed":-200})"));
  server.answer("blockchain.scripthash.listunspent", json::parse(kListUnspent));
  // The 3 is the number of rows listed, token coin included, although unspent_row leaves that one
  // out. The unconfirmed figure is signed and may be negative.
  EXPECT_EQ(balance(), Result<ElectrumBalance>(ElectrumBalance{1000, -200, 3}));

  // Derived separately here, so the test shows that the server is sent the script hash and not the
  // address.
  const std::string hash = vesk::identity::address_scripthash(kAddress)->hex();
  const auto lines = server.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Parsed before comparing, so the order of the keys doesn't matter here. Ids 2 and 3 follow the
  // handshake's 1.
  EXPECT_EQ(json::parse(lines[1]),
            json({{"id", 2}, {"jsonrpc", "2.0"}, {"method", "blockchain.scripthash.get_balance"},
                  {"params", json::array({hash})}}));
  EXPECT_EQ(json::parse(lines[2]),
            json({{"id", 3}, {"jsonrpc", "2.0"}, {"method", "blockchain.scripthash.listunspent"},
                  {"params", json::array({hash})}}));
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(ElectrumQueriesTest, BalanceFiguresThatAreNotUsableIntegersCountAsZero) {
  struct Case {
    const char* balance;
    const char* unspent;
    // The two amounts, then the row count. Confirmed is unsigned, so -1 becomes 0 while
    // 18446744073709551615 just fits; unconfirmed is signed, so -1 stays while
    // 9223372036854775808, one past the 64-bit maximum, becomes 0. Rows are counted whatever they
    // hold, [1,2] giving 2, and a listing that isn't an array counts as 0.
    ElectrumBalance expected;
  } cases[] = {
      {R"({"confirmed":5,"unconfirmed":1.5})", "[]", {5, 0, 0}},
      {R"({"confirmed":-1,"unconfirmed":-1})", "[{}]", {0, -1, 1}},
      {R"({"confirmed":18446744073709551615,"unconfirmed":9223372036854775808})", "{}",
       {std::numeric_limits<std::uint64_t>::max(), 0, 0}},
      {R"({"confirmed":"5","unconfirmed":null})", "null", {0, 0, 0}},
      {R"([1000,-200])", "[1,2]", {0, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balance);
    // Replaces the answers of the previous round, so one server serves each case in turn.
    server.answer("blockchain.scripthash.get_balance", json::parse(c.balance));
    server.answer("blockchain.scripthash.listunspent", json::parse(c.unspent));
    EXPECT_EQ(balance(), Result<ElectrumBalance>(c.expected));
  }
}

TEST_F(ElectrumQueriesTest, AFailingSecondRequestFailsTheBalance) {
  // This first request succeeds, yet its figure isn't returned on its own: a balance without its
  // coin count is no result.
  server.answer("blockchain.scripthash.get_balance", json::parse(R"({"confirmed":1,"unconfirmed":0})"));
  server.script("blockchain.scripthash.listunspent", [](const json& request) {
    return std::vector<FakeElectrum::Step>{FakeElectrum::line(FakeElectrum::error_reply(
        request, json::parse(R"({"code":-32600,"message":"history too large"})")))};
  });
  EXPECT_EQ(balance().error(), "The Electrum server rejected the request — history too large");
}

TEST_F(ElectrumQueriesTest, InvalidAddressIsRefusedBeforeAnyConnection) {
  for (const std::string& address : {std::string("bitcoincash:qqqq"), std::string("not an address"),
                                     std::string("")}) {
    // The address has to be turned into a script hash before there is anything to ask, so a bad
    // one, the empty string included, fails without touching the network.
    EXPECT_EQ(balance(address).error(), kInvalidAddress);
    EXPECT_EQ(history(address).error(), kInvalidAddress);
  }
  // Counts connections over the whole loop, for both queries.
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(ElectrumQueriesTest, HistoryKeepsTheServersOrderAndFigures) {
  server.answer("blockchain.scripthash.get_history", json::parse(R"([
    {"height":800000,"tx_hash":"9f2b0c0e6f1bd2b5f3a7c6a2d4e8b1f0c3d5e7a9b2c4d6e8f0a1b3c5d7e9f1a3"},
    {"fee":226,"height":0,"tx_hash":"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"},
    {"fee":300,"height":-1,"tx_hash":"1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809"},
    {"height":5},
    {"height":6,"tx_hash":7},
    {"height":"7","tx_hash":"dd"},
    "stray"
  ])"));
  // Heights 0 and -1, which mark unconfirmed transactions, pass through unchanged, and the fee is
  // ignored. A row without a string tx_hash is dropped, as is one that isn't an object, but a
  // height of the wrong type only becomes 0, so "dd" stays.
  const std::vector<ElectrumHistoryEntry> expected{
      {"9f2b0c0e6f1bd2b5f3a7c6a2d4e8b1f0c3d5e7a9b2c4d6e8f0a1b3c5d7e9f1a3", 800000},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0", 0},
      {"1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809", -1},
      {"dd", 0},
  };
  EXPECT_EQ(history(), Result<std::vector<ElectrumHistoryEntry>>(expected));

  // A reply of the wrong shape gives an empty history, not an error.
  server.answer("blockchain.scripthash.get_history", json::parse(R"({"unexpected":true})"));
  EXPECT_EQ(history(), Result<std::vector<ElectrumHistoryEntry>>(std::vector<ElectrumHistoryEntry>{}));
}

TEST(ElectrumUnspentRow, TokenRowsAndUnusableRowsAreLeftOut) {
  struct Case {
    const char* row;
    // Empty where the row must be left out. The mere presence of token_data or tokenData is enough
    // for that, even when it is null. A missing, negative or wrongly typed field also drops the
    // row, whereas height isn't needed. The position is held in 32 bits: 4294967301 is 2^32 + 5
    // and comes back as 5.
    std::optional<ElectrumUnspent> expected;
  } cases[] = {
      {R"({"height":1,"tx_hash":"aa","tx_pos":3,"value":1000})", ElectrumUnspent{"aa", 1000, 3}},
      {R"({"tx_hash":"aa","tx_pos":4294967301,"value":0})", ElectrumUnspent{"aa", 0, 5}},
      {R"({"token_data":null,"tx_hash":"aa","tx_pos":0,"value":1000})", std::nullopt},
      {R"({"tokenData":{"category":"bb"},"tx_hash":"aa","tx_pos":0,"value":1000})", std::nullopt},
      {R"({"tx_hash":"aa","tx_pos":-1,"value":1000})", std::nullopt},
      {R"({"tx_hash":"aa","tx_pos":0,"value":-5})", std::nullopt},
      {R"({"tx_hash":"aa","tx_pos":0,"value":1.5})", std::nullopt},
      {R"({"tx_hash":"aa","tx_pos":"0","value":1})", std::nullopt},
      {R"({"tx_pos":0,"value":1})", std::nullopt},
      {R"({"tx_hash":null,"tx_pos":0,"value":1})", std::nullopt},
      {R"({"tx_hash":"aa","value":1})", std::nullopt},
      {R"(["aa",0,1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(unspent_row(json::parse(c.row)), c.expected);
  }
  // The chain back end's coin listing: every row through the rule, order kept.
  std::vector<ElectrumUnspent> coins;
  for (const json& row : json::parse(kListUnspent)) {
    // Of the three rows the token coin in the middle drops out, leaving positions 0 and 2; the
    // unconfirmed coin with height 0 is kept.
    if (auto coin = unspent_row(row)) coins.push_back(*coin);
  }
  // Has to be an ASSERT, as the lines below index into the list.
  ASSERT_EQ(coins.size(), 2u);
  EXPECT_EQ(coins[0].value, 1000u);
  EXPECT_EQ(coins[1].tx_pos, 2u);
}
