/*
 * Drives the local-node chain backend against a fake node that replies to RPC calls with scripted
 * answers and records them. A test sets the answers it cares about, runs a backend coroutine to
 * completion through the fixture, then checks the returned value and often the recorded calls:
 * their order, parameters and wallet. Answers stay in force until replaced, and recorded calls
 * pile up for the whole test, so expected counts are running totals. The backend also remembers
 * between calls whether its watch wallet has been set up, which makes the order of listings within
 * one test matter.
 */
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/backend.hpp"
#include "chain/backend_forms.hpp"
#include "fakes/fake_node.hpp"
#include "vesk/hex.hpp"
#include "vesk/tx.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/node_wallet.hpp"
#include "support/temp_dir.hpp"

namespace dozez::chain {
namespace {

using namespace std::chrono_literals;
using fakes::FakeNode;
using fakes::NodeAnswer;
using fakes::NodeCall;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;

const std::string kAddress = "bitcoincash:qzx5hd3q2lpmwvfkmxvglqr0xlvqmqgsvvdrh0ct3z";
const std::string kOther = "bitcoincash:qqrmhw6yq6ttrcqc7hj0wnkv2w7vsz3f7gn5zuyr02";
// Sixty-four hex digits, the length of a real txid. Some tests parse kTx1 into an outpoint, so the
// filler has to be a valid hex digit.
const std::string kTx1 = std::string(64, '1');
const std::string kTx2 = std::string(64, '2');
const std::string kTx3 = std::string(64, '3');

// Mimics one listunspent entry. The amount is a JSON number in whole coins while the backend
// reports integer units, 100,000,000 to the coin, so 0.0015 here is expected back as 150000.
Json row(const std::string& txid, int vout, double amount) {
  return Json{{"txid", txid}, {"vout", vout}, {"amount", amount}, {"confirmations", 0}};
}

class NodeBackendTest : public ::testing::Test {
 protected:
  // Declaration order matters: the initializer of backend calls make_backend, which writes into
  // dir and needs the port of node, so both must be constructed first.
  testing::TempDir dir;
  // The same user and password are written into the config file by make_backend; change them
  // together.
  FakeNode node{"alice", "s3cret"};
  runtime::Runtime rt{2};
  std::shared_ptr<ChainBackend> backend = make_backend(node.port());

  // Defaults describe a node on which wallet setup succeeds, the address is watched but not owned,
  // and both the wallet and the mempool are empty. A test overrides just the methods it is about.
  NodeBackendTest() {
    testing::answers_wallet_made(node);
    node.answer("getaddressinfo", NodeAnswer::result(Json{{"ismine", false}, {"iswatchonly", true}}));
    node.answer("importaddress", NodeAnswer::result(nullptr));
    node.answer("listunspent", NodeAnswer::result(Json::array()));
    node.answer("getrawmempool", NodeAnswer::result(Json::array()));
  }

  // Goes through a real bitcoin.conf and node_config, so reading port and credentials from the
  // file is exercised by each test. It can be called again with another port to point a test at a
  // different node.
  std::shared_ptr<ChainBackend> make_backend(unsigned short port) {
    const auto path = dir / "bitcoin.conf";
    testing::write_text(path, "rpcport=" + std::to_string(port) + "\nrpcuser=alice\nrpcpassword=s3cret\n");
    http_client::ClientOptions options = node_client_options();
    // Short limits keep a test from hanging when the node does not answer.
    options.timeouts.connect = 1s;
    options.timeouts.total = 2s;
    auto config = node_config(path.string(), options);
    // Thrown rather than asserted: the fatal gtest assertions need a function returning void, and
    // this one also runs while the fixture is being built.
    if (!config) throw std::runtime_error(config.error());
    return make_local_node(std::move(*config));
  }

  // Gives access to the settings inside the current backend, for tests that call the watch-wallet
  // functions directly. std::get throws if the backend is not a LocalNode. Fetch it anew after
  // assigning backend instead of keeping the reference.
  NodeConfig& config() { return std::get<LocalNode>(backend->form()).config; }

  // Blocks the test thread until the coroutine has finished, so the lines after it see its result
  // and the calls it made. The awaitable can only be moved, hence the std::move.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // The plain form has no way to report an error: a failed setup looks like an empty list.
  // list_checked keeps the error, so tests use it wherever empty and failed must be told apart.
  std::vector<Utxo> list() { return run(list_coins(*backend, kAddress)); }
  CoinList list_checked() { return run(list_coins_checked(*backend, kAddress)); }

