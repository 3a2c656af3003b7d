// The event stream under load: 50 browsers on loopback, 10,000 events per round. Items per second
// are frames delivered (events x subscribers); the counters give the daemon's CPU time (server
// threads plus the publishing calls) per event published and per frame delivered.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/events.hpp"
#include "http/server.hpp"

namespace asio = boost::asio;
using namespace dozez;

namespace {

constexpr int kSubscribers = 50;
constexpr int kEvents = 10'000;
// These threads all run the one io_context, and their CPU time is summed as the server's share.
constexpr int kServerThreads = 2;

// Reads a CPU-time clock, which stands still while its thread sleeps or waits. Seconds and
// nanoseconds are joined: 1 s and 500,000,000 ns give 1.5.
double cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reads another thread's CPU clock through its native handle, so the thread must not have been
// joined yet. A failed lookup counts as 0.
double thread_cpu(std::thread& t) {
  clockid_t id;
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  return cpu_seconds(id);
}

// Returns a blocking socket that the caller must close, placed just past the response header.
int open_stream(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  const std::string req = "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) throw std::runtime_error("send");
  // The header; no frame can follow it before the first event is published.
  std::string head;
  char c;
  // One byte at a time, so that nothing after the blank line is taken from the stream and lost to
  // the frame count.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) throw std::runtime_error("header");
    head += c;
  }
  return fd;
}

// Reads every stream and counts the frames each has received (each ends with a blank line).
struct Readers {
  // The thread starts in the body, when the counters and the stop flag are already built; run()
  // uses both at once.
  explicit Readers(const std::vector<int>& fds) : fds(fds), frames(fds.size()) {
    thread = std::thread([this] { run(); });
  }
  // The join must come before the members go, since run() reads them until it sees the flag.
  ~Readers() {
    stop = true;
    thread.join();
  }

  void run() {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    // The last byte of each stream, kept between reads: if one read ends in "\n" and the next
    // begins with "\n", the frame is still counted.
    std::vector<char> last(fds.size(), 0);
    std::vector<char> buf(64 * 1024);
    while (!stop) {
      // The 10 ms limit bounds how long a raised stop flag goes unnoticed when no stream has data.
      if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        std::uint64_t found = 0;
        char prev = last[i];
        for (ssize_t k = 0; k < n; ++k) {
          // Counts pairs of adjacent newlines, so "data: x\n\n" adds one. This relies on bare "\n"
          // line ends; "\r\n" would never match.
          if (buf[k] == '\n' && prev == '\n') ++found;
          prev = buf[k];
        }
        last[i] = prev;
        // Relaxed is enough: the count is the whole message, and no other data is read on the
        // strength of it.
        frames[i].fetch_add(found, std::memory_order_relaxed);
      }
    }
  }

  // The least count over the streams, so each subscriber has received at least this many frames.
  // With no streams it is UINT64_MAX.
  std::uint64_t slowest() const {
    std::uint64_t m = UINT64_MAX;
    for (const auto& f : frames) m = std::min<std::uint64_t>(m, f.load(std::memory_order_relaxed));
    return m;
  }

  std::vector<int> fds;
  // Atomics cannot be moved, so the vector gets its full size in the constructor and must not
  // grow.
  std::vector<std::atomic<std::uint64_t>> frames;
  std::atomic<bool> stop{false};
  std::thread thread;
};

void BM_EventStreamFanOut(benchmark::State& state) {
  world::EventSender sender(world::kEventCapacity);
  auto counter = std::make_shared<runtime::OpenCount>();
  auto router = std::make_shared<http::Router>();
  // The handler holds the sender by reference, so the sender has to outlive the server; it is
  // declared first for that.
  api::add_event_stream(*router, [&sender] { return sender.subscribe(); }, counter);

  asio::io_context ioc;
  // Keeps ioc.run() from returning whenever the server has nothing pending.
  auto guard = asio::make_work_guard(ioc);
  http::Server server(ioc, router);
  const std::uint16_t port = server.listen("127.0.0.1", 0).value();
  server.start();
  std::vector<std::thread> threads;
  for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([&ioc] { ioc.run(); });

  std::vector<int> fds;
  for (int i = 0; i < kSubscribers; ++i) fds.push_back(open_stream(port));
  while (sender.subscriber_count() < kSubscribers) std::this_thread::yield();
  Readers readers(fds);

  double daemon_cpu = 0;
  // Never reset between rounds, like the readers' counts, so the two stay comparable.
  std::uint64_t published = 0;
  const std::string vesk_id = "3f9a0c2b7d1e4a55";
  for (auto _ : state) {
    double server_before = 0;
    for (auto& t : threads) server_before += thread_cpu(t);
    double publish_cpu = 0;
    for (int i = 0; i < kEvents; ++i) {
      // Stay inside the ring so that no subscriber skips: every frame is delivered.
      while (published - readers.slowest() > world::kEventCapacity / 2)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      // Built before the clock is read, so its cost is not charged to publishing. Forty events in
      // a row share a message id: 0 to 39 carry "m0", 40 starts "m1".
      world::WorldEvent e = world::events::ChatToken{vesk_id, "m" + std::to_string(i / 40), "word" + std::to_string(i) + " "};
      const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      sender.send(std::move(e));
      publish_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
      ++published;
    }
    while (readers.slowest() < published) std::this_thread::sleep_for(std::chrono::microseconds(50));
    double server_after = 0;
    for (auto& t : threads) server_after += thread_cpu(t);
    // The server's clocks are read again after the slowest reader has caught up, so the round's
    // deliveries are included; this thread's sleeps and event building are not.
    daemon_cpu += server_after - server_before + publish_cpu;
  }

  const double events = static_cast<double>(state.iterations()) * kEvents;
  state.SetItemsProcessed(static_cast<std::int64_t>(events * kSubscribers));
  state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
  // With 5 rounds there are 50,000 events and 2,500,000 frames, so 1 s of CPU time would give 20
  // us per event and 0.4 us per frame.
  state.counters["cpu_us_per_event"] = daemon_cpu * 1e6 / events;
  state.counters["cpu_us_per_frame"] = daemon_cpu * 1e6 / (events * kSubscribers);

  for (int fd : fds) ::close(fd);
  server.stop();
  // Must precede the joins: while the guard is held, run() does not return and they would wait
  // forever.
  guard.reset();
  for (auto& t : threads) t.join();
}

}  // namespace

// Real time, because the delivery happens on other threads and this one mostly sleeps; its own CPU
// time would inflate the rates.
BENCHMARK(BM_EventStreamFanOut)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
