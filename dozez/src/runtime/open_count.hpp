#pragma once
// How many of something are open now (the browser's event streams), and how many were ever
// opened. A watch that samples the count from time to time would miss one that opened and
// closed between two samples; the second number shows it.
#include <atomic>
#include <cstdint>

namespace dozez::runtime {

struct OpenCount {
  std::atomic<std::uint64_t> open{0};
  std::atomic<std::uint64_t> opened{0};  // only grows

  // Counted as opened before it counts as open: a sample that finds it open also finds it opened.
  void enter() {
    opened.fetch_add(1);
    open.fetch_add(1);
  }
  void leave() { open.fetch_sub(1); }
};

}  // namespace dozez::runtime
