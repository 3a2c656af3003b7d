// The nonce-search kernel on the CPU: its SHA-256 compression against OpenSSL, every CPU
// implementation against a naive scan that hashes each full header with vesk::crypto::sha256d,
// and the calibration that picks the implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>

#include "gpu/cpu_kernel.hpp"
#include "gpu/device_listing.hpp"
#include "gpu/kernel.hpp"
#include "gpu/miner.hpp"
#include "gpu/sha256_compress.hpp"
#include "gpu/vulkan_backend.hpp"
#include "kernel_support.hpp"
#include "mining/block.hpp"
#include "platform/cpu_clock.hpp"
#include "support/scoped_env.hpp"
#include "vulkan_support.hpp"

namespace {

using dozez::gpu::CpuImpl;
using dozez::gpu::kNone;
using dozez::gpu::Output;
using dozez::gpu::Params;
using namespace dozez::gpu::test;

std::string impl_label(const testing::TestParamInfo<CpuImpl>& info) {
  switch (info.param) {
    case CpuImpl::Portable:
      return "Portable";
    case CpuImpl::Avx2:
      return "Avx2";
    case CpuImpl::ShaNi:
      return "ShaNi";
    case CpuImpl::ShaNiEightWay:
      return "ShaNiEightWay";
    case CpuImpl::Avx512:
      return "Avx512";
  }
  return "Unknown";
}

}  // namespace

namespace dozez::gpu {
void PrintTo(CpuImpl impl, std::ostream* os) { *os << cpu_impl_name(impl); }
}  // namespace dozez::gpu

TEST(Sha256Compress, MatchesOpenSslOnPaddedMessagesOfManyLengths) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len <= 300; ++len) {
    for (int round = 0; round < 4; ++round) {
      vesk::Bytes msg(len);
      for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
      vesk::Bytes padded = msg;
      padded.push_back(0x80);
      while (padded.size() % 64 != 56) padded.push_back(0);
      const std::uint64_t bits = std::uint64_t{len} * 8;
      for (int i = 7; i >= 0; --i) padded.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));

      auto state = dozez::gpu::SHA256_INITIAL_STATE;
      for (std::size_t off = 0; off < padded.size(); off += 64) {
        std::array<std::uint32_t, 16> block{};
        for (int i = 0; i < 16; ++i) {
          const std::size_t at = off + 4 * static_cast<std::size_t>(i);
          block[i] = std::uint32_t{padded[at]} << 24 | std::uint32_t{padded[at + 1]} << 16 |
                     std::uint32_t{padded[at + 2]} << 8 | std::uint32_t{padded[at + 3]};
        }
        dozez::gpu::sha256_compress(state, block);
      }
      vesk::Bytes ours;
      for (auto w : state) {
        for (int i = 3; i >= 0; --i) ours.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
      }
      const auto expected = vesk::crypto::sha256(msg);
      ASSERT_EQ(vesk::hex::encode(ours), vesk::hex::encode(expected)) << "length " << len;
    }
  }
}

TEST(CpuKernelImpls, PortableIsAlwaysThereAndTheBestIsTheFastestListed) {
  const auto impls = dozez::gpu::available_cpu_impls();
  ASSERT_FALSE(impls.empty());
  EXPECT_EQ(impls.front(), CpuImpl::Portable);
  ASSERT_TRUE(dozez::gpu::best_cpu_rate()) << "no kernel of this CPU gives its known answer";
  const dozez::gpu::CpuRate best = *dozez::gpu::best_cpu_rate();
  EXPECT_NE(std::find(impls.begin(), impls.end(), best.impl), impls.end());
  EXPECT_EQ(dozez::gpu::best_cpu_impl(), best.impl);
  EXPECT_GT(best.hashes_per_second, 0.0);
  // Chosen by speed, not by list order: the portable kernel never wins over a vector one.
  if (impls.size() > 1) {
    EXPECT_NE(best.impl, CpuImpl::Portable);
  }
}

