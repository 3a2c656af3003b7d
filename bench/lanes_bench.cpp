// The lane readings with both engines warm (stand-ins on 127.0.0.1), each beside the requests it
// makes, done directly in the same run: the engines status against two health probes and two
// memory readings, a start of a warm lane against one health probe.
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
#include "vram/engine_readings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dozez;
using sidecar::SidecarLane;

struct Engine {
  fakes::HttpServer server;
  Engine(const char* variable) {
    server.on("/health", [](const fakes::RecordedRequest&) {
      return fakes::Reply::json(200, R"({"status":"ready","model_loaded":true})");
    });
    server.on("/vram", [](const fakes::RecordedRequest&) {
      return fakes::Reply::json(200, R"({"reserved_bytes":1073741824,"allocated_bytes":1})");
    });
    ::setenv(variable, ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  }
};

struct Lanes {
  Engine tts{"VESKS_VOICE"};
  Engine asr{"VESKS_ASR"};
  fs::path data = fs::temp_directory_path() / ("lanes-bench-" + std::to_string(::getpid()));
  std::unique_ptr<sidecar::SidecarRegistry> registry;
  Lanes() {
    fs::create_directories(sidecar::log_dir(data));
    registry = std::make_unique<sidecar::SidecarRegistry>(data, settings::DaemonConfig{}, runtime::steady_clock());
    registry->set_gpu_source([] { return vram::GpuStats{}; });
  }
  ~Lanes() {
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

void BM_HealthAndVramDirectly(benchmark::State& state) {
  lanes();
  for (auto _ : state) {
    rt().block_on([]() -> boost::asio::awaitable<void> {
      for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
        benchmark::DoNotOptimize(co_await sidecar::probe_health(lane));
        benchmark::DoNotOptimize(co_await vram::reserved_mib(sidecar::lane_endpoint(lane)));
      }
    }());
  }
}

void BM_EnginesStatus(benchmark::State& state) {
  lanes();
  for (auto _ : state) {
    auto status = rt().block_on(sidecar::engines_status(*lanes().registry));
    benchmark::DoNotOptimize(status);
  }
}

void BM_HealthProbe(benchmark::State& state) {
  lanes();
  for (auto _ : state) benchmark::DoNotOptimize(rt().block_on(sidecar::probe_health(SidecarLane::tts)));
}

void BM_EnsureRunningWarm(benchmark::State& state) {
  lanes();
  for (auto _ : state) {
    auto answer = rt().block_on(sidecar::ensure_running(*lanes().registry, SidecarLane::tts));
    benchmark::DoNotOptimize(answer);
  }
}

}  // namespace

BENCHMARK(BM_HealthAndVramDirectly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EnginesStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HealthProbe)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EnsureRunningWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();