  // Filters the record by method and keeps the order of arrival, so index 0 is the first such call
  // of the whole test, not of the latest listing.
  std::vector<NodeCall> calls_of(const std::string& method) {
    std::vector<NodeCall> out;
    for (auto& call : node.calls()) {
      if (call.method == method) out.push_back(call);
    }
    return out;
  }
};

TEST_F(NodeBackendTest, FirstListingSetsUpTheWatchWalletOnce) {
  // The second amount uses all eight decimals, so a loss of precision in the conversion would
  // show: 1.23456789 must become exactly 123456789.
  node.answer("listunspent",
              NodeAnswer::result(Json::array({row(kTx1, 0, 0.0015), row(kTx2, 3, 1.23456789)})));

  EXPECT_THAT(list(), ElementsAre(Utxo{kTx1, 0, 150000}, Utxo{kTx2, 3, 123456789}));
  // The order is part of the contract: the wallet has to exist and be loaded before an address can
  // be looked up or imported in it, and the import has to come before the listing.
  EXPECT_THAT(node.methods(),
              ElementsAre("createwallet", "loadwallet", "getaddressinfo", "importaddress", "listunspent"));
  const auto calls = node.calls();
  // Creating and loading are sent to the node itself, with no wallet named, because the wallet may
  // not be there yet. The three calls after them name the watch wallet.
  EXPECT_FALSE(calls[0].wallet);
  // The true asks for a wallet without private keys, which can watch addresses but never sign.
  EXPECT_EQ(calls[0].params, Json::parse(R"(["vesks-watch",true])"));
  EXPECT_FALSE(calls[1].wallet);
  EXPECT_EQ(calls[1].params, Json::parse(R"(["vesks-watch"])"));
  EXPECT_EQ(calls[2].wallet, "vesks-watch");
  EXPECT_EQ(calls[2].params, Json::array({kAddress}));
  EXPECT_EQ(calls[3].wallet, "vesks-watch");
  // The final false turns off the rescan, so the import does not search old blocks for the
  // address.
  EXPECT_EQ(calls[3].params, Json::array({kAddress, "vesk \u00b7 operating", false}));
  EXPECT_EQ(calls[4].wallet, "vesks-watch");
  // A minimum of 0 confirmations makes the wallet include unconfirmed coins.
  EXPECT_EQ(calls[4].params, Json::parse(R"([0,9999999,[")" + kAddress + R"("]])"));

  // Later listings only import and list: the wallet watches the address already.
  EXPECT_EQ(run(balance(*backend, kAddress)), 150000u + 123456789u);
  // The record still holds the five calls of the first listing; the balance adds just the last
  // two.
  EXPECT_THAT(node.methods(), ElementsAre("createwallet", "loadwallet", "getaddressinfo", "importaddress",
                                          "listunspent", "importaddress", "listunspent"));
}

TEST_F(NodeBackendTest, WalletThatExistsAndIsLoadedAlready) {
  // A refused createwallet does not end the setup: loadwallet is still sent and the listing
  // succeeds. The second listing repeats neither call, so both counts stay at 1.
  node.answer("createwallet", NodeAnswer::error(-4, "Wallet vesks-watch already exists."));
  node.answer("listunspent", NodeAnswer::result(Json::array({row(kTx1, 1, 0.001)})));
  EXPECT_THAT(list(), ElementsAre(Utxo{kTx1, 1, 100000}));
  EXPECT_THAT(list(), ElementsAre(Utxo{kTx1, 1, 100000}));
  EXPECT_EQ(calls_of("createwallet").size(), 1u);
  EXPECT_EQ(calls_of("loadwallet").size(), 1u);
}

TEST_F(NodeBackendTest, ImportAnsweringAlreadyCountsAsDone) {
  node.answer("listunspent", NodeAnswer::result(Json::array({row(kTx1, 0, 0.01)})));
  // The messages share nothing but the word "already", in different positions and letter cases, so
  // the match has to ignore case and cannot rely on the full wording. The error code is the same
  // for all three.
  for (const std::string message : {"The wallet already contains the private key for this address or script",
                                    "Address ALREADY imported", "alreadY"}) {
    node.answer("importaddress", NodeAnswer::error(-4, message));
    auto coins = list_checked();
    ASSERT_TRUE(coins) << message << ": " << coins.error();
    EXPECT_THAT(*coins, ElementsAre(Utxo{kTx1, 0, 1000000})) << message;
  }
}

// A node that is still starting refuses the wallet calls; the flag must stay down so that the
// next listing tries again instead of listing an unloaded wallet for ever.
TEST_F(NodeBackendTest, SetupThatFailedIsTriedAgain) {
  // All three setup calls fail here, yet the reported error names importaddress alone: failures of
  // the first two steps do not surface by themselves, and the import decides whether the setup
  // worked.
  node.answer("createwallet", NodeAnswer::error(-28, "Loading block index..."));
  node.answer("loadwallet", NodeAnswer::error(-28, "Loading block index..."));
  node.answer("importaddress", NodeAnswer::error(-28, "Loading block index..."));

  ::testing::internal::CaptureStderr();
  auto first = list_checked();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), R"(watch-wallet setup failed: importaddress: {"code":-28,"message":"Loading block index..."})");
  // The checked form also logs the failure to stderr, as one line with the program prefix, besides
  // returning it.
  EXPECT_EQ(err, "dozez: " + first.error() + "\n");

