#pragma once
// A machine kept busy, the CPU time of chosen threads of this process read from the scheduler,
// and how much slower than an idle machine this one runs a thread now: what tests of "stops
// soon whatever the load" and "answers soon beside other work" measure with.
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace dozez::testing {

// The ids of this process's threads now.
inline std::set<int> thread_ids() {
  std::set<int> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stoi(task.path().filename().string()));
  }
  return ids;
}

// The ids in `now` that are not in `before`: the threads started in between.
inline std::set<int> started_since(const std::set<int>& before, const std::set<int>& now = thread_ids()) {
  std::set<int> started;
  std::ranges::set_difference(now, before, std::inserter(started, started.end()));
  return started;
}

// Seconds of CPU the threads `ids` of this process have run, by the scheduler's own count.
inline double threads_cpu_seconds(const std::set<int>& ids) {
  double total = 0;
  for (const int id : ids) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// Every core kept busy, several spinning threads to a core, for as long as it lives.
class BusyMachine {
 public:
  explicit BusyMachine(unsigned per_core) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency()) * per_core;
    for (unsigned i = 0; i < n; ++i) {
      spinners_.emplace_back([](std::stop_token stop) {
        std::uint64_t x = 1;
        while (!stop.stop_requested()) {
          for (int k = 0; k < 10'000; ++k) x = x * 6364136223846793005u + 1442695040888963407u;
          asm volatile("" : "+r"(x));
        }
      });
    }
  }

  // Every spinner told to stop before any is joined: joined one by one, each would wait for its
  // turn among all the others still spinning.
  ~BusyMachine() {
    for (std::jthread& s : spinners_) s.request_stop();
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

 private:
  std::vector<std::jthread> spinners_;
};

// How many times longer than on an idle machine a thread of this process now takes to get a small
// piece of work done, its wake-ups included: about 1 on an idle machine, about the number of
// threads that share a CPU on a busy one. A test whose point is that something answers within a
// time (beside work of its own that must not hold it up) multiplies that time by it: the bound
// is the same as ever on an idle machine and follows the load on a busy one, while a fault that
// holds the answer up for the length of that work still shows. It measures for as long as it
// lives, or until stop(): a thread of its own runs a millisecond of CPU at a time with a nap
// between, and the factor is the real time the pieces took, with what the naps overran, over
// their CPU time.
class Slowdown {
 public:
  Slowdown()
      : probe_([this](std::stop_token stop) {
          ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // a nap ends when asked, not up to 50 µs later
          constexpr std::chrono::nanoseconds kPiece = std::chrono::milliseconds(1);
          constexpr std::chrono::nanoseconds kNap = std::chrono::milliseconds(3);
          while (!stop.stop_requested()) {
            const auto began = std::chrono::steady_clock::now();
            const auto cpu_began = thread_cpu();
            std::uint64_t x = 1;
            while (thread_cpu() - cpu_began < kPiece) {
              for (int k = 0; k < 1000; ++k) x = x * 6364136223846793005u + 1442695040888963407u;
              asm volatile("" : "+r"(x));
            }
            const auto cpu = thread_cpu() - cpu_began;
            const auto worked = std::chrono::steady_clock::now() - began;
            const auto napped = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(kNap);
            const auto overran = std::max(std::chrono::nanoseconds(0), std::chrono::steady_clock::now() - napped - kNap);
            wall_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(worked + overran).count();
            cpu_ns_ += cpu.count();
          }
        }) {}
  Slowdown(const Slowdown&) = delete;
  Slowdown& operator=(const Slowdown&) = delete;

  // Ends the probe: the factor stays what it measured until now. A test whose own work would
  // count as load (and so loosen its bound on an idle machine) stops it before that work.
  void stop() {
    probe_.request_stop();
    if (probe_.joinable()) probe_.join();
  }

  // The factor so far, 1 at the least.
  double factor() const {
    const double cpu = static_cast<double>(cpu_ns_.load());
    return cpu > 0 ? std::max(1.0, static_cast<double>(wall_ns_.load()) / cpu) : 1.0;
  }
  // `bound` as long as this machine makes it now.
  std::chrono::milliseconds scaled(std::chrono::milliseconds bound) const {
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(bound.count()) * factor()));
  }

 private:
  static std::chrono::nanoseconds thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

  std::atomic<std::int64_t> wall_ns_{0};
  std::atomic<std::int64_t> cpu_ns_{0};
  std::jthread probe_;
};

}  // namespace dozez::testing
