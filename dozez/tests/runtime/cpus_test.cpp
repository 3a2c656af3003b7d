// The CPU count threads are sized from: the affinity mask bounded by a cgroup CPU quota.
#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/cpus.hpp"
#include "runtime/parallel.hpp"
#include "runtime/runtime.hpp"

namespace dozez::runtime {
namespace {

std::vector<int> cpus_in_mask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// What allowed_cpus() answers on a fresh thread pinned to the first `n` CPUs of the mask.
unsigned allowed_on_thread_pinned_to(const std::vector<int>& cpus, std::size_t n) {
  unsigned seen = 0;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    seen = allowed_cpus();
  });
  t.join();
  return seen;
}

TEST(AllowedCpus, FollowsTheAffinityMaskWithinTheQuota) {
  const auto cpus = cpus_in_mask();
  ASSERT_FALSE(cpus.empty());
  // The quota, if any, bounds the whole mask; it is what the full mask answers above the mask.
  const unsigned full = allowed_cpus();
  EXPECT_GE(full, 1u);
  EXPECT_LE(full, cpus.size());
  EXPECT_EQ(allowed_on_thread_pinned_to(cpus, 1), 1u);
  if (cpus.size() >= 3) {
    EXPECT_EQ(allowed_on_thread_pinned_to(cpus, 3), std::min(3u, full));
  }
  EXPECT_EQ(allowed_on_thread_pinned_to(cpus, cpus.size()), full);
}

TEST(AllowedCpus, SizesTheRuntimeAndCpuWork) {
  const auto cpus = cpus_in_mask();
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[0], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(cpu_threads(), 1u);
    EXPECT_EQ(Runtime::default_threads(), 1u);
    Runtime rt;
    EXPECT_EQ(rt.threads(), 1u);
  });
  t.join();
}

TEST(CpuMaxLimit, ReadsCgroupQuotas) {
  const struct {
    std::string_view text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000", std::nullopt},
      {"max 100000\n", std::nullopt},
      {"150000 100000", 2u},  // a part of a CPU still gets a thread
      {"50000 100000", 1u},
      {"100000 100000\n", 1u},
      {"400000 100000", 4u},
      {"", std::nullopt},
      {"max", std::nullopt},
      {"100000", std::nullopt},
      {"abc 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"0 100000", std::nullopt},
      {"-5 100000", std::nullopt},
      {"100000 100000 7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_limit(c.text), c.cpus) << "'" << c.text << "'";
}

}  // namespace
}  // namespace dozez::runtime