  node.answer("createwallet", NodeAnswer::error(-4, "Wallet vesks-watch already exists."));
  node.answer("loadwallet", NodeAnswer::result(Json{{"name", "vesks-watch"}, {"warning", ""}}));
  node.answer("importaddress", NodeAnswer::result(nullptr));
  node.answer("listunspent", NodeAnswer::result(Json::array({row(kTx1, 0, 0.01)})));
  EXPECT_THAT(list(), ElementsAre(Utxo{kTx1, 0, 1000000}));
  // One call from the failed attempt and one from the retry.
  EXPECT_EQ(calls_of("createwallet").size(), 2u);
  EXPECT_EQ(calls_of("loadwallet").size(), 2u);

  // Loaded now: no more setup calls.
  EXPECT_THAT(list(), ElementsAre(Utxo{kTx1, 0, 1000000}));
  EXPECT_EQ(calls_of("createwallet").size(), 2u);
}

// After a node restart the wallet is no longer loaded; the next listing loads it again.
TEST_F(NodeBackendTest, WalletUnloadedByARestartIsLoadedAgain) {
  node.answer("listunspent", NodeAnswer::result(Json::array({row(kTx1, 0, 0.01)})));
  ASSERT_THAT(list(), ElementsAre(Utxo{kTx1, 0, 1000000}));

  // The import finds the wallet unloaded, loads it again and asks once more; a node that still
  // says so fails the listing.
  const auto not_loaded = NodeAnswer::error(-18, "Requested wallet does not exist or is not loaded");
  // Stays in force for every import until replaced, so the repeated import inside the same listing
  // fails as well.
  node.answer("importaddress", not_loaded);
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(list(), IsEmpty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              StartsWith("dozez: watch-wallet setup failed: importaddress: {\"code\":-18,"));
  // The first listing made one createwallet and one importaddress. The second adds a failed
  // import, a new setup and a second failed import, giving 2 and 3.
  EXPECT_EQ(calls_of("createwallet").size(), 2u);
  EXPECT_EQ(calls_of("importaddress").size(), 3u);

  node.answer("importaddress", NodeAnswer::result(nullptr));
  EXPECT_THAT(list(), ElementsAre(Utxo{kTx1, 0, 1000000}));
  // The import would now succeed at once, so a third createwallet shows that the failed listing
  // left the wallet marked as not loaded.
  EXPECT_EQ(calls_of("createwallet").size(), 3u);

  // The listing itself may be the first to notice.
  node.answer("listunspent", not_loaded);
  // The import still succeeds here and the listing call is the one to fail. This listing returns
  // the error without a retry, but the wallet is marked as not loaded, so the next listing runs
  // the setup again and createwallet reaches 4.
  auto failed = list_checked();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("listunspent: {\"code\":-18,"));
  node.answer("listunspent", NodeAnswer::result(Json::array({row(kTx1, 0, 0.01)})));
  EXPECT_THAT(list(), ElementsAre(Utxo{kTx1, 0, 1000000}));
  EXPECT_EQ(calls_of("createwallet").size(), 4u);
}

