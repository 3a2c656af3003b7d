#pragma once
// A machine kept busy, the CPU time of chosen threads of this process (or of a child, such as
// the daemon) read from the scheduler, and how much slower than an idle machine this one runs a
// thread now: what tests of "stops soon whatever the load" and "answers soon beside other work"
// measure with.
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace dozez::testing {

// The folder of a process's threads: this process's when `pid` is 0.
inline std::filesystem::path task_dir(int pid = 0) {
  return std::filesystem::path("/proc") / (pid == 0 ? std::string("self") : std::to_string(pid)) / "task";
}

// The ids of the threads of process `pid` (0: this one) now; none once it has ended.
inline std::set<int> thread_ids(int pid = 0) {
  std::set<int> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(task_dir(pid), ec), end; !ec && it != end; it.increment(ec)) {
    ids.insert(std::stoi(it->path().filename().string()));
  }
  return ids;
}

// The ids in `now` that are not in `before`: the threads started in between.
inline std::set<int> started_since(const std::set<int>& before, const std::set<int>& now = thread_ids()) {
  std::set<int> started;
  std::ranges::set_difference(now, before, std::inserter(started, started.end()));
  return started;
}

// Seconds of CPU the threads `ids` of process `pid` (0: this one) have run, by the scheduler's
// own count; a thread that has ended counts nothing.
inline double threads_cpu_seconds(const std::set<int>& ids, int pid = 0) {
  double total = 0;
  for (const int id : ids) {
    std::ifstream in(task_dir(pid) / std::to_string(id) / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// Seconds of CPU every thread of process `pid` has run, those that have ended included: the
// kernel's own count for the process, which keeps what a thread ran once it has gone.
inline double process_cpu_seconds(int pid) {
  clockid_t clock{};
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU time of a process's threads, looked at often: each look gives what they ran since the
// last (a thread first seen counted from its start), so that a thread that starts or ends between
// two looks hides no more than one interval.
class ThreadWatch {
 public:
  // This process's threads started from now on.
  ThreadWatch() : left_out_(thread_ids()) {}
  // Every thread of process `pid` but those named `except`: the ones it runs now counted from now,
  // the others from their start.
  static ThreadWatch every_thread_of(int pid, std::string except = {}) {
    ThreadWatch watch(pid);
    watch.except_ = std::move(except);
    for (const int id : thread_ids(pid)) watch.seen_[id] = threads_cpu_seconds({id}, pid);
    return watch;
  }

  // Thread `id` counted no more from now on.
  void leave_out(int id) {
    left_out_.insert(id);
    seen_.erase(id);
  }

  double look() {
    double ran = 0;
    last_runners_.clear();
    for (const int id : started_since(left_out_, thread_ids(pid_))) {
      if (!except_.empty() && name(id) == except_) continue;
      const double now = threads_cpu_seconds({id}, pid_);
      double& last = seen_[id];
      if (now > last) {
        ran += now - last;
        last_runners_.insert(id);
      }
      last = std::max(last, now);
    }
    return ran;
  }
  // The names of the threads that ran in the last look's interval, for a failure's message.
  std::string last_runners() const {
    std::string names;
    for (const int id : last_runners_) {
      const std::string n = name(id);
      names += (names.empty() ? "" : ", ") + (n.empty() ? std::to_string(id) : n);
    }
    return names;
  }

 private:
  explicit ThreadWatch(int pid) : pid_(pid) {}
  // The thread's name; empty once it has ended.
  std::string name(int id) const {
    std::ifstream in(task_dir(pid_) / std::to_string(id) / "comm");
    std::string n;
    std::getline(in, n);
    return n;
  }

  int pid_ = 0;
  std::string except_;
  std::set<int> left_out_;
  std::map<int, double> seen_;
  std::set<int> last_runners_;
};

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
