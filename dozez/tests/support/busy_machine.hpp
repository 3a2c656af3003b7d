#pragma once
// A machine kept busy, and the CPU time of chosen threads of this process (or of a child, such as
// the daemon) read from the scheduler: what tests of "stops soon whatever the load" measure with.
#include <algorithm>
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

}  // namespace dozez::testing
