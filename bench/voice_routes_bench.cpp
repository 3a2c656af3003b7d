// The audition and preview routes timed in pairs with their references, in alternating order and
// over the same kind of keep-alive connection (counters: the medians in microseconds, and the
// median of the per-pair ratios with its range):
//   - a cached audition of a 1 MB WAV against a route of the same server that answers the same
//     bytes from memory;
//   - a preview with a warm lane against the engine's own "/synthesize", asked directly on a
//     connection of its own as the daemon asks it (a scripted engine on 127.0.0.1 answering
//     200 KB, so the daemon's share is not hidden behind real synthesis).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/routes.hpp"
#include "api/voice_routes.hpp"
#include "app/app_state.hpp"
#include "fakes/http_server.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/warm_up.hpp"
#include "store/voices.hpp"
#include "support/pairs.hpp"
#include "vesk/seed.hpp"
#include "world/open.hpp"
#include "world/voice_ops.hpp"

namespace fs = std::filesystem;
using namespace dozez;

namespace {

const std::string kWav = "RIFF" + std::string(1'000'000 - 4, 'w');
const std::string kSpoken = "RIFF" + std::string(200'000 - 4, 's');

// Half a second of a 180 Hz tone, 16-bit mono at 16 kHz: a clip a real engine can read.
std::string reference_clip() {
  constexpr std::uint32_t rate = 16000, frames = rate / 2;
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string wav = "RIFF";
  le(wav, 36 + frames * 2, 4);
  wav += "WAVEfmt ";
  le(wav, 16, 4);
  le(wav, 1, 2);
  le(wav, 1, 2);
  le(wav, rate, 4);
  le(wav, rate * 2, 4);
  le(wav, 2, 2);
  le(wav, 16, 2);
  wav += "data";
  le(wav, frames * 2, 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double x = std::sin(2 * 3.14159265358979 * 180 * i / rate);
    le(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 12000)), 2);
  }
  return wav;
}

struct Stack {
  Stack() : data(fs::temp_directory_path() / ("dozez-voice-bench-" + std::to_string(::getpid()))) {
    ::setenv("VESKS_CHAIN", "sim", 1);
    engine.on("/synthesize", [](const fakes::RecordedRequest&) { return fakes::Reply::text(200, kSpoken, "audio/wav"); });
    // DOZEZ_BENCH_TTS_PORT: a running vesks-tts-sidecar on 127.0.0.1 to preview with instead.
    if (const char* real = std::getenv("DOZEZ_BENCH_TTS_PORT")) engine_port = static_cast<std::uint16_t>(std::atoi(real));
    ::setenv("VESKS_VOICE", ("127.0.0.1:" + std::to_string(engine_port)).c_str(), 1);
    sidecar::install_lane_runner(
        [](sidecar::SidecarLane) -> boost::asio::awaitable<sidecar::RunAnswer> { co_return sidecar::RunAnswer::ready(); });

    state = AppState::create(data);
    const auto phrase = vesk::seed::clone_phrase(vesk::seed::generate_phrase());
    const fs::path home = data / "vesks" / "bench";
    fs::create_directories(home);
    std::ofstream(home / "state.json") << R"({"name":"Pip","ceremony_done":true,"chain_synced":true,"wallet_sats":0})";
    world = world::open(data, home, phrase, vesk::SecretKey::generate(), 0,
                        world::WorldContext{state->events(), rt.executor()})
                .value();
    state->insert_world(world);
    world::store_audition(*world, 0, vesk::Bytes(kWav.begin(), kWav.end()));
    fs::create_directories(home / "voices");
    std::ofstream(home / "voices" / "1.wav", std::ios::binary) << reference_clip();

    auto router = api::router(state, {});
    router->post("/v1/bench/held", http::sync_handler([](http::Request&) {
                   http::Response r;
                   r.headers.set("Content-Type", "audio/wav");
                   r.body = kWav;
                   return r;
                 }));
    server = std::make_unique<http::Server>(rt.context(), std::move(router));
    port = server->listen("127.0.0.1", 0).value();
    server->start();
  }
  ~Stack() {
    server->stop();
    sidecar::install_lane_runner(nullptr);
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  fs::path data;
  runtime::Runtime rt;
  fakes::HttpServer engine;
  std::shared_ptr<AppState> state;
  world::WorldPtr world;
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;
  std::uint16_t engine_port = engine.port();
};

Stack& stack() {
  static Stack s;
  return s;
}

// One keep-alive connection sending the same request; the answer must be 200 with `size` bytes
// (any size when 0). With `fresh`, each request comes on a connection of its own, as the daemon
// asks the engine.
class Asker {
 public:
  Asker(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
        std::size_t size, bool fresh = false)
      : port_(port), size_(size), fresh_(fresh) {
    raw_ = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!body.empty()) {
      raw_ += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw_ += "\r\n" + body;
    connect();
  }