// The calibration's decision rule on scripted window rates: each case lists, per
// implementation, the rates its windows report in the order they are timed.
TEST(CpuCalibration, PicksTheHighestMedianRateOverItsWindows) {
  const std::vector<CpuImpl> impls = {CpuImpl::ShaNi, CpuImpl::Avx512};
  struct Case {
    const char* what;
    std::vector<std::vector<double>> windows;  // per implementation, per round
    CpuImpl expected;
    double rate;
  };
  const Case cases[] = {
      {"steady rates: the faster wins", {{20, 20, 20, 20, 20}, {23, 23, 23, 23, 23}}, CpuImpl::Avx512, 23},
      // The best of the windows, or their mean, would pick the SHA extensions here.
      {"two lucky windows decide nothing", {{40, 20, 41, 20, 20}, {23, 23, 23, 23, 23}}, CpuImpl::Avx512, 23},
      // The worst of the windows, or their mean, would pick the SHA extensions here.
      {"two spoilt windows decide nothing", {{20, 20, 20, 20, 20}, {23, 4, 23, 5, 24}}, CpuImpl::Avx512, 23},
      {"the slower in most rounds loses", {{22, 24, 22, 24, 24}, {23, 23, 23, 23, 23}}, CpuImpl::ShaNi, 24},
      {"a tie goes to the one listed first", {{20, 21, 19, 20, 20}, {20, 20, 20, 20, 20}}, CpuImpl::ShaNi, 20},
  };
  for (const Case& c : cases) {
    std::map<CpuImpl, std::size_t> taken;
    const auto window = [&](CpuImpl impl) {
      const std::size_t k = impl == CpuImpl::ShaNi ? 0 : 1;
      return c.windows[k].at(taken[impl]++);
    };
    const dozez::gpu::CpuRate got = dozez::gpu::pick_fastest_cpu_impl(impls, 5, window);
    EXPECT_EQ(got.impl, c.expected) << c.what;
    EXPECT_EQ(got.hashes_per_second, c.rate) << c.what;
    EXPECT_EQ(taken[CpuImpl::ShaNi], 5u) << c.what;
    EXPECT_EQ(taken[CpuImpl::Avx512], 5u) << c.what;
  }
}

// While the machine slows down steadily (load arriving during the calibration), timing one
// implementation's windows after another's would favour whichever went first; interleaved
// rounds, each opened by a different implementation, compare them at the same moments.
TEST(CpuCalibration, InterleavesTheWindowsSoThatADriftFavoursNone) {
  const std::vector<CpuImpl> impls = {CpuImpl::Portable, CpuImpl::Avx2, CpuImpl::ShaNi, CpuImpl::Avx512};
  const std::map<CpuImpl, double> speed = {
      {CpuImpl::Portable, 5}, {CpuImpl::Avx2, 14}, {CpuImpl::ShaNi, 21}, {CpuImpl::Avx512, 23}};
  std::vector<CpuImpl> order;
  const auto window = [&](CpuImpl impl) {
    const double slowdown = 1.0 - 0.02 * static_cast<double>(order.size());
    order.push_back(impl);
    return speed.at(impl) * slowdown;
  };
  const dozez::gpu::CpuRate got = dozez::gpu::pick_fastest_cpu_impl(impls, 9, window);
  EXPECT_EQ(got.impl, CpuImpl::Avx512);

  ASSERT_EQ(order.size(), 36u);
  std::set<CpuImpl> openers;
  for (std::size_t round = 0; round < 9; ++round) {
    const std::set<CpuImpl> in_round(order.begin() + 4 * round, order.begin() + 4 * round + 4);
    EXPECT_EQ(in_round.size(), 4u) << "round " << round << " times each implementation once";
    openers.insert(order[4 * round]);
  }
  EXPECT_EQ(openers.size(), 4u) << "every implementation opens some round";
}

