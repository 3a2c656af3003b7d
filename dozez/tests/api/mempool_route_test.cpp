// GET /v1/node/mempool over a real connection against the fake node: rows, sizes, the cut,
// kinds and their cache, and payments to a loaded Vesk noticed once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/vesk_api.hpp"
#include "fakes/fake_node.hpp"
#include "node/mempool.hpp"
#include "node/registries.hpp"

namespace dozez::api::test {
namespace {

using namespace std::chrono_literals;
using fakes::NodeAnswer;
using Json = nlohmann::json;

// Drives the mempool route with a scripted node: tests fill mempool_ and txs_, and the handler set
// in SetUp serves them as getrawmempool and getrawtransaction answers. Transaction fetches are
// recorded in fetched_, which shows what the route looked up and what it took from its cache. The
// own-transaction labels, the kind cache and the payment queue belong to the fixture and reach the
// API by pointer, so a test can seed them before a request and inspect them after it. The payment
// tests add an open Vesk and a transaction that pays it.
constexpr auto kMempoolCallLimit = 1s;

// Zero-padded to 64 hex digits, plus the terminator, so string order equals number order for n >=
// 0: 20 ends in "14" and sorts after 19, which ends in "13".
std::string txid_of(int n) {
  char buffer[65];
  std::snprintf(buffer, sizeof buffer, "%064x", n);
  return buffer;
}

// The address belongs to no loaded Vesk, so such an output does not count as an incoming payment.
Json plain_output(double value, const char* type = "pubkeyhash") {
  return Json{{"value", value}, {"scriptPubKey", {{"type", type}, {"addresses", {"bitcoincash:qstranger"}}}}};
}

// The number of inputs and outputs matters to the kind; the previous txids are made up.
Json tx(int inputs, Json outputs) {
  Json vin = Json::array();
  for (int i = 0; i < inputs; ++i) vin.push_back({{"txid", txid_of(9000 + i)}, {"vout", 0}});
  return Json{{"vin", vin}, {"vout", std::move(outputs)}};
}

class MempoolRoute : public VeskApiTest {
 protected:
  void SetUp() override {
    VeskApiTest::SetUp();
    const auto conf = root_.path() / "node" / "bitcoin.conf";
    std::filesystem::create_directories(conf.parent_path());
    testing::write_text(conf, "rpcport=" + std::to_string(node_.port()) + "\nrpcuser=rpcuser\nrpcpassword=rpcpass\n");
    node_conf_.emplace("VESKS_NODE_CONF", conf.string());
    node_.answer_with([this](const fakes::NodeCall& call) -> std::optional<NodeAnswer> {
      std::lock_guard lock(mutex_);
      if (call.method == "getrawmempool") {
        // Anything but the verbose form is an error, so a route that asked for plain txids would
        // get no rows.
        if (call.params != Json::array({true})) return NodeAnswer::error(-8, "verbose only here");
        return NodeAnswer::result(mempool_);
      }
      if (call.method == "getrawtransaction") {
        const std::string id = call.params.at(0).get<std::string>();
        // Recorded before the lookup, so a fetch that fails is counted too.
        fetched_.push_back(id);
        const auto found = txs_.find(id);
        if (found == txs_.end() || call.params.at(1) != true) return NodeAnswer::error(-5, "No such mempool transaction");
        NodeAnswer a = NodeAnswer::result(found->second);
        // The delay travels with the answer and is not slept here, so mutex_ is free again while
        // the route waits.
        a.delay = fetch_delay_;
        return a;
      }
      return std::nullopt;
    });
  }

  ApiOptions api_options() override {
    ApiOptions o = options();
    // A short limit lets the silent-node test finish quickly; fetch_delay_ has to stay below it.
    o.node_dashboard.node_client.timeouts.total = kMempoolCallLimit;
    o.node_dashboard.own_txs = &own_txs_;
    o.node_dashboard.kind_cache = &kinds_;
    o.node_dashboard.sightings = &sightings_;
    return o;
  }

