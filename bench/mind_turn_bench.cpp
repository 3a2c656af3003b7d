// A streamed reply from the mind to the browser: a model endpoint on loopback writes a reply of
// 1,000 pieces, one at a time, to a mind turn on the plain road (an OpenAI-compatible provider),
// and a client of GET /v1/events reads each piece's chat.token frame. Per piece it measures the
// time from the endpoint's write to the client's read. The references, in the same run, are the
// same endpoint writing the same pieces straight to a loopback client (one hop, no daemon), and
// through a bare relay thread that sends on what it receives (two hops, no parsing). The turn and
// the two-hop relay run in alternating pairs; p99_per_two_hop is the median of the rounds' own
// p99 ratios, with its range.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/events.hpp"
#include "chain/backend.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "support/pairs.hpp"
#include "vesk/keys.hpp"
#include "vesk/memory.hpp"
#include "world/memory_log.hpp"
#include "world/mind_turn.hpp"
#include "world/world.hpp"

namespace asio = boost::asio;
using namespace dozez;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPieces = 1000;

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  no_delay(fd);
  return fd;
}

void send_all(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    at += static_cast<std::size_t>(n);
  }
}

std::string piece_event(int i) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"w" + std::to_string(i) + " \"}}]}\n\n";
}

// Reads `fd` on a thread of its own and stamps each frame that holds `marker` as it arrives.
struct FrameReader {
  FrameReader(int fd, std::string marker) : fd(fd), marker(std::move(marker)), stamps(kPieces) {
    thread = std::thread([this] { run(); });
  }
  ~FrameReader() { thread.join(); }

  void run() {
    std::string pending;
    char buf[16 * 1024];
    while (seen.load() < kPieces) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      const auto now = Clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find("\n\n")) != std::string::npos) {
        if (std::string_view(pending).substr(0, end).find(marker) != std::string_view::npos) {
          const int i = seen.load();
          if (i < kPieces) stamps[static_cast<std::size_t>(i)] = now;
          seen.store(i + 1);
        }
        pending.erase(0, end + 2);
      }
    }
  }

  int fd;
  std::string marker;
  std::vector<Clock::time_point> stamps;
  std::atomic<int> seen{0};
  std::thread thread;
};

