// Requests per second over keep-alive connections on loopback, and the cost of routing one path
// against a table the size of the daemon's.
#include <benchmark/benchmark.h>

#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace dozez::http;

namespace {

std::shared_ptr<Router> sample_router() {
  auto r = std::make_shared<Router>();
  // About as many paths as the API has, most under /v1/vesks/{id}/.
  for (int i = 0; i < 40; ++i) {
    r->get("/v1/area" + std::to_string(i), sync_handler([](Request&) { return Response::bare(200); }));
    r->get("/v1/vesks/{id}/view" + std::to_string(i), sync_handler([](Request&) { return Response::bare(200); }));
  }
  r->get("/v1/ping", sync_handler([](Request&) { return Response::text(200, "pong"); }));
  r->get("/v1/vesks/{id}/wallet", sync_handler([](Request& req) {
    return Response::json(200, R"({"id":")" + std::string(req.param("id")) + R"(","balance":12345})");
  }));
  r->limit_bodies(16u * 1024 * 1024);
  return r;
}

// One server for the whole run, served by two threads.
struct BenchServer {
  BenchServer() : server(ioc, sample_router()) {
    port = server.listen("127.0.0.1", 0).value();
    server.start();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~BenchServer() {
    server.stop();
    guard.reset();
    for (auto& t : threads) t.join();
  }
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  Server server;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
};

BenchServer& bench_server() {
  static BenchServer s;
  return s;
}

void keep_alive_requests(benchmark::State& state, const std::string& target) {
  const std::uint16_t port = bench_server().port;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  const std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  boost::beast::flat_buffer buffer;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    asio::write(socket, asio::buffer(raw));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    if (res.result_int() != 200) state.SkipWithError("unexpected status");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (!micros.empty()) {
    auto p99 = micros.begin() + static_cast<std::ptrdiff_t>(micros.size() * 99 / 100);
    std::nth_element(micros.begin(), p99, micros.end());
    state.counters["p99_us"] = benchmark::Counter(*p99, benchmark::Counter::kAvgThreads);
  }
}

}  // namespace

static void BM_KeepAlivePing(benchmark::State& state) { keep_alive_requests(state, "/v1/ping"); }
BENCHMARK(BM_KeepAlivePing)->Threads(1)->Threads(4)->UseRealTime();

static void BM_KeepAliveWalletRoute(benchmark::State& state) {
  keep_alive_requests(state, "/v1/vesks/abcdef0123456789/wallet");
}
BENCHMARK(BM_KeepAliveWalletRoute)->Threads(1)->Threads(4)->UseRealTime();

static void BM_RouterResolve(benchmark::State& state) {
  const auto router = sample_router();
  Request req;
  req.method = Method::get;
  req.path = "/v1/vesks/abcdef0123456789/wallet";
  for (auto _ : state) {
    Resolution r = router->resolve(req);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterResolve);
