// GET /v1/node/mempool's own work over a verbose mempool of 10,000 entries whose kinds are all
// cached: the node's reply parsed, the cache pruned, the rows built, cut to 600 and written as the
// answer; beside the reference, the same reply parsed alone. The node call itself is left out.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>

#include "api/answer.hpp"
#include "http_client/client.hpp"
#include "node/mempool.hpp"

namespace {

using Json = nlohmann::json;

constexpr int kEntries = 10'000;

std::string txid_of(int n) {
  char buffer[65];
  std::snprintf(buffer, sizeof buffer, "%064x", n * 2654435761u);
  return buffer;
}

// The node's whole reply, shaped like a real node's verbose entries.
const std::string& reply_text() {
  static const std::string text = [] {
    Json mempool = Json::object();
    for (int i = 0; i < kEntries; ++i) {
      const int size = 180 + (i * 37) % 900;
      mempool[txid_of(i)] = {{"size", size},
                             {"time", 1'700'000'000 + i},
                             {"fees", {{"base", 0.00000226}, {"modified", 0.00000226}}},
                             {"depends", i % 5 == 0 ? Json::array({txid_of(i + 1)}) : Json::array()},
                             {"spentby", Json::array()}};
    }
    return Json{{"result", mempool}, {"error", nullptr}, {"id", 1}}.dump();
  }();
  return text;
}

dozez::node::NodeCall no_node() {
  return [](std::string, Json) -> boost::asio::awaitable<std::expected<Json, std::string>> {
    co_return std::unexpected(std::string("not asked"));
  };
}

// The request's work after the parse, with every kind in `kinds` already.
std::size_t list_and_write(const Json& mempool, dozez::node::KindCache& kinds, dozez::node::OwnTxRegistry& labels,
                           dozez::node::IncomingPaymentQueue& queue) {
  std::vector<dozez::node::MempoolRow> rows;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::vector<dozez::node::OwnAddress> own{{"bitcoincash:qown", "Pip"}};
        rows = co_await dozez::node::mempool_listing(mempool, std::move(own), no_node(), {&kinds, &labels, &queue});
      },
      boost::asio::detached);
  io.run();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  return dozez::api::json_answer(out).body.size();
}

// One request's work: the parse the node client does, then the rest.
std::size_t answer_once(dozez::node::KindCache& kinds, dozez::node::OwnTxRegistry& labels,
                        dozez::node::IncomingPaymentQueue& queue) {
  auto reply = dozez::http_client::parse_json(reply_text());
  return list_and_write((*reply)["result"], kinds, labels, queue);
}

void fill(dozez::node::KindCache& kinds) {
  for (int i = 0; i < kEntries; ++i) kinds.store(txid_of(i), i % 3 == 0 ? "token" : "payment");
}

void BM_MempoolRoute(benchmark::State& state) {
  dozez::node::KindCache kinds;
  dozez::node::OwnTxRegistry labels;
  dozez::node::IncomingPaymentQueue queue;
  fill(kinds);
  for (auto _ : state) benchmark::DoNotOptimize(answer_once(kinds, labels, queue));
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_MempoolRoute)->Unit(benchmark::kMillisecond);

void BM_MempoolReplyParseReference(benchmark::State& state) {
  for (auto _ : state) {
    auto reply = dozez::http_client::parse_json(reply_text());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_MempoolReplyParseReference)->Unit(benchmark::kMillisecond);

// What the route adds to the parse, and the parse without the node client's depth guard: the
// figures behind the ratio.
void BM_MempoolListingAlone(benchmark::State& state) {
  dozez::node::KindCache kinds;
  dozez::node::OwnTxRegistry labels;
  dozez::node::IncomingPaymentQueue queue;
  fill(kinds);
  const Json mempool = (*dozez::http_client::parse_json(reply_text()))["result"];
  for (auto _ : state) benchmark::DoNotOptimize(list_and_write(mempool, kinds, labels, queue));
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_MempoolListingAlone)->Unit(benchmark::kMillisecond);

void BM_MempoolReplyPlainParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(reply_text()));
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_MempoolReplyPlainParse)->Unit(benchmark::kMillisecond);

}  // namespace
