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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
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

// One keep-alive connection per benchmark thread.
void keep_alive_load(benchmark::State& state, const std::string& target) {
  const std::uint16_t port = stack().port;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  const std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  boost::beast::flat_buffer buffer;
  std::vector<double> micros;
  micros.reserve(1 << 18);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    asio::write(socket, asio::buffer(raw));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (res.result_int() != 200) {
      state.SkipWithError("unexpected status");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!micros.empty()) {
    auto p99 = micros.begin() + static_cast<std::ptrdiff_t>(micros.size() * 99 / 100);
    std::nth_element(micros.begin(), p99, micros.end());
    state.counters["p99_us"] = benchmark::Counter(*p99, benchmark::Counter::kAvgThreads);
  }
}

}  // namespace

static void BM_SmallApiRoute(benchmark::State& state) { keep_alive_load(state, "/v1/ping"); }
BENCHMARK(BM_SmallApiRoute)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

static void BM_PlainStaticFile(benchmark::State& state) { keep_alive_load(state, "/index.html"); }
BENCHMARK(BM_PlainStaticFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