TEST_F(NodeBackendTest, MempoolSearchWhenTheWalletListsNothing) {
  // Token rows are no coins, so the wallet lists nothing and the mempool is searched.
  node.answer("listunspent", NodeAnswer::result(Json::array({Json{
                                 {"txid", kTx3}, {"vout", 0}, {"amount", 0.00001}, {"tokenData", Json::object()}}})));
  // The 17 is no txid and has to be skipped without ending the search.
  node.answer("getrawmempool", NodeAnswer::result(Json::array({kTx1, 17, kTx2, kTx3})));
  // Outputs 0 and 4 pay the address directly, and output 1 names it only in its "addresses" list.
  // The others must drop out: 2 carries token data, 3 pays someone else, -1 is no valid index, the
  // value of 6 is a string, 7 has no script, and the address in 8 is one character too long, which
  // a prefix match would let through.
  const Json tx1 = Json::parse(R"({"txid":")" + kTx1 + R"(","vout":[
      {"n":0,"value":0.001,"scriptPubKey":{"address":")" + kAddress + R"("}},
      {"n":1,"value":0.002,"scriptPubKey":{"address":")" + kOther + R"(","addresses":[")" + kOther + R"(",")" + kAddress + R"("]}},
      {"n":2,"value":0.003,"scriptPubKey":{"address":")" + kAddress + R"("},"tokenData":{"category":"ab"}},
      {"n":3,"value":0.5,"scriptPubKey":{"address":")" + kOther + R"("}},
      {"n":4,"value":0.004,"scriptPubKey":{"address":")" + kAddress + R"("}},
      {"n":-1,"value":0.005,"scriptPubKey":{"address":")" + kAddress + R"("}},
      {"n":6,"value":"0.006","scriptPubKey":{"address":")" + kAddress + R"("}},
      {"n":7,"value":0.007},
      {"n":8,"value":0.008,"scriptPubKey":{"address":")" + kAddress + R"(0"}}]})");
  const Json tx3 = Json{{"txid", kTx3}};
  // Returning nullopt leaves a call to the fixed answers set above, so listunspent and
  // getrawmempool keep working. The lambda refers to tx1 and tx3 by reference, so they must stay
  // alive for as long as the node is being asked.
  node.answer_with([&](const NodeCall& call) -> std::optional<NodeAnswer> {
    if (call.method == "getrawtransaction") {
      const std::string txid = call.params.at(0).get<std::string>();
      if (txid == kTx1) return NodeAnswer::result(tx1);
      if (txid == kTx3) return NodeAnswer::result(tx3);  // no outputs listed
      return NodeAnswer::error(-5, "No such mempool or blockchain transaction");  // left the mempool
    }
    if (call.method == "gettxout") {
      if (call.params.at(1) == 4) return NodeAnswer::result(nullptr);  // spent by another mempool transaction
      // Any non-null reply means unspent. The value of 0.0 is deliberately wrong for these
      // outputs: the expected amounts can come only from the transaction itself.
      return NodeAnswer::result(Json{{"value", 0.0}});
    }
    return std::nullopt;
  });

  auto coins = list_checked();
  ASSERT_TRUE(coins) << coins.error();
  // 0.001 and 0.002 coins become 100000 and 200000. Output 4 matched the address but is left out
  // because gettxout answered null for it.
  EXPECT_THAT(*coins, ElementsAre(Utxo{kTx1, 0, 100000}, Utxo{kTx1, 1, 200000}));
  const auto lookups = calls_of("getrawtransaction");
  // Three lookups for four mempool entries: the number is skipped, while the missing kTx2 is
  // looked up, ignored and followed by kTx3.
  ASSERT_EQ(lookups.size(), 3u);
  EXPECT_EQ(lookups[0].params, Json::array({kTx1, true}));
  EXPECT_FALSE(lookups[0].wallet);
  const auto outs = calls_of("gettxout");
  // Only outputs 0, 1 and 4 get this far, so an output that does not qualify costs no extra call.
  // The true makes the node count spends in the mempool too.
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].params, Json::array({kTx1, 0, true}));
  EXPECT_EQ(outs[2].params, Json::array({kTx1, 4, true}));
}

TEST_F(NodeBackendTest, EmptyIsNotAFailure) {
  // Wallet and mempool both answer with an empty list, which is a valid result: no coins, and a
  // balance of 0 instead of an error.
  auto coins = list_checked();
  ASSERT_TRUE(coins) << coins.error();
  EXPECT_THAT(*coins, IsEmpty());
  auto sum = run(balance_checked(*backend, kAddress));
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 0u);
}