// Eight-way leads four-way by a few percent in quiet spells and falls a fifth behind in others:
// the calibration takes it only with a clear lead, and compares the rest as ever.
TEST(CpuCalibration, TakesEightWayOnlyWithAClearLeadOverFourWay) {
  constexpr CpuImpl kFour = CpuImpl::ShaNi, kEight = CpuImpl::ShaNiEightWay, kAvx512 = CpuImpl::Avx512;
  struct Case {
    const char* what;
    std::vector<std::pair<CpuImpl, double>> speeds;  // in the order listed
    CpuImpl expected;
  };
  const Case cases[] = {
      {"eight-way 5% ahead", {{kFour, 100}, {kEight, 105}}, kFour},
      {"eight-way 9% ahead", {{kFour, 100}, {kEight, 109}}, kFour},
      {"eight-way 12% ahead", {{kFour, 100}, {kEight, 112}}, kEight},
      {"eight-way behind", {{kFour, 100}, {kEight, 80}}, kFour},
      {"eight-way listed first, 5% ahead", {{kEight, 105}, {kFour, 100}}, kFour},
      {"eight-way alone", {{kEight, 80}}, kEight},
      {"eight-way left out, AVX-512 beats four-way", {{kFour, 100}, {kEight, 105}, {kAvx512, 103}}, kAvx512},
      {"eight-way with its lead beats AVX-512", {{kFour, 100}, {kEight, 115}, {kAvx512, 103}}, kEight},
  };
  for (const Case& c : cases) {
    std::vector<CpuImpl> impls;
    std::map<CpuImpl, double> speed;
    for (const auto& [impl, rate] : c.speeds) {
      impls.push_back(impl);
      speed[impl] = rate;
    }
    const dozez::gpu::CpuRate got =
        dozez::gpu::pick_fastest_cpu_impl(impls, 5, [&](CpuImpl impl) { return speed.at(impl); });
    EXPECT_EQ(got.impl, c.expected) << c.what;
    EXPECT_EQ(got.hashes_per_second, speed.at(c.expected)) << c.what;
  }
}

// The known answer is what the kernel's definition gives: the genesis nonce found by equality
// with its own hash, in the last lane of every vector width. Every kernel of this CPU gives it.
TEST(CpuCalibration, TheKnownAnswerIsTheGenesisBlockAndEveryKernelHereGivesIt) {
  const Header genesis = genesis_header();
  const Params known = dozez::gpu::known_answer_batch();
  const Params expected = params_for(genesis, kGenesisNonce - 239, 256, 1, display_words(genesis));
  EXPECT_EQ(known.midstate, expected.midstate);
  EXPECT_EQ(known.tail, expected.tail);
  EXPECT_EQ(known.tgt, expected.tgt);
  EXPECT_EQ(known.base_nonce, expected.base_nonce);
  EXPECT_EQ(known.count, 256u);
  EXPECT_EQ(known.iters, 1u);
  EXPECT_TRUE(dozez::gpu::is_known_answer(naive_scan(known, genesis)));
  Params above = known;  // one below the genesis hash: nothing meets it
  --above.tgt[7];
  EXPECT_FALSE(dozez::gpu::is_known_answer(naive_scan(above, genesis)));
  EXPECT_EQ(dozez::gpu::proven_cpu_impls(), dozez::gpu::available_cpu_impls());
}

