// GET /v1/node/mempool's own work over a verbose mempool whose kinds are all cached, at 1,000,
// 10,000 and 20,000 entries: the node's reply parsed by the node client, the cache pruned, the
// rows built, cut to 600 and written as the answer. The node call itself is left out. The
// reference, timed in pairs with it in alternating order (the iteration's time is the pair's): a
// plain nlohmann::json::parse of the same reply, then the same listing. Counters: medians in
// milliseconds and the median of the per-pair ratios with their range.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "api/answer.hpp"
#include "http_client/client.hpp"
#include "node/mempool.hpp"
#include "support/pairs.hpp"

namespace {

using Json = nlohmann::json;

std::string txid_of(int n) {
  char buffer[65];
  std::snprintf(buffer, sizeof buffer, "%064x", n * 2654435761u);
  return buffer;
}

// The node's whole reply with `entries` entries, shaped like a real node's verbose entries.
const std::string& reply_text(int entries) {
  static std::map<int, std::string> texts;
  auto& text = texts[entries];
  if (!text.empty()) return text;
  Json mempool = Json::object();
  for (int i = 0; i < entries; ++i) {
    const int size = 180 + (i * 37) % 900;
    mempool[txid_of(i)] = {{"size", size},
                           {"time", 1'700'000'000 + i},
                           {"fees", {{"base", 0.00000226}, {"modified", 0.00000226}}},
                           {"depends", i % 5 == 0 ? Json::array({txid_of(i + 1)}) : Json::array()},
                           {"spentby", Json::array()}};
  }
  text = Json{{"result", mempool}, {"error", nullptr}, {"id", 1}}.dump();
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
std::size_t answer_once(const std::string& reply, dozez::node::KindCache& kinds, dozez::node::OwnTxRegistry& labels,
                        dozez::node::IncomingPaymentQueue& queue) {
  auto parsed = dozez::http_client::parse_json(reply);
  return list_and_write((*parsed)["result"], kinds, labels, queue);
}

// The reference: a plain parse without any guard, then the same listing.
std::size_t reference_once(const std::string& reply, dozez::node::KindCache& kinds,
                           dozez::node::OwnTxRegistry& labels, dozez::node::IncomingPaymentQueue& queue) {
  const Json parsed = Json::parse(reply);
  return list_and_write(parsed["result"], kinds, labels, queue);
}

void fill(dozez::node::KindCache& kinds, int entries) {
  for (int i = 0; i < entries; ++i) kinds.store(txid_of(i), i % 3 == 0 ? "token" : "payment");
}

void BM_MempoolRoute(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const std::string& reply = reply_text(entries);
  dozez::node::KindCache kinds;
  dozez::node::OwnTxRegistry labels;
  dozez::node::IncomingPaymentQueue queue;
  fill(kinds, entries);
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.time([&] { benchmark::DoNotOptimize(answer_once(reply, kinds, labels, queue)); },
               [&] { benchmark::DoNotOptimize(reference_once(reply, kinds, labels, queue)); });
  }
  state.SetItemsProcessed(state.iterations() * entries);
  pairs.report(state, "route_ms", "per_reference");
}
BENCHMARK(BM_MempoolRoute)->Arg(1'000)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

// The two parts of the reference on their own.
void BM_MempoolReplyPlainParse(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const std::string& reply = reply_text(entries);
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(reply));
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_MempoolReplyPlainParse)->Arg(1'000)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

void BM_MempoolListingAlone(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  dozez::node::KindCache kinds;
  dozez::node::OwnTxRegistry labels;
  dozez::node::IncomingPaymentQueue queue;
  fill(kinds, entries);
  const Json mempool = Json::parse(reply_text(entries))["result"];
  for (auto _ : state) benchmark::DoNotOptimize(list_and_write(mempool, kinds, labels, queue));
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_MempoolListingAlone)->Arg(1'000)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace
