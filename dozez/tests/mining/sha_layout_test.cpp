// The SHA layouts judged while the CPU back end mines: the judge on injected rates, chunk by
// chunk as the back end's threads report them, and the back end mixing the two layouts in its
// batches on a CPU that has them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "gpu/cpu_kernel.hpp"
#include "gpu/miner.hpp"
#include "gpu/sha_layout.hpp"
#include "kernel_support.hpp"

namespace dozez::gpu {
namespace {

constexpr CpuImpl kFour = CpuImpl::ShaNi;
constexpr CpuImpl kEight = CpuImpl::ShaNiEightWay;

// Runs `chunks` chunks of 10 ms of CPU time each through the judge, each layout at its rate.
void mine(ShaLayoutJudge& judge, const std::map<CpuImpl, double>& rate, int chunks) {
  for (int i = 0; i < chunks; ++i) {
    const CpuImpl layout = judge.next_chunk();
    judge.ran(layout, static_cast<std::uint64_t>(rate.at(layout) * 0.01), 0.01);
  }
}

// Chunks enough for the probed layout to sum its judging time: one in sixteen of them.
constexpr int kPeriod = static_cast<int>(ShaLayoutJudge::kJudgeSeconds / 0.01) * ShaLayoutJudge::kProbeEvery;
// Two probes, clear of the sum's rounding at the period's end.
constexpr int kSlack = 2 * ShaLayoutJudge::kProbeEvery;

TEST(ShaLayoutJudge, KeepsNoLayoutRunningAtTheOthersFifthBehind) {
  struct Case {
    const char* what;
    CpuImpl start;
    double four, eight;
    CpuImpl after;
  };
  const Case cases[] = {
      {"eight-way sags to 0.8 of four-way", kEight, 1'000'000, 800'000, kFour},
      {"eight-way's lead shrinks to 5%", kEight, 1'000'000, 1'050'000, kFour},
      {"eight-way keeps a clear lead", kEight, 1'000'000, 1'150'000, kEight},
      {"four-way at 0.8 of eight-way", kFour, 800'000, 1'000'000, kEight},
      {"eight-way only 5% ahead", kFour, 1'000'000, 1'050'000, kFour},
      {"four-way ahead", kFour, 1'000'000, 900'000, kFour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShaLayoutJudge judge(c.start);
    const std::map<CpuImpl, double> rate = {{kFour, c.four}, {kEight, c.eight}};
    // Not judged before the probed layout has run its time.
    mine(judge, rate, kPeriod - kSlack);
    EXPECT_EQ(judge.current(), c.start);
    mine(judge, rate, 2 * kSlack);
    EXPECT_EQ(judge.current(), c.after);
  }
}

TEST(ShaLayoutJudge, ProbesOneChunkInSixteenAndFollowsTheSpellsOfTheMachine) {
  ShaLayoutJudge judge(kFour);
  mine(judge, {{kFour, 1'000'000}, {kEight, 1'000'000}}, 160);
  EXPECT_EQ(judge.chunks_on(kEight), 10u);
  EXPECT_EQ(judge.chunks_on(kFour), 150u);

  // A quiet spell, in which eight-way leads; a busy one, in which it sags; quiet again. Each
  // period is judged on its own rates, not on what came before.
  const std::map<CpuImpl, double> quiet = {{kFour, 1'000'000}, {kEight, 1'300'000}};
  const std::map<CpuImpl, double> busy = {{kFour, 1'000'000}, {kEight, 750'000}};
  mine(judge, quiet, kPeriod + kSlack);
  EXPECT_EQ(judge.current(), kEight);
  mine(judge, busy, kPeriod + kSlack);
  EXPECT_EQ(judge.current(), kFour);
  mine(judge, quiet, kPeriod + kSlack);
  EXPECT_EQ(judge.current(), kEight);
  // Now four-way is the probe.
  const std::uint64_t four_before = judge.chunks_on(kFour);
  mine(judge, quiet, 32);
  EXPECT_EQ(judge.chunks_on(kFour) - four_before, 2u);
}

// On a CPU with the SHA extensions the back end runs both layouts within its batches, and the
// outcome is still the whole batch's.
TEST(CpuBackend, OnTheShaExtensionsItsBatchesMixBothLayoutsWithoutChangingTheOutcome) {
  const auto impls = available_cpu_impls();
  if (std::ranges::find(impls, kFour) == impls.end()) GTEST_SKIP() << "no SHA extensions on this CPU";
  std::mt19937 rng(31);
  const test::Header header = test::random_header(rng);
  const std::array<std::uint32_t, 8> tgt = {0x01ffffff, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  const Params p = test::params_for(header, 0xFFFFF000, 4'099, 3, tgt);
  const Output expected = test::run(p, CpuImpl::Portable);
  for (const CpuImpl start : {kFour, kEight}) {
    CpuBackend backend(p.count, 3, start);
    ASSERT_NE(backend.layout_judge(), nullptr);
    for (int again = 0; again < 4; ++again) {
      const Output got = backend.run(p);
      EXPECT_EQ(got.found, expected.found);
      EXPECT_EQ(got.best, expected.best);
      EXPECT_EQ(got.best2, expected.best2);
    }
    EXPECT_GT(backend.layout_judge()->chunks_on(kFour), 0u);
    EXPECT_GT(backend.layout_judge()->chunks_on(kEight), 0u);
    EXPECT_TRUE(is_sha_layout(backend.impl()));
  }
  EXPECT_EQ(CpuBackend(256, 1, CpuImpl::Portable).layout_judge(), nullptr);
}

}  // namespace
}  // namespace dozez::gpu