// A kernel that computes wrong is dropped before the timing, named on the console once, and the
// calibration picks among the others as it would have; when every one is wrong, none is picked,
// the portable one included, and the console says that nothing mines. The kernels here are
// stand-ins: the portable kernel for a sound one, that with one word spoilt for a faulty one.
TEST(CpuCalibration, AKernelThatMissesItsKnownAnswerIsNotPickedAndIsNamed) {
  const std::vector<CpuImpl> impls = {CpuImpl::Portable, CpuImpl::Avx2, CpuImpl::ShaNi, CpuImpl::Avx512};
  const std::map<CpuImpl, double> speed = {
      {CpuImpl::Portable, 5}, {CpuImpl::Avx2, 14}, {CpuImpl::ShaNi, 21}, {CpuImpl::Avx512, 23}};
  using Fault = std::function<void(Output&)>;
  const Fault misses_the_find = [](Output& out) { out.found = kNone; };
  const Fault takes_a_hash_above_the_target = [](Output& out) { out.found -= 7; };
  const Fault a_wrong_best = [](Output& out) { out.best2 ^= 0x100; };
  struct Case {
    const char* what;
    std::map<CpuImpl, Fault> faulty;
    std::optional<CpuImpl> picked;
    std::string console;
  };
  const std::string avx512_line = "dozez: the AVX-512 kernel missed its known answer and is not used\n";
  const std::string shani_line = "dozez: the SHA extensions, four-way kernel missed its known answer and is not used\n";
  const std::string avx2_line = "dozez: the AVX2 kernel missed its known answer and is not used\n";
  const Case cases[] = {
      {"all sound", {}, CpuImpl::Avx512, ""},
      {"the fastest misses its find", {{CpuImpl::Avx512, misses_the_find}}, CpuImpl::ShaNi, avx512_line},
      {"the fastest takes a hash above the target", {{CpuImpl::Avx512, takes_a_hash_above_the_target}},
       CpuImpl::ShaNi, avx512_line},
      {"a slower one is wrong", {{CpuImpl::ShaNi, a_wrong_best}}, CpuImpl::Avx512, shani_line},
      {"the two fastest are wrong", {{CpuImpl::Avx512, misses_the_find}, {CpuImpl::ShaNi, a_wrong_best}},
       CpuImpl::Avx2, shani_line + avx512_line},
      {"every vector kernel is wrong",
       {{CpuImpl::Avx512, misses_the_find}, {CpuImpl::ShaNi, a_wrong_best}, {CpuImpl::Avx2, misses_the_find}},
       CpuImpl::Portable, avx2_line + shani_line + avx512_line},
      {"every kernel is wrong",
       {{CpuImpl::Portable, takes_a_hash_above_the_target},
        {CpuImpl::Avx512, misses_the_find},
        {CpuImpl::ShaNi, a_wrong_best},
        {CpuImpl::Avx2, misses_the_find}},
       std::nullopt,
       "dozez: the portable kernel missed its known answer and is not used\n" + avx2_line + shani_line +
           avx512_line + "dozez: no CPU kernel gives its known answer — the miner does not run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const dozez::gpu::KernelRun run = [&](const Params& p, std::uint32_t begin, std::uint32_t end, Output& out,
                                          CpuImpl impl) {
      dozez::gpu::search_portable(p, begin, end, out);
      if (const auto fault = c.faulty.find(impl); fault != c.faulty.end()) fault->second(out);
    };
    std::map<CpuImpl, int> timed;
    const dozez::gpu::WindowRate window = [&](CpuImpl impl) {
      ++timed[impl];
      return speed.at(impl);
    };
    ::testing::internal::CaptureStderr();
    const dozez::gpu::CpuCalibrated got = dozez::gpu::calibrate_cpu(impls, run, window);
    const std::string console = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.has_value(), c.picked.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), dozez::gpu::Unmeasured::no_proven_kernel);
    }
    if (got) {
      EXPECT_EQ(got->impl, *c.picked);
      EXPECT_EQ(got->hashes_per_second, speed.at(*c.picked));
    }
    EXPECT_EQ(console, c.console);
    for (const auto& [impl, fault] : c.faulty) EXPECT_EQ(timed[impl], 0) << "a faulty kernel was timed";
  }
}