  void set_mempool(Json mempool) {
    std::lock_guard lock(mutex_);
    mempool_ = std::move(mempool);
  }
  void set_tx(const std::string& id, Json decoded) {
    std::lock_guard lock(mutex_);
    txs_[id] = std::move(decoded);
  }
  // Takes the list and leaves it empty, so a call reports the fetches made since the previous
  // call.
  std::vector<std::string> fetched() {
    std::lock_guard lock(mutex_);
    return std::exchange(fetched_, {});
  }

  Json rows() {
    const Reply r = get("/v1/node/mempool");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    return Json::parse(r.body);
  }

  fakes::FakeNode node_;
  // Guards mempool_, txs_ and fetched_, which the node's handler and the test both use; go through
  // the setters and fetched().
  std::mutex mutex_;
  Json mempool_ = Json::object();
  std::map<std::string, Json> txs_;
  std::vector<std::string> fetched_;
  std::chrono::milliseconds fetch_delay_{0};
  node::OwnTxRegistry own_txs_;
  node::KindCache kinds_;
  node::IncomingPaymentQueue sightings_;
};

TEST_F(MempoolRoute, NoNodeOrABadAnswerGivesAnEmptyListAndKeepsTheCache) {
  // This txid is in no mempool served below, so its entry survives just as long as the route does
  // not prune the cache.
  kinds_.store(txid_of(1), "token");
  node_conf_.emplace("VESKS_NODE_CONF", (root_.path() / "missing.conf").string());
  EXPECT_EQ(get("/v1/node/mempool").body, "[]");
  node_conf_.emplace("VESKS_NODE_CONF", (root_.path() / "node" / "bitcoin.conf").string());
  // The call succeeds but returns an array instead of an object keyed by txid. That says nothing
  // about which transactions have left, so the cache must stay as it is.
  set_mempool(Json::array({1, 2}));
  EXPECT_EQ(get("/v1/node/mempool").body, "[]");
  EXPECT_EQ(kinds_.kind(txid_of(1)), "token");

  // An empty mempool empties the cache.
  set_mempool(Json::object());
  EXPECT_EQ(get("/v1/node/mempool").body, "[]");
  EXPECT_EQ(kinds_.size(), 0u);
}

TEST_F(MempoolRoute, ASilentNodeGivesAnEmptyListWithinTheCallLimit) {
  node_.hang_all();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/v1/node/mempool").body, "[]");
  // The extra 5 s are slack for a slow machine, not part of the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMempoolCallLimit + 5s);
}

TEST_F(MempoolRoute, SizesFollowVsizeThenSizeAndOnlyPlainWholeNumbersCount) {
  // Parsed from text, so that 226.0 and 1e2 stay written with a point and an exponent.
  set_mempool(Json::parse(R"({
    "a1": {"size": 226},
    "a2": {},
    "a3": {"vsize": 226.0, "size": 300},
    "a4": {"vsize": -1},
    "a5": {"vsize": "300"},
    "a6": {"vsize": 100, "size": 200},
    "a7": {"vsize": 1e2},
    "a8": 5
  })"));
  const Json r = rows();
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& row : r) sizes[row["txid"]] = row["vsize"];
  // 250 is the fallback. In a3 an unusable vsize leads straight to 250, not to its size of 300;
  // size counts when vsize is absent, as in a1.
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{
                       {"a1", 226}, {"a2", 250}, {"a3", 250}, {"a4", 250}, {"a5", 250}, {"a6", 100}, {"a7", 250}, {"a8", 250}}));
  // a1 comes first with 226 although others have 250: a list this short keeps txid order. Its kind
  // is "payment" because the node knows no such transaction.
  EXPECT_TRUE(get("/v1/node/mempool").body.starts_with(R"([{"txid":"a1","vsize":226,"kind":"payment"},)"));
}

