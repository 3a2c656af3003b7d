// The lane readings with both engines warm (stand-ins on 127.0.0.1), each timed in pairs with the
// requests it makes done directly, in alternating order: the engines status against two health
// probes and two memory readings, a start of a warm lane against one health probe. Counters: the
// medians in microseconds, and the median of the per-pair ratios with its range.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fakes/http_server.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/health.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "support/pairs.hpp"
#include "vram/engine_readings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dozez;
using sidecar::SidecarLane;

struct Engine {
  fakes::HttpServer server;
  // Registers both replies, then publishes the server's address in the given environment variable;
  // the final 1 makes setenv replace a value already set outside.
  Engine(const char* variable) {
    server.on("/health", [](const fakes::RecordedRequest&) {
      return fakes::Reply::json(200, R"({"status":"ready","model_loaded":true})");
    });
    // 1073741824 reserved bytes are exactly 1024 MiB.
    server.on("/vram", [](const fakes::RecordedRequest&) {
      return fakes::Reply::json(200, R"({"reserved_bytes":1073741824,"allocated_bytes":1})");
    });
    ::setenv(variable, ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  }
};

// Member order matters: both engines set their variables before the constructor body creates the
// registry.
struct Lanes {
  Engine tts{"VESKS_VOICE"};
  Engine asr{"VESKS_ASR"};
  // The process id keeps runs going on at the same time out of each other's directory.
  fs::path data = fs::temp_directory_path() / ("lanes-bench-" + std::to_string(::getpid()));
  std::unique_ptr<sidecar::SidecarRegistry> registry;
  Lanes() {
    fs::create_directories(sidecar::log_dir(data));
    registry = std::make_unique<sidecar::SidecarRegistry>(data, settings::DaemonConfig{}, runtime::steady_clock());
    // Supplies a default-constructed reading, so this source adds no real GPU query to the
    // timings.
    registry->set_gpu_source([] { return vram::GpuStats{}; });
  }
  ~Lanes() {
    // With an error code, remove_all reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(data, ignored);
  }
};

Lanes& lanes() {
  static Lanes l;
  return l;
}

runtime::Runtime& rt() {
  static runtime::Runtime r(2);
  return r;
}

template <class Ours, class Reference>
void paired(benchmark::State& state, Ours&& ours, Reference&& reference, const std::string& name) {
  // Starts the engines and sets their variables before the first pair, so neither side pays for
  // the setup and a reference that never calls lanes() still finds them.
  lanes();
  bench_support::Pairs pairs;
  for (auto _ : state) {
    // Milliseconds times 1000 gives microseconds: 0.25 ms is recorded as 250.
    pairs.take([&] { return 1000 * bench_support::millis_of(ours); },
               [&] { return 1000 * bench_support::millis_of(reference); });
  }
  pairs.report(state, name, "per_direct");
}

void BM_EnginesStatusVsDirect(benchmark::State& state) {
  paired(
      state, [] { benchmark::DoNotOptimize(rt().block_on(sidecar::engines_status(*lanes().registry))); },
      [] {
        // Awaits four requests strictly one after another: health then memory for tts, then the
        // same for asr.
        rt().block_on([]() -> boost::asio::awaitable<void> {
          for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
            benchmark::DoNotOptimize(co_await sidecar::probe_health(lane));
            benchmark::DoNotOptimize(co_await vram::reserved_mib(sidecar::lane_endpoint(lane)));
          }
        }());
      },
      "status_us");
}

void BM_EnsureRunningWarmVsHealthProbe(benchmark::State& state) {
  paired(
      state,
      [] { benchmark::DoNotOptimize(rt().block_on(sidecar::ensure_running(*lanes().registry, SidecarLane::tts))); },
      [] { benchmark::DoNotOptimize(rt().block_on(sidecar::probe_health(SidecarLane::tts))); }, "ensure_us");
}

}  // namespace

// The fixed count gives 2000 pairs to take the medians from, however long each one takes.
BENCHMARK(BM_EnginesStatusVsDirect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_EnsureRunningWarmVsHealthProbe)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