// A window of a few hundred microseconds once let one preemption or one cold start decide.
TEST(CpuCalibration, EachWindowRunsMillisecondsOfTheThreadsCpuTime) {
  for (CpuImpl impl : dozez::gpu::available_cpu_impls()) {
    const double start = dozez::platform::thread_cpu_seconds();
    const dozez::gpu::CpuRate rate = dozez::gpu::time_cpu_impl(impl);
    const double spent = dozez::platform::thread_cpu_seconds() - start;
    EXPECT_EQ(rate.impl, impl);
    EXPECT_GT(rate.hashes_per_second, 0.0) << dozez::gpu::cpu_impl_name(impl);
    EXPECT_GE(spent, 0.003) << dozez::gpu::cpu_impl_name(impl);
    EXPECT_LT(spent, 0.05) << dozez::gpu::cpu_impl_name(impl);
  }
}

class CpuKernel : public testing::TestWithParam<CpuImpl> {};

INSTANTIATE_TEST_SUITE_P(EveryImpl, CpuKernel, testing::ValuesIn(dozez::gpu::available_cpu_impls()),
                         impl_label);

TEST_P(CpuKernel, FindsTheGenesisNonceFromANearbyBase) {
  const Header genesis = genesis_header();
  const auto target = dozez::gpu::target_words(dozez::mining::bits_to_target(0x1d00ffff));
  // 4 iterations of 4,099 invocations: the genesis nonce sits in the third iteration.
  const Params p = params_for(genesis, kGenesisNonce - 10'000, 4'099, 4, target);
  const Output out = run(p, GetParam());
  EXPECT_EQ(out.found, kGenesisNonce);
  EXPECT_EQ(out.best, 0u);
  EXPECT_EQ(out.best2, 0x0019d668u);  // 000000000019d668...
  // What the kernel accepts, the full hash accepts too.
  EXPECT_LE(display_words(with_nonce(genesis, out.found)), target);
  EXPECT_EQ(out.found, naive_scan(p, genesis).found);
}

TEST_P(CpuKernel, AgreesWithSha256dOnEveryWordOfManyHashes) {
  // One nonce per batch with the target set to that nonce's exact hash: the kernel must accept
  // it, refuse it one below, and report its first word as `best`.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const Header header = random_header(rng);
    const std::uint32_t nonce = rng();
    const auto rr = display_words(with_nonce(header, nonce));
    Params p = params_for(header, nonce, 1, 1, rr);
    Output out = run(p, GetParam());
    ASSERT_EQ(out.found, nonce == kNone ? kNone : nonce) << "round " << round;
    ASSERT_EQ(out.best, rr[0]);

    // One less in the last word that can take it: now the hash is above the target.
    auto below = rr;
    int i = 7;
    while (i >= 0 && below[i] == 0) below[i--] = kNone;
    if (i < 0) continue;
    --below[i];
    p.tgt = below;
    out = run(p, GetParam());
    ASSERT_EQ(out.found, kNone) << "round " << round;
  }
}

