// Requests per second over keep-alive connections on loopback, and the cost of routing one path
// against a table the size of the daemon's.
#include <benchmark/benchmark.h>

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/load_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace dozez::http;

namespace {

// Builds a new table on each call: 40 rounds of two routes, then ping and wallet, 82 in all. The
// server and BM_RouterResolve each hold their own.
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
  r->limit_bodies(kDefaultBodyLimit);
  return r;
}

// One server for the whole run, served by two threads.
struct BenchServer {
  BenchServer() : server(ioc, sample_router()) {
    // Port 0 lets the system pick a free port, so clients must use the number that listen returns.
    port = server.listen("127.0.0.1", 0).value();
    server.start();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~BenchServer() {
    server.stop();
    // The guard has to go before the joins: while it holds, ioc.run() does not return and join
    // would wait forever.
    guard.reset();
    for (auto& t : threads) t.join();
  }
  // Declared before guard and server because both are built from it; destruction runs in reverse,
  // so it outlives them.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  Server server;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
};

BenchServer& bench_server() {
  // The first caller builds the server. Initialising a local static is thread-safe, which the
  // four-thread runs need.
  static BenchServer s;
  return s;
}

}  // namespace

static void BM_KeepAlivePing(benchmark::State& state) {
  bench_support::keep_alive_load(state, bench_server().port, "/v1/ping");
}
// The server works on its own threads, so rates are based on wall-clock time, not the benchmark
// threads' CPU time.
BENCHMARK(BM_KeepAlivePing)->Threads(1)->Threads(4)->UseRealTime();

static void BM_KeepAliveWalletRoute(benchmark::State& state) {
  bench_support::keep_alive_load(state, bench_server().port, "/v1/vesks/abcdef0123456789/wallet");
}
BENCHMARK(BM_KeepAliveWalletRoute)->Threads(1)->Threads(4)->UseRealTime();

static void BM_RouterResolve(benchmark::State& state) {
  // Built outside the loop, so the timing covers resolve alone, with no sockets involved.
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
