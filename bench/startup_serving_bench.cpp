// The daemon's router under load: many keep-alive requests from several connections to a small
// API route (items per second are requests; p99_us is the 99th percentile of one request's round
// trip), and the same load beside a plain static file served by the UI fallback of the same
// server: BM_SmallApiRouteVsStaticFile times the two loads in pairs, in alternating order: counters
// route_rps and ref_route_rps (medians of requests per second) and per_static_file (the median
// of the per-pair ratios) with its range.
#include <benchmark/benchmark.h>

#include "app/app_state.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "startup/serving.hpp"
#include "startup/services.hpp"
#include "support/load_client.hpp"
#include "support/pairs.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace dozez;

namespace {

// The daemon's serving stack on an ephemeral port, with a UI folder holding one small page.
struct ServingStack {
  ServingStack() : dir(fs::temp_directory_path() / ("dozez-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir / "ui");
    std::ofstream(dir / "ui" / "index.html") << std::string(1024, 'x');
    auto state = AppState::create(dir / "data");
    http::Router api = startup::api_router(state);
    api.get("/v1/ping", http::sync_handler([](http::Request&) { return http::Response::text(200, "pong"); }));
    server = std::make_unique<http::Server>(rt.context(), startup::serving_router(std::move(api), dir / "ui"));
    port = server->listen("127.0.0.1", 0).value();
    server->start();
  }
  ~ServingStack() {
    server->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  runtime::Runtime rt;  // the daemon's own thread count
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;
};

ServingStack& stack() {
  static ServingStack s;
  return s;
}

// `clients` keep-alive connections, each sending `requests` GETs of `target` one after another
// from a thread of its own, timed from the moment all are connected: requests per second.
double load_round(std::uint16_t port, const std::string& target, int clients, int requests) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  std::latch connected(clients + 1);
  std::atomic<bool> failed{false};
  std::chrono::steady_clock::time_point start;
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        asio::io_context ioc;
        asio::ip::tcp::socket socket = bench_support::loopback_connection(ioc, port);
        const std::string raw = bench_support::get_request(port, target);
        boost::beast::flat_buffer buffer;
        connected.arrive_and_wait();
        for (int i = 0; i < requests; ++i) {
          asio::write(socket, asio::buffer(raw));
          bhttp::response<bhttp::string_body> res;
          bhttp::read(socket, buffer, res);
          if (res.result_int() != 200) failed = true;
        }
      });
    }
    connected.arrive_and_wait();
    start = std::chrono::steady_clock::now();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed ? 0 : clients * requests / seconds;
}

}  // namespace

static void BM_SmallApiRoute(benchmark::State& state) {
  bench_support::keep_alive_load(state, stack().port, "/v1/ping");
}
BENCHMARK(BM_SmallApiRoute)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();


// Argument: connections.
static void BM_SmallApiRouteVsStaticFile(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int requests = 4000 / clients;
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.take([&] { return load_round(stack().port, "/v1/ping", clients, requests); },
               [&] { return load_round(stack().port, "/index.html", clients, requests); });
    if (pairs.ours.back() == 0 || pairs.reference.back() == 0) {
      state.SkipWithError("unexpected status");
      break;
    }
  }
  pairs.report(state, "route_rps", "per_static_file");
}
BENCHMARK(BM_SmallApiRouteVsStaticFile)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