  // One request: empty when the answer is as expected, else what came.
  std::string ask() {
    namespace bhttp = boost::beast::http;
    if (fresh_ && asked_++ > 0) connect();
    boost::asio::write(socket_, boost::asio::buffer(raw_));
    bhttp::response<bhttp::string_body> res;
    res.body().reserve(size_);
    bhttp::read(socket_, buffer_, res);
    if (res.result_int() == 200 && (size_ == 0 || res.body().size() == size_)) return {};
    return "unexpected answer: " + std::to_string(res.result_int()) + " " + std::to_string(res.body().size()) + " " +
           res.body().substr(0, 100);
  }

 private:
  void connect() {
    namespace asio = boost::asio;
    socket_ = asio::ip::tcp::socket(ioc_);
    socket_.connect({asio::ip::make_address("127.0.0.1"), port_});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_{ioc_};
  boost::beast::flat_buffer buffer_;
  std::string raw_;
  std::uint16_t port_;
  std::size_t size_;
  bool fresh_;
  std::size_t asked_ = 0;
};

void paired(benchmark::State& state, Asker& ours, Asker& reference, std::size_t size, const std::string& name,
            const std::string& ratio) {
  bench_support::Pairs pairs;
  std::string wrong;
  const auto timed = [&](Asker& asker) {
    return 1000 * bench_support::millis_of([&] {
             if (std::string said = asker.ask(); !said.empty()) wrong = std::move(said);
           });
  };
  for (auto _ : state) {
    pairs.take([&] { return timed(ours); }, [&] { return timed(reference); });
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * size));
  pairs.report(state, name, ratio);
}

}  // namespace

// A cached audition against the same bytes answered from memory by a route of the same server.
static void BM_CachedAuditionVsHeldBytes(benchmark::State& state) {
  const std::string target = "/v1/vesks/" + stack().world->vesk_id() + "/voice/audition";
  Asker audition(stack().port, "POST", target, R"({"index":0})", kWav.size());
  Asker held(stack().port, "POST", "/v1/bench/held", R"({"index":0})", kWav.size());
  paired(state, audition, held, kWav.size(), "audition_us", "per_held_bytes");
}
BENCHMARK(BM_CachedAuditionVsHeldBytes)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

// A preview with a warm lane against the engine's own "/synthesize" with the body the daemon
// sends for the preview.
static void BM_WarmPreviewVsEngineDirect(benchmark::State& state) {
  const std::size_t size = std::getenv("DOZEZ_BENCH_TTS_PORT") ? 0 : kSpoken.size();
  const fs::path clip = stack().world->home() / "voices" / "1.wav";
  const std::string body =
      nlohmann::json{{"text", api::kPreviewSentence}, {"voice_path", fs::canonical(clip).string()}}.dump();
  Asker preview(stack().port, "GET", "/v1/vesks/" + stack().world->vesk_id() + "/voices/1/preview", "", size);
  Asker engine(stack().engine_port, "POST", "/synthesize", body, size, true);
  paired(state, preview, engine, size, "preview_us", "per_engine_direct");
}
BENCHMARK(BM_WarmPreviewVsEngineDirect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

static void BM_VoiceStatus(benchmark::State& state) {
  Asker status(stack().port, "GET", "/v1/vesks/" + stack().world->vesk_id() + "/voice", "", 34);
  for (auto _ : state) {
    if (std::string said = status.ask(); !said.empty()) {
      state.SkipWithError(said.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 34));
}
BENCHMARK(BM_VoiceStatus)->UseRealTime();
