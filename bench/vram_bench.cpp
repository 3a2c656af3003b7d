// The GPU memory summary with both lanes warm (stand-in engines), one model loaded in a fake
// Ollama and 300 processes in the stand-in NVML library's lists, timed in pairs with its sources
// read directly, in alternating order: the "/api/ps" request, the two "/vram" requests, the
// process list and the NVML reads. Counters: the medians in microseconds, and the median of the
// per-pair ratios with its range.
#include <benchmark/benchmark.h>

#include <string>

#include "fakes/fake_ollama.hpp"
#include "fakes/http_server.hpp"
#include "http_client/client.hpp"
#include "platform/processes.hpp"
#include "platform/shared_library.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "support/pairs.hpp"
#include "vram/engine_readings.hpp"
#include "vram/gpu_stats.hpp"
#include "vram/summary.hpp"

namespace {

using namespace dozez;

struct Engine {
  fakes::HttpServer server;
  Engine() {
    server.on("/vram", [](const fakes::RecordedRequest&) {
      return fakes::Reply::json(200, R"({"reserved_bytes":1073741824,"allocated_bytes":1000000000})");
    });
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

struct Sources {
  Engine tts;
  Engine asr;
  fakes::FakeOllama ollama;
  platform::SharedLibrary nvml = platform::SharedLibrary::open(DOZEZ_FAKE_NVML).value();
  Sources() {
    ollama.set_ps_body(R"({"models":[{"name":"llama3.2:1b","size_vram":2147483648,"size":3000000000}]})");
    auto add = nvml.function<void (*)(int, unsigned, unsigned long long)>("fake_nvml_add_process");
    for (unsigned i = 0; i < 300; ++i) add(static_cast<int>(i % 2), 10000 + i, (i % 7) * 40ull * 1024 * 1024);
  }
};

Sources& sources() {
  static Sources s;
  return s;
}

runtime::Runtime& rt() {
  static runtime::Runtime r(2);
  return r;
}

void BM_SummaryVsSourcesDirectly(benchmark::State& state) {
  Sources& s = sources();
  vram::SummarySources from;
  from.nvml = DOZEZ_FAKE_NVML;
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.take(
        [&] {
          return 1000 * bench_support::millis_of([&] {
                   auto summary = rt().block_on(
                       vram::summary(s.ollama.address(), {vram::LaneReading::State::ready, 10000, s.tts.endpoint(), std::nullopt},
                                     {vram::LaneReading::State::ready, 10001, s.asr.endpoint(), std::nullopt}, from));
                   benchmark::DoNotOptimize(summary);
                 });
        },
        [&] {
          return 1000 * bench_support::millis_of([&] {
                   http_client::ClientRequest ps;
                   ps.url = s.ollama.address() + "/api/ps";
                   benchmark::DoNotOptimize(
                       rt().block_on(runtime::run_blocking([&] { return http_client::Client().send(ps); })));
                   benchmark::DoNotOptimize(rt().block_on(vram::allocated_bytes(s.tts.endpoint())));
                   benchmark::DoNotOptimize(rt().block_on(vram::allocated_bytes(s.asr.endpoint())));
                   benchmark::DoNotOptimize(platform::list_processes());
                   benchmark::DoNotOptimize(vram::gpu_memory(DOZEZ_FAKE_NVML));
                 });
        });
  }
  pairs.report(state, "summary_us", "per_direct");
}

}  // namespace

BENCHMARK(BM_SummaryVsSourcesDirectly)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);