TEST_F(NodeBackendTest, FailedListingIsToldApartFromAnEmptyOne) {
  // A garbled listing: the plain form still searches the mempool, the checked one refuses.
  node.answer("listunspent", NodeAnswer::raw(200, "<html>busy</html>"));
  node.answer("getrawmempool", NodeAnswer::result(Json::array({kTx1})));
  node.answer("getrawtransaction", NodeAnswer::result(Json::parse(
      R"({"vout":[{"n":0,"value":0.001,"scriptPubKey":{"address":")" + kAddress + R"("}}]})")));
  // Even an empty object counts as unspent, since just null means spent.
  node.answer("gettxout", NodeAnswer::result(Json::object()));
  EXPECT_THAT(list(), ElementsAre(Utxo{kTx1, 0, 100000}));
  // The same answers that gave the plain form a coin make the checked form fail: a coin found in
  // the mempool does not make up for a wallet listing that could not be read.
  auto checked = list_checked();
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), StartsWith("bad RPC response: "));
  auto sum = run(balance_checked(*backend, kAddress));
  ASSERT_FALSE(sum);
  EXPECT_EQ(run(balance(*backend, kAddress)), 100000u);

  // Valid JSON of the wrong type gets an error of its own, apart from a body that does not parse.
  node.answer("listunspent", NodeAnswer::result(Json{{"unexpected", true}}));
  checked = list_checked();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "listunspent returned no list");

  // The mempool search losing the node half way is a failure too; a vanished transaction is not.
  node.answer("listunspent", NodeAnswer::result(Json::array()));
  node.answer("getrawtransaction", NodeAnswer::raw(502, ""));
  checked = list_checked();
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), StartsWith("bad RPC response: "));
  // Nor is a node that stops or starts under the search: its words are no answer about the
  // transaction.
  for (const auto& [code, message] : {std::pair{-9, "Shutting down"}, std::pair{-28, "Loading block index..."}}) {
    node.answer("getrawtransaction", NodeAnswer::error(code, message));
    checked = list_checked();
    ASSERT_FALSE(checked) << message;
    EXPECT_THAT(checked.error(), HasSubstr(message));
  }
  // getrawtransaction still answers with -28, but the mempool list is requested first, so its
  // error is the one returned.
  node.answer("getrawmempool", NodeAnswer::error(-1, "internal"));
  checked = list_checked();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), R"(getrawmempool: {"code":-1,"message":"internal"})");
}

TEST_F(NodeBackendTest, UnreachableNode) {
  unsigned short closed = 0;
  {
    // Takes a port from a live fake node and then destroys it, leaving a port number on which that
    // node no longer listens.
    FakeNode gone;
    closed = gone.port();
  }
  backend = make_backend(closed);
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(list(), IsEmpty());
  auto checked = list_checked();
  const auto sum = run(balance(*backend, kAddress));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), StartsWith("watch-wallet setup failed: node unreachable: "));
  EXPECT_THAT(err, HasSubstr("dozez: watch-wallet setup failed: node unreachable: "));
  EXPECT_EQ(sum, 0u);
  // Sync status has no error form either; with no connection both figures are zero.
  EXPECT_EQ(run(sync_status(*backend)), (SyncStatus{0.0, 0}));
  auto sent = run(broadcast(*backend, vesk::Bytes{1, 2}));
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), StartsWith("node unreachable: "));
  // An empty optional would mean the transaction is acceptable, so an unreachable node has to come
  // back as a reason text.
  auto tested = run(test_accept(*backend, vesk::Bytes{1, 2}));
  ASSERT_TRUE(tested);
  EXPECT_THAT(*tested, StartsWith("node unreachable: "));
}

TEST_F(NodeBackendTest, ConcurrentFirstListingsCreateTheWalletOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  node.answer("listunspent", NodeAnswer::result(Json::array({row(kTx1, 0, 0.01)})));
  // The closure is a named variable because the coroutine reaches this through it; a temporary
  // lambda could be gone before the coroutine finished.
  auto both = [this]() -> boost::asio::awaitable<void> {
    // The && runs both listings side by side and resumes when both are done, so the second can
    // start while the first is still setting up the wallet.
    auto [a, b] = co_await (list_coins(*backend, kAddress) && list_coins(*backend, kOther));
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 1u);
  };
  run(both());
  // The wallet setup is shared between the two listings, but each address still needs an import of
  // its own.
  EXPECT_EQ(calls_of("createwallet").size(), 1u);
  EXPECT_EQ(calls_of("loadwallet").size(), 1u);
  EXPECT_EQ(calls_of("importaddress").size(), 2u);
}

