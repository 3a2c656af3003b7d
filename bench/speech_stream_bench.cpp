// The streamed speech route relaying an engine's answer to a loopback reader, beside the same
// reader taking the engine's answer directly, and through a bare two-hop relay (a thread that
// passes the request on and the answer's bytes back as they come, 64 KiB a read, no parsing:
// what any relay in between costs at least), in the same run. The engine writes 1,000 chunks of
// 4 KiB, each stamped with the moment it was written; the reader notes, per chunk, how long it
// took to arrive. Paced: a chunk every 200 µs, for the latency. Flooding: as fast as the reader
// takes them, for the throughput. Counters: p50 and p99 chunk latency in µs; items are bytes.
// BM_FloodRouteVsBareRelay takes the route and the bare relay in pairs, in alternating order, and
// reports the median of their per-pair throughput ratios with its range.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.hpp"
#include "app/app_state.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/warm_up.hpp"
#include "support/pairs.hpp"
#include "support/phrase.hpp"
#include "support/temp_dir.hpp"
#include "vault/boot.hpp"
#include "vesk/seed.hpp"
#include "world/open.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dozez;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kChunks = 1000;
constexpr auto kPace = std::chrono::microseconds(200);

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int listening_socket(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A request read whole from `fd`: its head and its body, by its length; nothing when the peer
// leaves first.
std::optional<std::string> read_request(int fd) {
  std::string in;
  char buf[4096];
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
  const auto at = in.find("Content-Length: ");
  const std::size_t want = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
  while (in.size() < head_end + 4 + want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Serves one connection at a time on a thread of its own, handing each to `serve_one`.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(int)> serve_one)
      : serve_one_(std::move(serve_one)), fd_(listening_socket(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) != 1) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      const int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve_one_(conn);
      ::close(conn);
    }
  }

  std::function<void(int)> serve_one_;
  unsigned short port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The engine: answers every request with the stamped chunks, chunked to an HTTP/1.1 peer (the
// daemon) and plain to an HTTP/1.0 one (the direct reader), one connection at a time.
class Engine {
 public:
  Engine() : peer_([this](int conn) { answer(conn); }) {}
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  unsigned short port() const { return peer_.port(); }
  std::atomic<bool> paced{true};

 private:
  void answer(int conn) {
    const auto request = read_request(conn);
    if (!request) return;
    const bool chunked = request->find("HTTP/1.1\r\n") != std::string::npos;
    const std::string head = chunked ? "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     : "HTTP/1.0 200 OK\r\nContent-Type: application/x-ndjson\r\n\r\n";
    if (!write_all(conn, head.data(), head.size())) return;
    std::string frame = chunked ? "1000\r\n" + std::string(kChunk, 'a') + "\r\n" : std::string(kChunk, 'a');
    const std::size_t stamp_at = chunked ? 6 : 0;
    auto next = Clock::now();
    for (std::size_t i = 0; i < kChunks; ++i) {
      if (paced) {
        next += kPace;
        while (Clock::now() < next) {
        }
      }
      const std::int64_t stamp = now_ns();
      std::memcpy(frame.data() + stamp_at, &stamp, sizeof stamp);
      if (!write_all(conn, frame.data(), frame.size())) return;
    }
    if (chunked) write_all(conn, "0\r\n\r\n", 5);
  }

  LoopbackPeer peer_;  // last: its thread starts once the rest is ready
};

// The bare two-hop relay: takes a reader's connection, opens one to the engine, passes the
// request on whole, then the answer back as its bytes come, until the engine closes.
class BareRelay {
 public:
  explicit BareRelay(unsigned short engine_port)
      : engine_port_(engine_port), buf_(64 * 1024), peer_([this](int reader) { relay(reader); }) {}
  unsigned short port() const { return peer_.port(); }

 private:
  void relay(int reader) {
    const auto request = read_request(reader);
    if (!request) return;
    const int engine = connect_loopback(engine_port_);
    if (write_all(engine, request->data(), request->size())) {
      for (;;) {
        const ssize_t n = ::recv(engine, buf_.data(), buf_.size(), 0);
        if (n <= 0 || !write_all(reader, buf_.data(), static_cast<std::size_t>(n))) break;
      }
    }
    ::close(engine);
  }

  unsigned short engine_port_;
  std::vector<char> buf_;
  LoopbackPeer peer_;  // last: its thread starts once the rest is ready
};

struct Reading {
  std::vector<double> latency_us;
  std::size_t bytes = 0;
};

// Posts with HTTP/1.0, so the answer's body runs plain to the close, and times every chunk.
Reading read_stream(unsigned short port, const std::string& path, const std::string& body) {
  const int fd = connect_loopback(port);
  const std::string request = "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  write_all(fd, request.data(), request.size());
  Reading out;
  out.latency_us.reserve(kChunks);
  // Kept between readings: fresh pages for every reading would cost the reader more than the
  // stream it times (the daemon's server fixes the allocator to give large blocks back).
  static std::string in;
  static std::vector<char> buf(256 * 1024);
  in.clear();
  in.reserve(kChunk * kChunks + 64 * 1024);
  std::size_t body_at = std::string::npos;
  std::size_t done = 0;  // chunks timed
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    const auto arrived = now_ns();
    in.append(buf.data(), static_cast<std::size_t>(n));
    if (body_at == std::string::npos) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!in.starts_with("HTTP/1.") || in.compare(9, 3, "200") != 0) throw std::runtime_error(in.substr(0, 80));
      body_at = end + 4;
    }
    while (body_at + (done + 1) * kChunk <= in.size()) {
      std::int64_t stamp;
      std::memcpy(&stamp, in.data() + body_at + done * kChunk, sizeof stamp);
      out.latency_us.push_back(static_cast<double>(arrived - stamp) / 1000.0);
      ++done;
    }
  }
  ::close(fd);
  out.bytes = body_at == std::string::npos ? 0 : in.size() - body_at;
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The daemon's API with one Vesk that has a voice, its lanes ready, speaking through `engine`.
struct Daemon {
  explicit Daemon(const Engine& engine) {
    ::setenv("VESKS_CHAIN", "sim", 1);
    ::setenv("VESKS_VOICE", engine.address().c_str(), 1);
    sidecar::install_lane_runner([](sidecar::SidecarLane) -> boost::asio::awaitable<sidecar::RunAnswer> {
      co_return sidecar::RunAnswer::ready();
    });
    const fs::path data = dir.path() / "data";
    const auto phrase = *vesk::seed::parse_phrase(testing::kTestPhrase);
    id = *vault::vesk_id_at(phrase, 0);
    const fs::path home = data / "vesks" / id;
    fs::create_directories(home);
    std::FILE* f = std::fopen((home / "state.json").c_str(), "w");
    std::fputs(R"({"name":"Pip","ceremony_done":true,"chain_synced":true,"wallet_sats":0,"reflected_at_blocks":1000000})", f);
    std::fclose(f);
    state = AppState::create(data, world::no_tools_executor());
    auto world = world::open(data, home, vesk::SecureString(testing::kTestPhrase), oracle, 0,
                             world::WorldContext{state->events(), rt.executor()});
    if (!world) throw std::runtime_error(world.error().message());
    (*world)->state().lock()->settings.voice_path = (dir.path() / "voice.wav").string();
    state->insert_world(*world);
    server = std::make_unique<http::Server>(rt.context(), api::router(state, {}));
    port = *server->listen("127.0.0.1", 0);
    server->start();
  }
  ~Daemon() {
    server->stop();
    sidecar::install_lane_runner(nullptr);
  }

