/*
 * Works out a CPU count from two limits, the affinity mask and the tightest cgroup quota, and
 * takes the smaller. A limit that cannot be read is passed over or replaced by a fallback, so
 * callers get a number of at least 1 and no error.
 */
#include "runtime/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace dozez::runtime {

namespace {

std::optional<std::uint64_t> read_count(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: "100x" is refused rather than read as 100.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

unsigned affinity_cpus() {
  // Masks wider than the default set (more than 1024 CPUs) need a larger one.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= 64 * 1024; cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(std::max(count, 1));
    // EINVAL means the mask is too small for the kernel's, so the next size is tried; another
    // error would not be cured by more room.
    if (errno != EINVAL) break;
  }
  // hardware_concurrency() may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The cgroup v2 path of this process ("0::/path" in /proc/self/cgroup), empty when there is none.
std::string own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

// The tightest quota of the process's cgroup and every parent up to the mount's root.
std::optional<unsigned> quota_cpus() {
  std::string path = own_cgroup();
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::optional<unsigned> tightest;
  for (;;) {
    std::ifstream in("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
    std::string text;
    if (in && std::getline(in, text)) {
      // A level without a readable cpu.max or without a quota sets no limit, and the walk goes on,
      // because a parent's quota binds its children too.
      if (auto limit = cpu_max_limit(text); limit && (!tightest || *limit < *tightest)) tightest = limit;
    }
    if (path == "/") break;
    const auto slash = path.rfind('/');
    // Goes from "/a/b" to "/a" to "/"; a slash at position 0 needs its own case, as substr would
    // give an empty path and miss the "/" that ends the loop.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return tightest;
}

}  // namespace

std::optional<unsigned> cpu_max_limit(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  const auto quota = read_count(quota_text);
  const auto period = read_count(cpu_max.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounds up: a quota of 150000 per 100000 gives 249999 / 100000 = 2 CPUs.
  const std::uint64_t cpus = (*quota + *period - 1) / *period;
  // The upper bound keeps a huge quota from being cut off by the narrowing cast.
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, 1u << 20));
}

unsigned allowed_cpus() {
  const unsigned cpus = affinity_cpus();
  const auto quota = quota_cpus();
  return std::max(1u, quota ? std::min(cpus, *quota) : cpus);
}

}  // namespace dozez::runtime