TEST_F(NodeBackendTest, SetupWatchWalletImportsWithTheGivenLabel) {
  // A filled optional carries the error. The refused import does not undo the wallet setup, so the
  // second call skips createwallet and loadwallet and goes straight to the address.
  node.answer("importaddress", NodeAnswer::error(-5, "Invalid address"));
  EXPECT_THAT(run(setup_watch_wallet_checked(config(), kOther, "vesk \u00b7 covenant")),
              Optional(HasSubstr("Invalid address")));
  EXPECT_THAT(run(setup_watch_wallet_checked(config(), kAddress, "vesk \u00b7 operating")),
              Optional(HasSubstr("Invalid address")));
  EXPECT_THAT(node.methods(), ElementsAre("createwallet", "loadwallet", "getaddressinfo", "importaddress",
                                          "getaddressinfo", "importaddress"));
  const auto imports = calls_of("importaddress");
  EXPECT_EQ(imports[0].params, Json::array({kOther, "vesk \u00b7 covenant", false}));
  EXPECT_EQ(imports[0].wallet, "vesks-watch");
}

TEST_F(NodeBackendTest, WatchLabel) {
  EXPECT_EQ(watch_label(config(), "operating"), "vesk \u00b7 operating");
  *config().watch->label_prefix.lock() = "mine";
  EXPECT_EQ(watch_label(config(), "covenant"), "mine \u00b7 covenant");
  // An exception that unwinds through a held lock discards the value: "mine" is gone afterwards
  // and the prefix is back at its default "vesk".
  try {
    auto guard = config().watch->label_prefix.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(watch_label(config(), "covenant"), "vesk \u00b7 covenant");
}

TEST_F(NodeBackendTest, TestAccept) {
  struct Case {
    NodeAnswer answer;
    // Empty means the node would accept the transaction.
    std::optional<std::string> reason;
  };
  // Only a boolean true under "allowed" counts as acceptance; a missing field or the string "true"
  // is a rejection. A reject-reason that is absent or not a string, such as 7, falls back to the
  // general text, and a reply without a first entry is reported as no result.
  const std::vector<Case> cases{
      {NodeAnswer::result(Json::parse(R"([{"txid":"ab","allowed":true}])")), std::nullopt},
      {NodeAnswer::result(Json::parse(R"([{"allowed":false,"reject-reason":"66: min relay fee not met"}])")),
       "66: min relay fee not met"},
      {NodeAnswer::result(Json::parse(R"([{"allowed":false}])")), "rejected (no reason given)"},
      {NodeAnswer::result(Json::parse(R"([{"txid":"ab"}])")), "rejected (no reason given)"},
      {NodeAnswer::result(Json::parse(R"([{"allowed":"true","reject-reason":7}])")), "rejected (no reason given)"},
      {NodeAnswer::result(Json::array()), "testmempoolaccept returned no result"},
      {NodeAnswer::result(Json::object()), "testmempoolaccept returned no result"},
      {NodeAnswer::error(-22, "TX decode failed"), R"(testmempoolaccept: {"code":-22,"message":"TX decode failed"})"},
  };
  for (const auto& c : cases) {
    node.answer("testmempoolaccept", c.answer);
    EXPECT_EQ(run(test_accept(*backend, vesk::Bytes{0x02, 0xab})), c.reason);
  }
  // The two bytes are sent as the hex string "02ab" inside an inner array, because the method
  // takes a list of transactions.
  EXPECT_EQ(calls_of("testmempoolaccept").at(0).params, Json::parse(R"([["02ab"]])"));
}

// The node's txid must be the transaction's own; only an error reply of the node's is its refusal
// (not its word that a block holds it already), and a reply naming another transaction, or none,
// is no answer at all.
TEST_F(NodeBackendTest, Broadcast) {
  // The smallest useful transaction, one input and one output. It has to be well formed, because
  // the txid in the reply is compared with the one computed from these bytes.
  vesk::tx::Transaction model;
  model.inputs.push_back({*vesk::tx::outpoint_from_hex(kTx1, 0), {0x51}, vesk::tx::kDefaultSequence});
  model.outputs.push_back({1000, std::nullopt, vesk::Bytes{0x51}});
  const vesk::Bytes raw = vesk::tx::serialize(model);
  const std::string txid = vesk::tx::txid(model).hex();
  std::string capitals = txid;
  // Hex has no fixed letter case, so a reply in capitals must still match. The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  for (char& ch : capitals) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    NodeAnswer answer;
    std::optional<std::string> error;  // none: sent
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"its txid", NodeAnswer::result(txid), std::nullopt},
      {"its txid in capitals", NodeAnswer::result(capitals), std::nullopt},
      {"another txid", NodeAnswer::result(kTx2), "the broadcast was answered with another transaction's id"},
      {"no txid", NodeAnswer::result(nullptr), "sendrawtransaction returned no txid"},
      {"an error reply", NodeAnswer::error(-26, "bad-txns-inputs-missingorspent"),
       R"(sendrawtransaction: {"code":-26,"message":"bad-txns-inputs-missingorspent"})", true},
      {"the node has it in a block", NodeAnswer::error(-27, "Transaction already in block chain"),
       R"(sendrawtransaction: {"code":-27,)", false},
      {"a dropped connection", NodeAnswer::dropped(), "node unreachable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.answer("sendrawtransaction", c.answer);
    const auto sent = run(broadcast(*backend, raw));
    if (!c.error) {
      ASSERT_TRUE(sent) << sent.error();
      // Also holds for the reply in capitals: the caller gets the lowercase txid, not the node's
      // spelling.
      EXPECT_EQ(*sent, txid);
      continue;
    }
    ASSERT_FALSE(sent);
    // Compared as a prefix, since some cases give only the start of the message.
    EXPECT_THAT(sent.error(), StartsWith(*c.error));
    // Refusal is judged from the error text alone, so the wording that broadcast produces and the
    // check in broadcast_refused have to change together: code -26 is a refusal, -27 and a lost
    // connection are not.
    EXPECT_EQ(broadcast_refused(*backend, sent.error()), c.refused);
  }
  EXPECT_EQ(calls_of("sendrawtransaction").at(0).params, Json::array({vesk::hex::encode(raw)}));
}

