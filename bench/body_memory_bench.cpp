// What the daemon's size does after large bodies: a server in a process of its own (forked
// before any thread starts, so that the clients' memory is not counted) takes five bursts of
// eight 10 MB JSON bodies at once over loopback. Its resident size is read while idle, right
// after the bursts, and 30 s later; the ratio later / idle is what stays behind.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/body.hpp"
#include "api/requests.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "support/json_bodies.hpp"

namespace asio = boost::asio;
using namespace dozez;

namespace {

constexpr int kBursts = 5;
constexpr int kBodiesPerBurst = 8;
constexpr auto kSettle = std::chrono::seconds(30);

double resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The child: serves until its parent closes the pipe.
[[noreturn]] void serve_in_child(int port_out, int stop_in) {
  {
    runtime::Runtime rt;
    auto r = std::make_shared<http::Router>();
    r->post("/v1/pull", api::with_body<api::PullReq>([](http::Request&, api::PullReq req) -> asio::awaitable<http::Response> {
      co_return http::Response::text(200, req.model);
    }), {.body = http::BodyInput::json});
    r->limit_bodies(http::kDefaultBodyLimit);
    http::Server server(rt.context(), r);
    const std::uint16_t port = server.listen("127.0.0.1", 0).value();
    server.start();
    if (::write(port_out, &port, sizeof port) != sizeof port) ::_exit(1);
    char c;
    while (::read(stop_in, &c, 1) > 0) {
    }
    server.stop();
  }
  ::_exit(0);
}

}  // namespace

static void BM_BodyMemory(benchmark::State& state) {
  for (auto _ : state) {
    int port_pipe[2], stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      serve_in_child(port_pipe[1], stop_pipe[0]);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    // Made after the fork: the child must not carry a copy.
    const std::string& body = bench_support::json_body();
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
      state.SkipWithError("the server did not start");
      return;
    }
    // One small request first, so that idle means a server that has served.
    bench_support::BodyPoster(port, "/v1/pull").post(R"({"model":"m"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double idle = resident_mb(child);
    double peak = idle;
    bool ok = true;
    for (int b = 0; b < kBursts; ++b) {
      std::vector<std::thread> clients;
      for (int i = 0; i < kBodiesPerBurst; ++i) {
        clients.emplace_back([&] {
          if (bench_support::BodyPoster(port, "/v1/pull").post(body) != 200) ok = false;
        });
      }
      // Sampled while the burst runs, for the peak.
      for (int k = 0; k < 20; ++k) {
        peak = std::max(peak, resident_mb(child));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      for (auto& c : clients) c.join();
    }
    const double after = resident_mb(child);
    std::this_thread::sleep_for(kSettle);
    const double later = resident_mb(child);
    ::close(stop_pipe[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(port_pipe[0]);
    if (!ok) state.SkipWithError("a body was refused");
    state.counters["idle_MB"] = idle;
    state.counters["peak_MB"] = peak;
    state.counters["after_MB"] = after;
    state.counters["after_30s_MB"] = later;
    state.counters["after_30s_per_idle"] = later / idle;
  }
}
BENCHMARK(BM_BodyMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