TEST_F(MempoolRoute, AThousandEntriesGiveSixHundredRowsLargestFirstAndTwentyClassifiedARequest) {
  Json mempool = Json::object();
  // Sizes run from 200 to 206. Largest first, 206 fills 142 rows and 205, 204 and 203 fill 143
  // each, 571 in total, so the cut at 600 falls among the 202s and the txid decides which 29 of
  // them stay.
  for (int i = 0; i < 1000; ++i) mempool[txid_of(i)] = {{"vsize", 200 + i % 7}};
  for (int i = 0; i < 1000; ++i) set_tx(txid_of(i), tx(6, Json::array({plain_output(1.0)})));
  set_mempool(mempool);

  Json r = rows();
  ASSERT_EQ(r.size(), 600u);
  for (std::size_t i = 1; i < r.size(); ++i) {
    // Equal sizes must be in ascending txid order, which makes the cut repeatable.
    const bool ordered = r[i - 1]["vsize"] > r[i]["vsize"] ||
                         (r[i - 1]["vsize"] == r[i]["vsize"] && r[i - 1]["txid"] < r[i]["txid"]);
    ASSERT_TRUE(ordered) << i;
  }
  EXPECT_EQ(r[0]["vsize"], 206);
  std::vector<std::string> first;
  for (int i = 0; i < 20; ++i) first.push_back(txid_of(i));
  // Candidates for classification are taken in txid order, not by size. Of these twenty, 0, 1, 7,
  // 8, 14 and 15 have sizes 200 or 201 and lose their rows, so 14 show their kind below.
  EXPECT_EQ(fetched(), first);
  // Classified whether or not the cut kept their rows; the rows kept show it.
  for (const auto& row : r) {
    const bool classified = std::ranges::find(first, row["txid"].get<std::string>()) != first.end();
    EXPECT_EQ(row["kind"], classified ? "consolidation" : "payment") << row;
  }

  // The first twenty are cached by now, so this request moves on to the next twenty.
  rows();
  std::vector<std::string> next;
  for (int i = 20; i < 40; ++i) next.push_back(txid_of(i));
  EXPECT_EQ(fetched(), next);
}

TEST_F(MempoolRoute, TheFourKindsAndAFailedFetchStaysAPayment) {
  Json token_output = plain_output(0.00001);
  token_output["tokenData"] = {{"category", std::string(64, 'a')}, {"amount", "1"}};
  set_tx("t1", tx(6, Json::array({plain_output(1.0)})));
  // Six inputs as in t1, but three outputs instead of one, which makes it a payment and not a
  // consolidation.
  set_tx("t2", tx(6, Json::array({plain_output(1.0), plain_output(1.0), plain_output(1.0)})));
  set_tx("t3", tx(1, Json::array({plain_output(1.0), plain_output(0, "nulldata"), plain_output(1.0)})));
  // Same shape as t1, yet the token data decides the kind.
  set_tx("t4", tx(6, Json::array({token_output})));
  set_tx("t5", Json{{"vin", Json::array()}});  // no outputs
  set_mempool(Json{{"t1", Json::object()}, {"t2", Json::object()}, {"t3", Json::object()},
                   {"t4", Json::object()}, {"t5", Json::object()}, {"t6", Json::object()}});
  const Json expected = Json::parse(R"([
    {"txid":"t1","vsize":250,"kind":"consolidation"}, {"txid":"t2","vsize":250,"kind":"payment"},
    {"txid":"t3","vsize":250,"kind":"contract"}, {"txid":"t4","vsize":250,"kind":"token"},
    {"txid":"t5","vsize":250,"kind":"payment"}, {"txid":"t6","vsize":250,"kind":"payment"}])");
  EXPECT_EQ(rows(), expected);
  // Six fetches for five known transactions: t6 was asked for as well and failed.
  EXPECT_EQ(fetched().size(), 6u);
  // The node can now answer for t6, but the failed fetch was cached as "payment", so it is not
  // asked again.
  set_tx("t6", tx(1, Json::array({plain_output(1.0, "scripthash")})));
  EXPECT_EQ(rows(), expected);  // cached, "payment" after the failed fetch included
  EXPECT_TRUE(fetched().empty());
}