  testing::TempDir dir;
  runtime::Runtime rt{2};
  vesk::SecretKey oracle = vesk::SecretKey::generate();
  std::shared_ptr<AppState> state;
  std::string id;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

void report(benchmark::State& state, std::vector<double>& all, std::size_t bytes) {
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

enum class Road { direct, bare_relay, route };

const std::string kSpeakBody = R"({"text":"Hello there.","raw":true})";

Reading read_by(Road road, const Engine& engine, const BareRelay* relay, const Daemon* daemon) {
  switch (road) {
    case Road::direct: return read_stream(engine.port(), "/synthesize_stream", R"({"text":"Hello there."})");
    case Road::bare_relay: return read_stream(relay->port(), "/synthesize_stream", R"({"text":"Hello there."})");
    case Road::route: break;
  }
  return read_stream(daemon->port, "/v1/vesks/" + daemon->id + "/speak/stream", kSpeakBody);
}

void run(benchmark::State& state, Road road, bool paced) {
  Engine engine;
  engine.paced = paced;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<BareRelay> relay;
  if (road == Road::route) daemon = std::make_unique<Daemon>(engine);
  if (road == Road::bare_relay) relay = std::make_unique<BareRelay>(engine.port());
  std::vector<double> all;
  std::size_t bytes = 0;
  for (auto _ : state) {
    Reading r = read_by(road, engine, relay.get(), daemon.get());
    if (r.bytes != kChunk * kChunks) state.SkipWithError("the stream came short");
    bytes += r.bytes;
    all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
  }
  report(state, all, bytes);
}

void BM_PacedEngineDirect(benchmark::State& state) { run(state, Road::direct, true); }
void BM_PacedBareRelay(benchmark::State& state) { run(state, Road::bare_relay, true); }
void BM_PacedThroughSpeakStream(benchmark::State& state) { run(state, Road::route, true); }
void BM_FloodEngineDirect(benchmark::State& state) { run(state, Road::direct, false); }
void BM_FloodBareRelay(benchmark::State& state) { run(state, Road::bare_relay, false); }
void BM_FloodThroughSpeakStream(benchmark::State& state) { run(state, Road::route, false); }

// The route and the bare relay in pairs over the same flooding engine, in alternating order:
// counters route_MBps and ref_route_MBps (medians) and per_bare_relay, the median of the
// per-pair ratios, with per_bare_relay_min and _max.
void BM_FloodRouteVsBareRelay(benchmark::State& state) {
  Engine engine;
  engine.paced = false;
  Daemon daemon(engine);
  BareRelay relay(engine.port());
  bench_support::Pairs pairs;
  for (auto _ : state) {
    Reading through, bare;
    const double megabytes = static_cast<double>(kChunk * kChunks) / 1e6;
    const auto megabytes_per_second = [&](Road road, Reading& reading) {
      return megabytes * 1000 / bench_support::millis_of([&] { reading = read_by(road, engine, &relay, &daemon); });
    };
    pairs.take([&] { return megabytes_per_second(Road::route, through); },
               [&] { return megabytes_per_second(Road::bare_relay, bare); });
    if (through.bytes != kChunk * kChunks || bare.bytes != kChunk * kChunks) state.SkipWithError("the stream came short");
  }
  pairs.report(state, "route_MBps", "per_bare_relay");
}

// The route and the bare relay in pairs over the same paced engine, in alternating order: each
// round's p50 and p99 chunk latency on both roads; counters p50_us, p99_us (the route's medians),
// ref_p50_us, ref_p99_us (the relay's), and p50_per_bare_relay and p99_per_bare_relay (the
// medians of the per-pair ratios) with their ranges.
void BM_PacedRouteVsBareRelay(benchmark::State& state) {
  Engine engine;
  engine.paced = true;
  Daemon daemon(engine);
  BareRelay relay(engine.port());
  bench_support::Pairs p50, p99;
  for (auto _ : state) {
    Reading through, bare;
    bench_support::in_turn(
        p99.size(), [&] { through = read_by(Road::route, engine, &relay, &daemon); },
        [&] { bare = read_by(Road::bare_relay, engine, &relay, &daemon); });
    if (through.bytes != kChunk * kChunks || bare.bytes != kChunk * kChunks) state.SkipWithError("the stream came short");
    p50.add(percentile(through.latency_us, 0.50), percentile(bare.latency_us, 0.50));
    p99.add(percentile(through.latency_us, 0.99), percentile(bare.latency_us, 0.99));
  }
  p50.report(state, "p50_us", "p50_per_bare_relay");
  p99.report(state, "p99_us", "p99_per_bare_relay");
}

}  // namespace

BENCHMARK(BM_PacedRouteVsBareRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(16);
BENCHMARK(BM_PacedEngineDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PacedBareRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PacedThroughSpeakStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_FloodEngineDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_FloodBareRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_FloodThroughSpeakStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_FloodRouteVsBareRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
