#pragma once
// Resident memory of this process, for benchmarks that hold memory flat: figures in KiB from
// /proc/self/status, and a reset of the peak so that one step can be measured alone.
#include <cstddef>
#include <fstream>
#include <string>

namespace bench_support {

// A figure such as "VmRSS:" (now) or "VmHWM:" (the peak since the last reset_peak) in KiB.
inline std::size_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::string(key).size()));
  }
  return 0;
}

inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench_support
