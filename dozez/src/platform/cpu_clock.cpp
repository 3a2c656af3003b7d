#include "platform/cpu_clock.hpp"

#include <time.h>

#include <chrono>

namespace dozez::platform {

double thread_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) {
    // No per-thread clock: wall time still moves, so a timed loop still ends.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace dozez::platform