// A lost broadcast answer is looked up in the mempool, then in the watch wallet (which, without
// a transaction index, is where a confirmed transaction of a Vesk is found); only the node's -5
// answers mean "unknown", anything else is a lookup that failed.
TEST_F(NodeBackendTest, TransactionKnownAsksTheMempoolThenTheWatchWallet) {
  vesk::tx::Transaction model;
  model.inputs.push_back({*vesk::tx::outpoint_from_hex(kTx1, 0), {0x51}, vesk::tx::kDefaultSequence});
  model.outputs.push_back({1000, std::nullopt, vesk::Bytes{0x51}});
  const vesk::Bytes raw = vesk::tx::serialize(model);
  const std::string txid = vesk::tx::txid(model).hex();
  const NodeAnswer not_in_mempool = NodeAnswer::error(-5, "Transaction not in mempool");
  const NodeAnswer not_in_wallet = NodeAnswer::error(-5, "Invalid or non-wallet transaction id");
  struct Case {
    const char* name;
    NodeAnswer mempool;
    std::optional<NodeAnswer> wallet;  // none: never asked
    std::optional<bool> known;         // none: the lookup fails
  };
  // A wallet entry proves the transaction known only with a positive number of confirmations: 2 is
  // in a block, while 0 (out of the mempool and unconfirmed) and -3 (conflicting with a block)
  // both give false. Errors other than -5 give no verdict, because treating them as false would
  // declare a transaction unknown on no evidence.
  const std::vector<Case> cases = {
      {"in the mempool", NodeAnswer::result(Json{{"size", 120}}), std::nullopt, true},
      {"in a block", not_in_mempool, NodeAnswer::result(Json{{"txid", txid}, {"confirmations", 2}}), true},
      {"dropped from the mempool", not_in_mempool, NodeAnswer::result(Json{{"txid", txid}, {"confirmations", 0}}), false},
      {"conflicted", not_in_mempool, NodeAnswer::result(Json{{"txid", txid}, {"confirmations", -3}}), false},
      {"never seen", not_in_mempool, not_in_wallet, false},
      {"wallet not loaded", not_in_mempool, NodeAnswer::error(-18, "Requested wallet does not exist or is not loaded"),
       std::nullopt},
      {"node warming up", NodeAnswer::error(-28, "Loading block index..."), std::nullopt, std::nullopt},
      {"connection dropped", NodeAnswer::dropped(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.answer("getmempoolentry", c.mempool);
    // Where the wallet should not be asked, an error answer stands ready and the call count below
    // shows whether it was asked after all.
    node.answer("gettransaction", c.wallet.value_or(NodeAnswer::error(-32601, "Method not found", 404)));
    // Taken before the lookup because the record keeps the calls of the earlier cases.
    const std::size_t asked_wallet = calls_of("gettransaction").size();
    const auto known = run(transaction_known(*backend, *runtime::steady_clock(), raw));
    if (c.known) {
      ASSERT_TRUE(known) << known.error();
      EXPECT_EQ(*known, *c.known);
    } else {
      EXPECT_FALSE(known);
    }
    EXPECT_EQ(calls_of("gettransaction").size(), asked_wallet + (c.wallet ? 1 : 0));
  }
  EXPECT_EQ(calls_of("getmempoolentry").at(0).params, Json::array({txid}));
  // The first wallet call comes from the "in a block" case; the case before it ended at the
  // mempool.
  const auto wallet_call = calls_of("gettransaction").at(0);
  EXPECT_EQ(wallet_call.wallet, std::optional<std::string>("vesks-watch"));
  // The true includes watch-only entries, and this wallet holds nothing else.
  EXPECT_EQ(wallet_call.params, Json::array({txid, true}));
  // The txid is computed from the bytes, so input that does not decode is a failed lookup and not
  // an answer of "unknown".
  EXPECT_FALSE(run(transaction_known(*backend, *runtime::steady_clock(), vesk::Bytes{0xde, 0xad})))
      << "bytes that are no transaction";
}

TEST_F(NodeBackendTest, VerboseTransaction) {
  const Json answer{{"txid", kTx1}, {"vout", Json::array()}};
  node.answer("getrawtransaction", NodeAnswer::result(answer));
  auto got = run(verbose_transaction(*backend, kTx1));
  ASSERT_TRUE(got) << got.error();
  // The node's reply is handed on unchanged, even with an empty output list.
  EXPECT_EQ(*got, answer);
  const auto lookups = calls_of("getrawtransaction");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].params, Json::array({kTx1, true}));
  EXPECT_EQ(lookups[0].wallet, std::nullopt);

  node.answer("getrawtransaction", NodeAnswer::error(-5, "No such mempool or blockchain transaction"));
  got = run(verbose_transaction(*backend, kTx2));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), R"(getrawtransaction: {"code":-5,"message":"No such mempool or blockchain transaction"})");
}

