// The daemon's router under load: many keep-alive requests from several connections to a small
// API route, next to the same load on a plain static file served by the UI fallback of the same
// server. Items per second are requests; p99_us is the 99th percentile of one request's round trip.
#include <benchmark/benchmark.h>

#include "app/app_state.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "startup/serving.hpp"
#include "startup/services.hpp"
#include "support/load_client.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

}  // namespace

static void BM_SmallApiRoute(benchmark::State& state) {
  bench_support::keep_alive_load(state, stack().port, "/v1/ping");
}
BENCHMARK(BM_SmallApiRoute)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

static void BM_PlainStaticFile(benchmark::State& state) {
  bench_support::keep_alive_load(state, stack().port, "/index.html");
}
BENCHMARK(BM_PlainStaticFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