class MempoolPayments : public MempoolRoute {
 protected:
  void SetUp() override {
    MempoolRoute::SetUp();
    vesk_ = open_vesk(0);
    address_ = vesk_->state().lock()->wallet.address;
    ASSERT_TRUE(address_.starts_with("bitcoincash:"));
    // The node's answer carries the address without its prefix and in upper case, so the route has
    // to match it in spite of both differences.
    std::string bare = address_.substr(address_.find(':') + 1);
    for (char& c : bare) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // 0.00012345 coins times 100,000,000 is 12345 sats, the amount in kLabel.
    Json paying{{"value", 0.00012345}, {"scriptPubKey", {{"type", "pubkeyhash"}, {"addresses", {bare}}}}};
    // The paying output comes second, so looking at the first one alone would miss it.
    set_tx(kPay, tx(1, Json::array({plain_output(0.5), paying})));
  }
  void TearDown() override {
    // The Vesk is released before the base fixture is torn down.
    vesk_.reset();
    MempoolRoute::TearDown();
  }
  static constexpr const char* kPay = "c0ffee";
  const std::string kLabel = "Pip · incoming · 12345 sats";
  world::WorldPtr vesk_;
  std::string address_;
};

TEST_F(MempoolPayments, APaymentToAVeskIsLabelledAndQueuedOnceAndShownAtOnce) {
  set_mempool(Json{{kPay, {{"vsize", 220}}}});
  // The label is already in the answer to the request that discovers the payment.
  EXPECT_EQ(get("/v1/node/mempool").body,
            R"([{"txid":"c0ffee","vsize":220,"kind":"payment","own":"Pip · incoming · 12345 sats"}])");
  const auto seen = sightings_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].address, address_);
  EXPECT_EQ(seen[0].sats, 12345u);
  EXPECT_EQ(seen[0].txid, kPay);
  EXPECT_EQ(own_txs_.find(kPay), kLabel);

  EXPECT_EQ(rows()[0]["own"], kLabel);
  EXPECT_TRUE(sightings_.take().empty());
  // One fetch covers both requests; the second one used the cached kind and the stored label.
  EXPECT_TRUE(fetched().size() == 1u);
}

TEST_F(MempoolPayments, AFullQueueLeavesThePaymentForALaterRequest) {
  // 32 entries fill the queue, so the sighting of kPay cannot be added.
  for (int i = 0; i < 32; ++i) sightings_.push({"elsewhere", 1, "q" + std::to_string(i)});
  set_mempool(Json{{kPay, Json::object()}});
  const Json first = rows();
  EXPECT_EQ(first[0]["kind"], "payment");
  EXPECT_FALSE(first[0].contains("own"));
  EXPECT_FALSE(own_txs_.find(kPay));
  // Neither label nor kind may be kept here: a cached kind would stop the later fetch that finds
  // the payment again.
  EXPECT_FALSE(kinds_.kind(kPay));

  EXPECT_EQ(sightings_.take().size(), 32u);  // the watcher drains the queue
  EXPECT_EQ(rows()[0]["own"], kLabel);
  const auto seen = sightings_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].txid, kPay);
}

TEST_F(MempoolPayments, TwoRequestsAtOnceQueueOneSighting) {
  // Long enough for the second request to arrive during the first one's fetch, at about 100 ms,
  // and well under the 1 s call limit.
  fetch_delay_ = 300ms;
  set_mempool(Json{{kPay, Json::object()}});
  // Sized before the thread starts, so the two threads write to separate elements.
  std::vector<Json> answers(2);
  std::thread other([&] { answers[0] = rows(); });
  std::this_thread::sleep_for(100ms);  // the first request is waiting on its fetch
  answers[1] = rows();
  other.join();
  EXPECT_EQ(sightings_.take().size(), 1u);
  // The overlapping request must not fetch the transaction again, or the payment could be queued
  // twice.
  EXPECT_EQ(fetched().size(), 1u);
  EXPECT_EQ(answers[0][0]["own"], kLabel);
}

TEST_F(MempoolPayments, AnOwnTransactionIsNotAPaymentButShowsItsLabelAndKind) {
  // Labelled before the first request, so although an output pays the open Vesk, the label stays
  // "checkpoint" and nothing is queued.
  own_txs_.label("checkpoint", kPay);
  set_mempool(Json{{kPay, Json::object()}});
  EXPECT_EQ(get("/v1/node/mempool").body, R"([{"txid":"c0ffee","vsize":250,"kind":"payment","own":"checkpoint"}])");
  EXPECT_TRUE(sightings_.take().empty());
  EXPECT_EQ(kinds_.kind(kPay), "payment");
}

}  // namespace
}  // namespace dozez::api::test