// Writes the pieces one at a time, each once the reader has the one before; gives the microseconds
// from each write to its read.
std::vector<double> pace_pieces(int fd, FrameReader& reader) {
  std::vector<Clock::time_point> written(kPieces);
  for (int i = 0; i < kPieces; ++i) {
    written[static_cast<std::size_t>(i)] = Clock::now();
    send_all(fd, piece_event(i));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (reader.seen.load() <= i)
      if (Clock::now() > until) throw std::runtime_error("a piece never arrived");
  }
  std::vector<double> micros;
  for (std::size_t i = 0; i < written.size(); ++i)
    micros.push_back(std::chrono::duration<double, std::micro>(reader.stamps[i] - written[i]).count());
  return micros;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Reads one request head (and its body, by its length) from `fd`.
void read_request(int fd) {
  std::string got;
  char buf[4096];
  std::size_t body_at = std::string::npos, length = 0;
  while (body_at == std::string::npos || got.size() < body_at + length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("request");
    got.append(buf, static_cast<std::size_t>(n));
    if (body_at == std::string::npos && (body_at = got.find("\r\n\r\n")) != std::string::npos) {
      body_at += 4;
      std::string head = got.substr(0, body_at);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto at = head.find("content-length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
    }
  }
}

world::WorldPtr bench_world(world::EventSender events, asio::any_io_executor executor) {
  world::WorldState state(vesk::SecretKey::generate(), vesk::SecretKey::generate());
  state.vesk.id = "v-bench";
  state.vesk.name = "Pip";
  state.profile.origin_sealed = true;
  state.keys.lanes = vesk::memory::lane_keys(vesk::as_bytes("lanes of the bench Vesk"));
  return std::make_shared<world::World>("v-bench", 0, std::filesystem::path(), chain::make_sim(false),
                                        world::WorldContext{std::move(events), std::move(executor)},
                                        std::move(state));
}

// The node is never found: no pulse, no ground truth, no waiting on it.
world::TurnSources nodeless() {
  world::TurnSources sources;
  sources.reads.node_dir.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  sources.reads.node_dir.run_capture = [](const std::vector<std::string>&) -> std::optional<std::string> {
    return std::nullopt;
  };
  sources.reads.miner = [] { return mining::MiningStatus{}; };
  return sources;
}

void BM_MindTurnPieceToBrowser(benchmark::State& state) {
  runtime::Runtime rt{2};
  world::EventSender events(world::kEventCapacity);
  auto connections = std::make_shared<runtime::OpenCount>();
  auto router = std::make_shared<http::Router>();
  api::add_event_stream(*router, [&events] { return events.subscribe(); }, connections);
  // The event stream is served on the runtime the World's tasks run on, as in the daemon.
  http::Server server(rt.context(), router);
  const std::uint16_t events_port = server.listen("127.0.0.1", 0).value();
  server.start();

  std::uint16_t model_port = 0;
  const int model_listener = listen_loopback(model_port);
  const llm::MindConfig mind{"groq", "http://127.0.0.1:" + std::to_string(model_port), "", "bench-model"};
  auto world = bench_world(events, rt.executor());
  const auto sources = nodeless();

  // The browser, for every round.
  const int browser = connect_loopback(events_port);
  send_all(browser, "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(events_port) + "\r\n\r\n");
  while (events.subscriber_count() == 0) std::this_thread::yield();

  // One round: the turn's 1,000 pieces through the daemon.
  const auto turn_round = [&] {
    FrameReader reader(browser, "\"kind\":\"chat.token\"");
    // The owner's line waits for its reply, as the chat route leaves it.
    const auto line = world::memory_append(*world, vesk::memory::MemoryKind::Conversation,
                                           "owner: tell me a long story", world::await_reply);
    if (!line) throw std::runtime_error("cannot append the owner's line");
    auto done = asio::co_spawn(rt.executor(), world::mind_turn(mind, world, sources), asio::use_future);
    const int model = ::accept(model_listener, nullptr, nullptr);
    no_delay(model);
    read_request(model);
    send_all(model, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    auto micros = pace_pieces(model, reader);
    send_all(model, "data: [DONE]\n\n");
    ::close(model);
    done.get();
    return micros;
  };

  // The one-hop reference: the same pieces straight to a loopback client.
  const auto direct_round = [] {
    std::uint16_t direct_port = 0;
    const int direct_listener = listen_loopback(direct_port);
    const int client = connect_loopback(direct_port);
    const int writer = ::accept(direct_listener, nullptr, nullptr);
    no_delay(writer);
    std::vector<double> micros;
    {
      FrameReader direct(client, "\"content\"");
      micros = pace_pieces(writer, direct);
    }
    ::close(writer);
    ::close(client);
    ::close(direct_listener);
    return micros;
  };

  // The two-hop reference: a bare relay thread takes the endpoint's bytes and sends them on to
  // the client as they come, with no parsing: what any relay in between must at least cost.
  const auto two_hop_round = [] {
    std::uint16_t in_port = 0, out_port = 0;
    const int in_listener = listen_loopback(in_port);
    const int out_listener = listen_loopback(out_port);
    const int far_client = connect_loopback(out_port);
    const int relay_out = ::accept(out_listener, nullptr, nullptr);
    no_delay(relay_out);
    const int endpoint = connect_loopback(in_port);
    const int relay_in = ::accept(in_listener, nullptr, nullptr);
    std::thread relay([relay_in, relay_out] {
      char buf[16 * 1024];
      for (;;) {
        const ssize_t n = ::recv(relay_in, buf, sizeof buf, 0);
        if (n <= 0) return;
        send_all(relay_out, std::string(buf, static_cast<std::size_t>(n)));
      }
    });
    std::vector<double> micros;
    {
      FrameReader relayed(far_client, "\"content\"");
      micros = pace_pieces(endpoint, relayed);
    }
    ::shutdown(endpoint, SHUT_WR);
    relay.join();
    for (const int fd : {endpoint, relay_in, relay_out, far_client, in_listener, out_listener}) ::close(fd);
    return micros;
  };

  // Each round times the turn and the two-hop relay back to back, in turns (bench_support::Pairs:
  // the turn first in even rounds, the relay first in odd ones), then the one-hop reference; the
  // ratios are those of each round's own percentiles.
  bench_support::Pairs p99, p50;
  std::vector<double> direct_p50, direct_p99;
  for (auto _ : state) {
    std::vector<double> turn, two_hop;
    bench_support::in_turn(p99.size(), [&] { turn = turn_round(); }, [&] { two_hop = two_hop_round(); });
    p99.add(percentile(turn, 0.99), percentile(two_hop, 0.99));
    p50.add(percentile(turn, 0.5), percentile(two_hop, 0.5));
    const auto direct = direct_round();
    direct_p50.push_back(percentile(direct, 0.5));
    direct_p99.push_back(percentile(direct, 0.99));
  }
  // "p99_us" and "two_hop_p99_us" are medians over the rounds, as are the one-hop figures.
  p99.report(state, "p99_us", "p99_per_two_hop");
  p50.report(state, "p50_us", "p50_per_two_hop");
  for (const char* name : {"p99_us", "p50_us"}) {
    state.counters["two_hop_" + std::string(name)] = state.counters["ref_" + std::string(name)];
    state.counters.erase("ref_" + std::string(name));
  }
  state.counters["one_hop_p50_us"] = bench_support::median(direct_p50);
  state.counters["one_hop_p99_us"] = bench_support::median(direct_p99);
  state.SetItemsProcessed(static_cast<std::int64_t>(p99.size()) * kPieces);
  ::close(browser);

  ::close(model_listener);
  server.stop();
}

}  // namespace

BENCHMARK(BM_MindTurnPieceToBrowser)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
