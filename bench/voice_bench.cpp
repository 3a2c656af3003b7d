// The speech requests against a scripted engine on 127.0.0.1, each timed in pairs with the same
// exchange made with a bare HTTP client, in alternating order; and the boot-time engine search
// against bare existence tests of the paths it probes, the same way. Counters: the medians, and
// the median of the per-pair ratios with its range.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "asr/transcribe.hpp"
#include "fakes/http_server.hpp"
#include "http_client/client.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/registry.hpp"
#include "support/pairs.hpp"
#include "voice/synthesis.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dozez;

constexpr std::size_t kAudioBytes = 5 << 20;
constexpr std::size_t kClipBytes = 10 << 20;

struct Peer {
  fakes::HttpServer server;
  std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
  Peer() {
    const std::string audio(kAudioBytes, 'a');
    server.on("/synthesize", [audio](const fakes::RecordedRequest&) { return fakes::Reply::text(200, audio); });
    server.on("/transcribe", [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, R"({"text":" ok "})"); });
    ::setenv("VESKS_VOICE", endpoint.c_str(), 1);
    ::setenv("VESKS_ASR", endpoint.c_str(), 1);
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

runtime::Runtime& rt() {
  static runtime::Runtime r(2);
  return r;
}

http_client::ClientResponse bare_post(const std::string& path, const nlohmann::json& body) {
  http_client::ClientOptions options;
  options.timeouts.total = std::chrono::seconds(60);
  http_client::ClientRequest request;
  request.method = "POST";
  request.url = "http://" + peer().endpoint + path;
  http_client::set_json_body(request, body);
  return http_client::Client(options).send(request).value();
}

void BM_SynthesizeVsBareClient(benchmark::State& state) {
  peer();
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.time(
        [&] {
          auto audio = rt().block_on(voice::synthesize("/v.wav", "hello"));
          if (!audio) state.SkipWithError(audio.error().c_str());
          benchmark::DoNotOptimize(audio);
        },
        [&] {
          auto audio = rt().block_on([]() -> boost::asio::awaitable<vesk::Bytes> {
            auto answer = co_await runtime::run_blocking(
                [] { return bare_post("/synthesize", {{"text", "hello"}, {"voice_path", "/v.wav"}}); });
            co_return vesk::Bytes(answer.body.begin(), answer.body.end());
          }());
          benchmark::DoNotOptimize(audio);
        });
  }
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<int64_t>(kAudioBytes));
  pairs.report(state, "synthesize_ms", "per_bare_client");
}

// The reference stages the clip too, with its file work on the blocking pool as the daemon
// does it: a plain write, the request, the removal. Each side is handed a fresh clip untimed,
// as a route hands over its body.
void BM_TranscribeVsBareClient(benchmark::State& state) {
  peer();
  const vesk::Bytes clip(kClipBytes, 'c');
  const fs::path staged = fs::temp_directory_path() / "vesk-asr-bench.wav";
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.take(
        [&] {
          vesk::Bytes handed = clip;
          return bench_support::millis_of([&] {
            auto text = rt().block_on(asr::transcribe(std::move(handed)));
            if (!text) state.SkipWithError(text.error().c_str());
            benchmark::DoNotOptimize(text);
          });
        },
        [&] {
          vesk::Bytes handed = clip;
          return bench_support::millis_of([&] {
            rt().block_on([&]() -> boost::asio::awaitable<void> {
              co_await runtime::run_blocking([&] {
                std::ofstream out(staged, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(handed.data()), static_cast<std::streamsize>(handed.size()));
              });
              auto answer = co_await runtime::run_blocking([&] {
                return bare_post("/transcribe",
                                 {{"initial_prompt", asr::vocabulary_prompt()}, {"wav_path", staged.string()}});
              });
              benchmark::DoNotOptimize(nlohmann::json::parse(answer.body));
              co_await runtime::run_blocking([&] { fs::remove(staged); });
              vesk::Bytes().swap(handed);
            }());
          });
        });
  }
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<int64_t>(kClipBytes));
  pairs.report(state, "transcribe_ms", "per_bare_client");
}

// A data folder with an app directory and a sibling folder but no engine anywhere.
struct EmptyTree {
  fs::path root = fs::temp_directory_path() / ("dozez-voice-bench-" + std::to_string(::getpid()));
  fs::path data = root / "apps" / "vesks" / "data";
  EmptyTree() { fs::create_directories(data); }
  ~EmptyTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// In microseconds.
void BM_DiscoverBothLanesVsExistenceTests(benchmark::State& state) {
  EmptyTree tree;
  const fs::path app = tree.data.parent_path();
  const fs::path sibling = app.parent_path() / "Pellan Desk";
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.take(
        [&] {
          return 1000 * bench_support::millis_of([&] {
                   benchmark::DoNotOptimize(sidecar::discover_lane(tree.data, sidecar::SidecarLane::tts, 7070, 180));
                   benchmark::DoNotOptimize(sidecar::discover_lane(tree.data, sidecar::SidecarLane::asr, 7071, 180));
                 });
        },
        [&] {
          return 1000 * bench_support::millis_of([&] {
                   for (const char* lane : {"tts", "asr"}) {
                     const std::string name = std::string("vesks-") + lane + "-sidecar";
                     const fs::path l = app / "sidecars" / lane;
                     std::error_code ec;
                     benchmark::DoNotOptimize(fs::exists(l / name / name, ec));
                     benchmark::DoNotOptimize(fs::exists(l / "dist" / name / name, ec));
                     benchmark::DoNotOptimize(fs::exists(l / "sidecar" / "__main__.py", ec));
                     benchmark::DoNotOptimize(fs::exists(sibling / "backend" / lane / "sidecar" / "__main__.py", ec));
                   }
                 });
        });
  }
  state.SetItemsProcessed(state.iterations() * 2);
  pairs.report(state, "discover_us", "per_existence_tests");
}

// The boot step on a data folder whose daemon.json names no lane: read, parse, search both lanes,
// nothing to write.
void BM_SettleLanesNothingFound(benchmark::State& state) {
  EmptyTree tree;
  fs::create_directories(tree.data / "logs");
  std::ofstream(tree.data / "daemon.json") << R"({"tts":null,"asr":null,"mining":{"on":false}})";
  for (auto _ : state) benchmark::DoNotOptimize(sidecar::settle_lanes(tree.data));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_SynthesizeVsBareClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK(BM_TranscribeVsBareClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);
BENCHMARK(BM_DiscoverBothLanesVsExistenceTests)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_SettleLanesNothingFound)->Unit(benchmark::kMicrosecond);