TEST_F(NodeBackendTest, SyncFigures) {
  struct Case {
    NodeAnswer info;
    NodeAnswer count;
    SyncStatus status;
  };
  // Progress is a fraction turned into percent: 0.5 gives 50.0, and 0.99991 is reported as a full
  // 100.0. The peer count is held within 0 to 255, so 300 becomes 255 and -3 becomes 0. Each
  // figure falls back to zero on its own: a failed getblockchaininfo still leaves the 4
  // connections, and a failed count still leaves 25.0 percent.
  const std::vector<Case> cases{
      {NodeAnswer::result(Json{{"verificationprogress", 0.5}}), NodeAnswer::result(8), {50.0, 8}},
      {NodeAnswer::result(Json{{"verificationprogress", 0.99991}}), NodeAnswer::result(12), {100.0, 12}},
      {NodeAnswer::result(Json{{"verificationprogress", 1}}), NodeAnswer::result(300), {100.0, 255}},
      {NodeAnswer::result(Json{{"verificationprogress", "0.5"}}), NodeAnswer::result(-3), {0.0, 0}},
      {NodeAnswer::error(-28, "Loading block index..."), NodeAnswer::result(4), {0.0, 4}},
      {NodeAnswer::result(Json{{"verificationprogress", 0.25}}), NodeAnswer::error(-1, "x"), {25.0, 0}},
  };
  for (const auto& c : cases) {
    node.answer("getblockchaininfo", c.info);
    node.answer("getconnectioncount", c.count);
    EXPECT_EQ(run(sync_status(*backend)), c.status);
  }
}

}  // namespace
}  // namespace dozez::chain