TEST_P(CpuKernel, EqualsTheNaiveScanOnFoundBestAndBest2) {
  std::mt19937 rng(5);
  struct Case {
    std::uint32_t base, count, iters;
    std::array<std::uint32_t, 8> tgt;
  };
  const std::array<std::uint32_t, 8> easy = {0x00ffffff, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  const std::array<std::uint32_t, 8> hard = {0x0000ffff, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {0, 1'000, 3, easy},              // a few qualify: the lowest is reported
      {12'345, 257, 5, hard},           // none qualifies: found stays empty, best still set
      {0xFFFFFF00, 256, 3, easy},       // the nonces wrap past 2^32 and go on from 0
      {0xFFFFFF00, 256, 3, kAllFF},     // every nonce qualifies: the wrapped 0 is the lowest
      {77, 333, 2, kAllFF},             // every nonce qualifies, no wrap: the base is the lowest
      {0xFFFFFFFF, 1, 1, kAllFF},       // nonce 0xFFFFFFFF qualifies but cannot be told from none
      {5, 13, 7, easy},                 // counts that fill no vector evenly
  };
  for (const Case& c : cases) {
    const Header header = random_header(rng);
    const Params p = params_for(header, c.base, c.count, c.iters, c.tgt);
    const Output expected = naive_scan(p, header);
    const Output got = run(p, GetParam());
    EXPECT_EQ(got.found, expected.found) << "base " << c.base << " count " << c.count;
    EXPECT_EQ(got.best, expected.best) << "base " << c.base << " count " << c.count;
    EXPECT_EQ(got.best2, expected.best2) << "base " << c.base << " count " << c.count;
  }
}

TEST_P(CpuKernel, AnEasyTargetCostsNoMoreWorkThanAHardOne) {
  // A batch is sized by the rate on a hard target; on an easy one (a regtest node, the status's
  // first measurement) most hashes meet it, and a hash looked at whole again for each would make
  // the batch many times longer. Only a first word equal to the target's, or zero, needs that.
  std::mt19937 rng(17);
  const Header header = random_header(rng);
  const std::array<std::uint32_t, 8> regtest = {0x7fffff00, 0, 0, 0, 0, 0, 0, 0};
  const std::array<std::uint32_t, 8> hard = {0, 0, 0x0000ffff, 0, 0, 0, 0, 0};
  for (const auto& tgt : {kAllFF, regtest, hard}) {
    const Params p = params_for(header, 4'000, 4'096, 4, tgt);
    const std::uint64_t before = dozez::gpu::cpu_full_looks();
    const Output got = run(p, GetParam());
    const std::uint64_t looks = dozez::gpu::cpu_full_looks() - before;
    EXPECT_LE(looks, 2u) << "target word 0x" << std::hex << tgt[0];
    const Output expected = naive_scan(p, header);
    EXPECT_EQ(got.found, expected.found);
    EXPECT_EQ(got.best, expected.best);
  }
}

// The back end's threads take the batch in chunks that need not start or end on a whole vector
// of any kernel: the chunks' outcomes, merged, are the whole batch's.
TEST_P(CpuKernel, ChunksThatSplitItsVectorsAddUpToTheWholeBatch) {
  std::mt19937 rng(13);
  const Header header = random_header(rng);
  const std::array<std::uint32_t, 8> easy = {0x01ffffff, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  const Params p = params_for(header, 0xFFFFFE00, 613, 3, easy);
  const Output expected = naive_scan(p, header);
  for (const std::vector<std::uint32_t>& cuts : {std::vector<std::uint32_t>{0, 613}, {0, 1, 9, 300, 301, 613},
                                                 {0, 3, 7, 11, 19, 612, 613}, {0, 5, 400, 613}}) {
    Output got;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      Output part;
      dozez::gpu::cpu_kernel_run(p, cuts[i], cuts[i + 1], part, GetParam());
      dozez::gpu::merge(got, part);
    }
    EXPECT_EQ(got.found, expected.found) << cuts.size() - 1 << " chunks";
    EXPECT_EQ(got.best, expected.best) << cuts.size() - 1 << " chunks";
    EXPECT_EQ(got.best2, expected.best2) << cuts.size() - 1 << " chunks";
  }
}

TEST(CpuKernelSemantics, EdgeCasesOfTheOutputWords) {
  std::mt19937 rng(3);
  const Header header = random_header(rng);
  const CpuImpl impl = dozez::gpu::best_cpu_impl();

  // The all-FF target: found is the base when nothing wraps, 0 when the batch wraps.
  EXPECT_EQ(run(params_for(header, 1'000, 64, 2, kAllFF), impl).found, 1'000u);
  EXPECT_EQ(run(params_for(header, 0xFFFFFFC0, 64, 2, kAllFF), impl).found, 0u);
  // A lone qualifying nonce 0xFFFFFFFF is not reported.
  EXPECT_EQ(run(params_for(header, 0xFFFFFFFF, 1, 1, kAllFF), impl).found, kNone);

  // No hash of a small batch starts with a zero word, so best2 stays empty.
  const Output out = run(params_for(header, 0, 512, 2, kAllFF), impl);
  EXPECT_EQ(out.best2, kNone);
  EXPECT_NE(out.best, kNone);

  // A hash equal to the target qualifies; among equal-best hashes the lowest nonce wins.
  Output scan = naive_scan(params_for(header, 0, 512, 1, kAllFF), header);
  std::uint32_t best_nonce = 0;
  std::array<std::uint32_t, 8> best_hash = display_words(with_nonce(header, 0));
  for (std::uint32_t n = 1; n < 512; ++n) {
    const auto rr = display_words(with_nonce(header, n));
    if (rr < best_hash) {
      best_hash = rr;
      best_nonce = n;
    }
  }
  EXPECT_EQ(scan.best, best_hash[0]);
  const Output exact = run(params_for(header, 0, 512, 1, best_hash), impl);
  EXPECT_EQ(exact.found, best_nonce);
}

TEST(CpuBackend, SplitsTheBatchOverThreadsWithoutChangingTheOutcome) {
  std::mt19937 rng(9);
  const Header header = random_header(rng);
  const std::array<std::uint32_t, 8> tgt = {0x01ffffff, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  Params p = params_for(header, 0xFFFFF000, 1'001, 5, tgt);
  const Output expected = naive_scan(p, header);
  for (unsigned threads : {1u, 3u, 8u, 65u}) {
    dozez::gpu::CpuBackend backend(1'001, threads, dozez::gpu::best_cpu_impl());
    // The same batch again and again on the same workers: whichever finishes first, the
    // outcome is the batch's.
    for (int again = 0; again < 3; ++again) {
      const Output got = backend.run(p);
      EXPECT_EQ(got.found, expected.found) << threads << " threads";
      EXPECT_EQ(got.best, expected.best) << threads << " threads";
      EXPECT_EQ(got.best2, expected.best2) << threads << " threads";
      EXPECT_EQ(backend.invocations_run(), 1'001u);
    }
  }
}

// Thread counts above 64 once left the last invocations of some counts to no thread while the
// outcome still counted them. The batch below wraps past 2^32 so that its last 64 invocations
// try nonces 0 to 63: with an all-FF target the lowest found nonce is 0 only when they ran.
TEST(CpuBackend, EveryInvocationRunsExactlyOnceWithManyThreads) {
  std::mt19937 rng(11);
  const Header header = random_header(rng);
  const CpuImpl impl = dozez::gpu::best_cpu_impl();
  for (const auto& [count, threads] : {std::pair{4'224u, 65u}, std::pair{16'269'824u, 65u}}) {
    dozez::gpu::CpuBackend backend(count, threads, impl);
    const Params p = params_for(header, 0u - (count - 64), count, 1, kAllFF);
    const Output got = backend.run(p);
    EXPECT_EQ(got.found, 0u) << count << " over " << threads;
    EXPECT_EQ(backend.invocations_run(), count) << count << " over " << threads;
  }
}

// Chunks are taken in order, so a stopped batch ran the invocations before some index, each over
// every iteration: its outcome is the kernel's over exactly those.
TEST(CpuBackend, AStopWordEndsTheBatchAfterTheChunksUnderWay) {
  std::mt19937 rng(21);
  const Header header = random_header(rng);
  const std::array<std::uint32_t, 8> tgt = {0x01ffffff, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  const Params p = params_for(header, 0xFFFF0000, 262'144, 4, tgt);
  for (const int allowed : {0, 1, 6}) {
    SCOPED_TRACE(allowed);
    dozez::gpu::CpuBackend backend(p.count, 4, CpuImpl::Portable);
    std::atomic<int> asked{0};
    const dozez::gpu::StopWord stop = [&] { return ++asked > allowed; };
    const dozez::gpu::BatchRun ran = backend.run_until(p, stop);
    const std::uint64_t invocations = backend.invocations_run();
    EXPECT_LT(invocations, p.count);
    EXPECT_EQ(ran.hashes, invocations * p.iters);
    if (allowed == 0) {
      EXPECT_EQ(invocations, 0u);
    }
    Output expected;
    dozez::gpu::cpu_kernel_run(p, 0, static_cast<std::uint32_t>(invocations), expected, CpuImpl::Portable);
    EXPECT_EQ(ran.out.found, expected.found);
    EXPECT_EQ(ran.out.best, expected.best);
    EXPECT_EQ(ran.out.best2, expected.best2);
    // The next batch runs whole again.
    const dozez::gpu::BatchRun whole = backend.run_until(p, [] { return false; });
    EXPECT_EQ(whole.hashes, std::uint64_t{p.count} * p.iters);
  }
}

TEST(Dispatch, RunsTheBackendsGeometryAndReportsTheOutcome) {
  const Header genesis = genesis_header();
  dozez::gpu::GpuContext ctx(std::make_unique<dozez::gpu::CpuBackend>(2'048, 2, dozez::gpu::best_cpu_impl()));
  EXPECT_FALSE(ctx.is_gpu());
  EXPECT_EQ(ctx.count(), 2'048u);
  EXPECT_NE(ctx.name().find("CPU"), std::string::npos);

  const Params p = params_for(genesis, 0, 1, 1, kAllFF);
  const auto target = dozez::mining::bits_to_target(0x1d00ffff);
  auto outcome = dozez::gpu::dispatch(ctx, p.midstate, p.tail, target, kGenesisNonce - 5'000, 16);
  EXPECT_TRUE(outcome.found);
  EXPECT_EQ(outcome.nonce, kGenesisNonce);
  EXPECT_EQ(outcome.hashes, 16u * 2'048u);
  EXPECT_EQ(outcome.best, 0u);
  EXPECT_EQ(outcome.best2, 0x0019d668u);

  outcome = dozez::gpu::dispatch(ctx, p.midstate, p.tail, target, 0, 16);
  EXPECT_FALSE(outcome.found);
  EXPECT_EQ(outcome.nonce, kNone);
  EXPECT_NE(outcome.best, kNone);
  EXPECT_EQ(outcome.best2, kNone);
}

TEST(Dispatch, WithoutAGpuTheProcessContextIsTheCpuStandInSizedToItsSpeed) {
  // A software Vulkan device (lavapipe) is no GPU: refused without the test switch, so on a
  // machine without a GPU the CPU back end runs.
  const dozez::testing::ScopedEnv unset("VESKS_GPU_ALLOW_SOFTWARE", std::nullopt);
  const auto reported = dozez::gpu::test::reported_devices();
  if (std::ranges::any_of(reported, [](const auto& d) { return !d.software(); })) {
    GTEST_SKIP() << "this machine has a GPU";
  }
  dozez::gpu::start_process_listing(DOZEZ_BINARY);
  EXPECT_EQ(dozez::gpu::open_gpu_backend(), nullptr);
  const auto made = dozez::gpu::miner_context();
  ASSERT_TRUE(made);
  ASSERT_TRUE(*made) << made->error();
  dozez::gpu::GpuContext* ctx = **made;
  EXPECT_EQ(ctx, dozez::gpu::miner_context()->value_or(nullptr));
  EXPECT_FALSE(ctx->is_gpu());
  EXPECT_GE(ctx->count(), dozez::gpu::kWorkgroupSize);
  EXPECT_LE(ctx->count(), dozez::gpu::kGpuCount);
  EXPECT_EQ(ctx->count() % dozez::gpu::kWorkgroupSize, 0u);
}

TEST(KernelSource, DeclaresTheBindingsAndEntryPointTheHostUses) {
  const std::string_view src = dozez::gpu::KERNEL_WGSL;
  EXPECT_NE(src.find("@group(0) @binding(0) var<storage, read> params: Params;"), std::string_view::npos);
  EXPECT_NE(src.find("@group(0) @binding(1) var<storage, read_write> out: Output;"), std::string_view::npos);
  EXPECT_NE(src.find("@compute @workgroup_size(256)"), std::string_view::npos);
  EXPECT_NE(src.find("fn main("), std::string_view::npos);
}
