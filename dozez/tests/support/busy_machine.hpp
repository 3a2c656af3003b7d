#pragma once
// A machine kept busy, and the CPU time of chosen threads of this process read from the
// scheduler: what tests of "stops soon whatever the load" measure with.
#include <algorithm>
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

}  // namespace dozez::testing
