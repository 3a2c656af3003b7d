#pragma once
// Memory logs for the World benchmarks: one signing key and one pair of lane keys for every log,
// and a log of n entries whose kind and text the caller picks per index.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "vesk/keys.hpp"
#include "vesk/memory.hpp"

namespace bench_support {

inline const vesk::SecretKey& log_signer() {
  static const vesk::SecretKey key = vesk::SecretKey::generate();
  return key;
}

inline const vesk::memory::LaneKeys& log_lanes() {
  static const vesk::memory::LaneKeys keys =
      vesk::memory::lane_keys(vesk::as_bytes("bench lanes"));
  return keys;
}

// `entry(i)` gives the kind and text of entry i; entries are a millisecond apart.
template <class Entry>
vesk::memory::MemoryLog build_log(std::size_t n, Entry&& entry) {
  vesk::memory::MemoryLog log;
  log.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::pair<vesk::memory::MemoryKind, std::string> made = entry(i);
    if (!vesk::memory::append(log, log_lanes(), log_signer(), made.first,
                              vesk::as_bytes(made.second), 1'700'000'000'000 + i)) {
      std::abort();
    }
  }
  return log;
}

}  // namespace bench_support
