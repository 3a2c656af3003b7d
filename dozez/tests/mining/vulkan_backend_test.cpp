// The miner's Vulkan back end: the device choice over tables of device lists, the fallback to the
// CPU when a device fails to open, the SPIR-V kernel batch for batch against the CPU kernel on a
// real Vulkan device (lavapipe here), and errors that reach gpu::on_error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpu/device_listing.hpp"
#include "gpu/device_source.hpp"
#include "gpu/miner.hpp"
#include "gpu/vulkan_backend.hpp"
#include "gpu/vulkan_instance.hpp"
#include "kernel_support.hpp"
#include "support/busy_machine.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "vulkan_support.hpp"

namespace dozez::gpu {
namespace {

using test::KernelBatch;
using test::open_vulkan;

DeviceInfo device(std::string name, DeviceKind kind, std::optional<std::string> unusable = std::nullopt) {
  return DeviceInfo{std::move(name), kind, std::move(unusable)};
}

TEST(GpuDeviceChoice, PrefersDiscreteThenIntegratedThenVirtualAndAdmitsSoftwareOnlyBySwitch) {
  using K = DeviceKind;
  struct Case {
    const char* what;
    std::vector<DeviceInfo> devices;
    bool allow_software;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"none", {}, false, std::nullopt},
      {"none, switch on", {}, true, std::nullopt},
      {"integrated listed before discrete", {device("iGPU", K::Integrated), device("dGPU", K::Discrete)}, false, 1},
      {"discrete listed before integrated", {device("dGPU", K::Discrete), device("iGPU", K::Integrated)}, false, 0},
      {"integrated alone", {device("iGPU", K::Integrated)}, false, 0},
      {"CPU alone", {device("llvmpipe", K::Cpu)}, false, std::nullopt},
      {"CPU alone, switch on", {device("llvmpipe", K::Cpu)}, true, 0},
      {"a GPU beats the CPU even with the switch", {device("llvmpipe", K::Cpu), device("iGPU", K::Integrated)}, true, 1},
      {"virtual before other", {device("other", K::Other), device("vGPU", K::Virtual)}, false, 1},
      {"other before CPU", {device("llvmpipe", K::Cpu), device("other", K::Other)}, true, 1},
      {"the first of two discrete", {device("a", K::Discrete), device("b", K::Discrete)}, false, 0},
      {"an unusable discrete is passed over",
       {device("dGPU", K::Discrete, "no compute queue"), device("iGPU", K::Integrated)}, false, 1},
      {"nothing usable", {device("dGPU", K::Discrete, "at most 128 invocations per workgroup")}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_device(c.devices, c.allow_software), c.chosen) << c.what;
  }
}

// A back end whose kernel finds nothing, whatever the target.
class FindsNothing final : public KernelBackend {
 public:
  std::string name() const override { return "finds nothing"; }
  bool is_gpu() const override { return true; }
  std::uint32_t count() const override { return kGpuCount; }
  Output run(const Params&) override { return {kNone, 0, 0x0019d668}; }
};

// A scripted device list; opening fails with `open_error` when set, else gives a CPU back end
// that says it is the GPU, or with `computes_wrong` one that finds nothing.
class ScriptedDevices final : public DeviceSource {
 public:
  explicit ScriptedDevices(std::vector<DeviceInfo> devices) : devices_(std::move(devices)) {}
  std::vector<DeviceInfo> devices() override { return devices_; }
  std::expected<std::unique_ptr<KernelBackend>, std::string> open(std::size_t index) override {
    opened.push_back(index);
    if (open_error) return std::unexpected(*open_error);
    if (computes_wrong) return std::make_unique<FindsNothing>();
    return std::make_unique<CpuBackend>(256, 1, CpuImpl::Portable);
  }
  std::optional<std::string> open_error;
  bool computes_wrong = false;
  std::vector<std::size_t> opened;

 private:
  std::vector<DeviceInfo> devices_;
};

TEST(GpuDeviceChoice, ADeviceThatFailsToOpenIsPrintedAndTheCpuMines) {
  ScriptedDevices devices({device("llvmpipe", DeviceKind::Cpu), device("Radeon RX 7600", DeviceKind::Discrete)});
  devices.open_error = "vkCreateDevice failed: VK_ERROR_INITIALIZATION_FAILED";
  ::testing::internal::CaptureStderr();
  const auto made = init_miner(devices, false);
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(devices.opened, std::vector<std::size_t>{1});
  ASSERT_TRUE(made);
  ASSERT_TRUE(*made) << made->error();
  const auto& ctx = **made;
  EXPECT_FALSE(ctx->is_gpu());
  EXPECT_TRUE(ctx->name().starts_with("CPU (")) << ctx->name();
  EXPECT_EQ(console,
            "dozez: gpu error — cannot open Radeon RX 7600: vkCreateDevice failed: VK_ERROR_INITIALIZATION_FAILED\n");
}

// A device whose kernel misses the known answer (a driver that miscompiles it) would lose every
// block it found: it is named, and the CPU mines. A sound one is taken without a line.
TEST(GpuDeviceChoice, ADeviceThatMissesTheKnownAnswerIsNamedAndTheCpuMines) {
  for (const bool wrong : {true, false}) {
    SCOPED_TRACE(wrong);
    ScriptedDevices devices({device("Radeon RX 7600", DeviceKind::Discrete)});
    devices.computes_wrong = wrong;
    ::testing::internal::CaptureStderr();
    const auto made = init_miner(devices, false);
    const std::string console = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made);
    ASSERT_TRUE(*made) << made->error();
    const auto& ctx = **made;
    EXPECT_EQ(devices.opened, std::vector<std::size_t>{0});
    if (wrong) {
      EXPECT_FALSE(ctx->is_gpu());
      EXPECT_TRUE(ctx->name().starts_with("CPU (")) << ctx->name();
      EXPECT_EQ(console,
                "dozez: the GPU kernel on Radeon RX 7600 missed its known answer and is not used — the miner runs on "
                "the CPU\n");
    } else {
      EXPECT_EQ(ctx->count(), 256u) << "the scripted back end";
      EXPECT_EQ(console, "");
    }
  }
}

// A device list whose steps are logged: "list", "open", and "batch" for each batch of the back
// end it opens (the CPU's kernel, so that it gives the known answer).
class LoggedDevices final : public DeviceSource {
 public:
  LoggedDevices(std::vector<DeviceInfo> devices, std::vector<std::string>& log)
      : devices_(std::move(devices)), log_(log) {}
  std::vector<DeviceInfo> devices() override {
    log_.push_back("list");
    return devices_;
  }
  std::expected<std::unique_ptr<KernelBackend>, std::string> open(std::size_t) override {
    log_.push_back("open");
    return std::make_unique<Logged>(log_);
  }

 private:
  class Logged final : public KernelBackend {
   public:
    explicit Logged(std::vector<std::string>& log) : log_(log) {}
    std::string name() const override { return "logged"; }
    bool is_gpu() const override { return true; }
    std::uint32_t count() const override { return 256; }
    Output run(const Params& p) override {
      log_.push_back("batch");
      return cpu_.run(p);
    }

   private:
    std::vector<std::string>& log_;
    CpuBackend cpu_{256, 1, CpuImpl::Portable};
  };
  std::vector<DeviceInfo> devices_;
  std::vector<std::string>& log_;
};

// The making of the context asks its stop word before each step: listing the devices, opening
// one, its known answer (the batch on which a driver may compile the kernel), and each timing
// window of the CPU's calibration. A stop leaves nothing, so that the next making starts afresh;
// no step starts after it.
TEST(GpuDeviceChoice, AStopEndsTheMakingBeforeItsNextStepAndLeavesNothing) {
  struct Case {
    const char* what;
    bool gpu;
    std::size_t stop_after;  // steps logged when the stop word starts saying stop; none: never
    std::vector<std::string> steps;
    bool made;
  };
  const std::vector<std::string> windows(9, "window");
  auto listed_then = [](std::vector<std::string> rest) {
    rest.insert(rest.begin(), "list");
    return rest;
  };
  const Case cases[] = {
      {"a GPU, stopped at once", true, 0, {}, false},
      {"a GPU, stopped once listed", true, 1, {"list"}, false},
      {"a GPU, stopped once opened", true, 2, {"list", "open"}, false},
      {"a GPU, never stopped", true, SIZE_MAX, {"list", "open", "batch"}, true},
      {"no GPU, stopped once listed", false, 1, {"list"}, false},
      {"no GPU, stopped in the calibration", false, 4, {"list", "window", "window", "window"}, false},
      {"no GPU, never stopped", false, SIZE_MAX, listed_then(windows), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> log;
    LoggedDevices devices(c.gpu ? std::vector<DeviceInfo>{device("Radeon RX 7600", DeviceKind::Discrete)}
                                : std::vector<DeviceInfo>{},
                          log);
    const CpuCalibration cpu = [&](const StopWord& stop) {
      return calibrate_cpu({CpuImpl::Portable}, cpu_kernel_run, [&](CpuImpl) {
        log.push_back("window");
        return 1e6;
      }, stop);
    };
    const auto made = init_miner(devices, false, cpu, [&] { return log.size() >= c.stop_after; });
    EXPECT_EQ(log, c.steps);
    ASSERT_EQ(made.has_value(), c.made);
    if (made) {
      ASSERT_TRUE(*made) << made->error();
      EXPECT_EQ((**made)->is_gpu(), c.gpu);
    }
  }
}

// A making its stop word ended leaves nothing: the next caller makes it again. What a making
// gave, a context or why there is none, is kept and never made again.
TEST(GpuContextMaker, AStoppedMakingLeavesNothingAndAnOutcomeIsKept) {
  for (const bool none : {false, true}) {
    SCOPED_TRACE(none ? "no context" : "a context");
    int makings = 0;
    ContextMaker maker([&](const StopWord& stop) -> std::optional<MadeContext> {
      ++makings;
      if (stop_said(stop)) return std::nullopt;
      if (none) return MadeContext(std::unexpected(std::string(kNoProvenKernel)));
      return std::make_unique<GpuContext>(std::make_unique<CpuBackend>(256, 1, CpuImpl::Portable));
    });
    int asked = 0;
    // Asked once by the maker before the making, then by the making itself.
    EXPECT_FALSE(maker.get([&] { return ++asked > 1; }).has_value());
    EXPECT_EQ(makings, 1);
    const auto made = maker.get();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->has_value(), !none);
    EXPECT_EQ(makings, 2);
    // Kept, whatever the stop word says.
    const auto again = maker.get([] { return true; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value_or(nullptr), made->value_or(nullptr));
    EXPECT_EQ(again->has_value(), !none);
    EXPECT_EQ(makings, 2);
  }
}

// A caller that arrives while another makes the context waits for it, asking its own stop word:
// it leaves when that says stop, however long the making takes, and it takes the making over when
// the other's was stopped.
TEST(GpuContextMaker, ACallerWaitingForAnothersMakingHeedsItsOwnStopWordAndTakesOverAStoppedOne) {
  std::atomic<int> makings{0};
  ContextMaker maker([&](const StopWord& stop) -> std::optional<MadeContext> {
    if (++makings == 1) {
      while (!stop_said(stop)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::nullopt;
    }
    return std::make_unique<GpuContext>(std::make_unique<CpuBackend>(256, 1, CpuImpl::Portable));
  });
  std::atomic<bool> first_stopped{false};
  std::optional<std::optional<MinerContext>> first;
  std::thread making([&] { first = maker.get([&] { return first_stopped.load(); }); });
  ASSERT_TRUE(testing::eventually([&] { return makings.load() == 1; }));

  std::atomic<bool> second_stopped{false};
  std::thread leaving([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second_stopped.store(true);
  });
  EXPECT_FALSE(maker.get([&] { return second_stopped.load(); }).has_value());
  leaving.join();
  EXPECT_EQ(makings.load(), 1) << "the first making goes on";

  std::optional<std::optional<MinerContext>> third;
  std::thread waiting([&] { third = maker.get(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  first_stopped.store(true);
  making.join();
  waiting.join();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(third && *third && **third);
  EXPECT_EQ(makings.load(), 2);
}

TEST(GpuDeviceChoice, NoDeviceToChooseOpensNothingAndPrintsNothing) {
  ScriptedDevices devices({device("llvmpipe", DeviceKind::Cpu)});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(open_gpu_backend(devices, false), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(devices.opened.empty());
}

TEST(VulkanDevices, ThisMachinesSoftwareDeviceOpensOnlyWithTheTestSwitch) {
  start_process_listing(DOZEZ_BINARY);
  std::vector<std::string> hardware, software;
  for (const auto& d : test::reported_devices()) (d.software() ? software : hardware).push_back(d.name);
  ASSERT_FALSE(hardware.empty() && software.empty())
      << "no Vulkan device: is mesa-vulkan-drivers (lavapipe) installed?";
  {
    testing::ScopedEnv unset("VESKS_GPU_ALLOW_SOFTWARE", std::nullopt);
    EXPECT_FALSE(software_devices_allowed());
    const auto backend = open_gpu_backend();
    EXPECT_EQ(backend != nullptr, !hardware.empty());
    if (backend) {
      EXPECT_THAT(hardware, ::testing::Contains(backend->name()));
    }
  }
  for (const char* not_one : {"0", "yes", " 1", ""}) {
    testing::ScopedEnv set("VESKS_GPU_ALLOW_SOFTWARE", not_one);
    EXPECT_FALSE(software_devices_allowed()) << '"' << not_one << '"';
  }
  testing::ScopedEnv on("VESKS_GPU_ALLOW_SOFTWARE", "1");
  EXPECT_TRUE(software_devices_allowed());
  const auto backend = open_gpu_backend();
  ASSERT_NE(backend, nullptr);
  EXPECT_TRUE(backend->is_gpu());
  // A GPU still comes before a software device.
  EXPECT_THAT(hardware.empty() ? software : hardware, ::testing::Contains(backend->name()));
  EXPECT_EQ(backend->count(), kGpuCount);
}

TEST(VulkanBackend, RunsTheBatchTableAsTheCpuKernelDoes) {
  const auto backend = open_vulkan();
  ASSERT_NE(backend, nullptr);
  const std::vector<KernelBatch> batches = test::kernel_batches();

  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  std::vector<Output> got;
  for (const KernelBatch& b : batches) got.push_back(backend->run(b.params));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::string console = ::testing::internal::GetCapturedStderr();
  std::cout << "[ vulkan   ] " << backend->name() << "; " << took.count() << " ms\n";
  // Nothing the driver or the validation layer objected to.
  EXPECT_EQ(console.find("gpu error"), std::string::npos) << console;

  test::expect_as_cpu_kernel(batches, got);
}

// The miner's own geometry: 65,535 workgroups of 256 and a count of 16,776,960.
TEST(VulkanBackend, TheMinersBatchRunsEveryInvocation) {
  auto backend = open_vulkan();
  ASSERT_NE(backend, nullptr);
  GpuContext ctx(std::move(backend));
  ASSERT_TRUE(ctx.is_gpu());
  ASSERT_EQ(ctx.count(), kGpuCount);
  std::array<std::uint8_t, 32> all_ff;
  all_ff.fill(0xFF);
  const Params p = test::params_for(test::genesis_header(), 0, 1, 1, test::kAllFF);
  // Every nonce qualifies, and only the last invocation's nonce wraps to 0, the lowest of all.
  const auto base = static_cast<std::uint32_t>((std::uint64_t{1} << 32) - kGpuCount + 1);
  ::testing::internal::CaptureStderr();
  const BatchOutcome outcome = dispatch(ctx, p.midstate, p.tail, all_ff, base, 1);
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(console.find("gpu error"), std::string::npos) << console;
  EXPECT_TRUE(outcome.found);
  EXPECT_EQ(outcome.nonce, 0u);
  EXPECT_EQ(outcome.hashes, kGpuCount);
  EXPECT_GT(outcome.seconds, 0.0);
}

// The CPU kernel's outcome over the first `n` nonces of the batch `p`, a run from its base: its
// whole iterations and the start of the next.
Output prefix_outcome(const Params& p, std::uint64_t n) {
  Output out;
  Params whole = p;
  whole.iters = static_cast<std::uint32_t>(n / p.count);
  if (whole.iters > 0) merge(out, test::run(whole, best_cpu_impl()));
  if (n % p.count != 0) {
    Params rest = p;
    rest.base_nonce = static_cast<std::uint32_t>(p.base_nonce + n / p.count * p.count);
    rest.count = static_cast<std::uint32_t>(n % p.count);
    rest.iters = 1;
    merge(out, test::run(rest, best_cpu_impl()));
  }
  return out;
}

// The dispatches of a batch, planned at a rate that changes from one to the next (0: not known
// yet): each starts where the last ended, and together they cover the batch once; each takes
// about a quarter of a second at its rate, whole iterations when one fits and otherwise part of
// one in whole workgroups.
TEST(VulkanDispatchPlan, DispatchesFollowEachOtherOverTheBatchEachAboutAQuarterOfASecond) {
  struct Case {
    const char* what;
    std::uint32_t count;
    std::uint32_t iters;
    std::uint32_t base;
    std::vector<double> rates;  // one per dispatch, the last repeated
    std::optional<std::size_t> dispatches;
  };
  const Case cases[] = {
      {"a fast GPU runs the batch as one", kGpuCount, 16, 0, {2e10}, 1},
      {"a slow device, an iteration too long for one", kGpuCount, 16, 0, {5e6}, std::nullopt},
      {"the rate not known yet, then slow", kGpuCount, 16, 12345, {0, 2e5, 5e6}, std::nullopt},
      {"a rate that swings", kGpuCount, 2, 0xFFFF0000, {0, 3e5, 9e9, 1e3, 7e7, 4e6}, std::nullopt},
      {"whole iterations and a part", 65'536, 64, 0, {1e6}, std::nullopt},
      {"wraps past 2^32", 100'000, 40, 0xFFFFF000, {0, 1e6, 3e7}, std::nullopt},
      {"a tail smaller than a workgroup", 1'000, 3, 7, {1e3}, std::nullopt},
      {"a count of no whole workgroup", 1'000, 3, 7, {1e9}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Params batch = test::params_for(test::genesis_header(), c.base, c.count, c.iters, test::kAllFF);
    const std::uint64_t total = std::uint64_t{c.count} * c.iters;
    // Small batches have every nonce counted: exactly once each.
    std::vector<int> seen(total <= 1'000'000 ? total : 0);
    std::uint64_t done = 0;
    std::size_t n = 0;
    while (done < total) {
      ASSERT_LT(n, 100'000u) << "no end";
      const double rate = c.rates[std::min(n, c.rates.size() - 1)];
      const Params piece = next_dispatch(batch, done, rate);
      ++n;
      EXPECT_EQ(piece.midstate, batch.midstate);
      EXPECT_EQ(piece.tail, batch.tail);
      EXPECT_EQ(piece.tgt, batch.tgt);
      ASSERT_EQ(piece.base_nonce, static_cast<std::uint32_t>(c.base + done));
      ASSERT_GE(piece.count, 1u);
      ASSERT_LE(piece.count, c.count);
      ASSERT_GE(piece.iters, 1u);
      const std::uint64_t nonces = std::uint64_t{piece.count} * piece.iters;
      ASSERT_LE(nonces, total - done);
      const double wanted = rate > 0 ? rate * kDispatchSeconds : double{kFirstDispatchNonces};
      if (piece.count < c.count) {
        EXPECT_EQ(piece.iters, 1u);
        EXPECT_TRUE(piece.count % kWorkgroupSize == 0 || nonces == total - done) << piece.count;
        EXPECT_LT(static_cast<double>(nonces), std::max(wanted, double{kWorkgroupSize}) + 1) << "too long";
        EXPECT_GT(static_cast<double>(nonces + kWorkgroupSize), std::min(wanted, double(total - done))) << "too short";
      } else {
        EXPECT_LE(static_cast<double>(nonces), std::max(wanted, static_cast<double>(c.count))) << "too long";
        EXPECT_GT(static_cast<double>(nonces + c.count), std::min(wanted, double(total - done))) << "too short";
      }
      if (!seen.empty()) {
        for (std::uint32_t j = 0; j < piece.iters; ++j) {
          for (std::uint32_t x = 0; x < piece.count; ++x) {
            const auto nonce = static_cast<std::uint32_t>(piece.base_nonce + j * piece.count + x);
            ++seen[static_cast<std::uint32_t>(nonce - c.base)];
          }
        }
      }
      done += nonces;
    }
    EXPECT_EQ(done, total);
    if (c.dispatches) {
      EXPECT_EQ(n, *c.dispatches);
    }
    EXPECT_TRUE(std::ranges::all_of(seen, [](int k) { return k == 1; })) << "a nonce missed or tried twice";
  }
}

// A stop word ends a batch between dispatches: the outcome is that of the nonces dispatched, a
// run from the batch's base.
TEST(VulkanBackend, AStopWordEndsTheBatchBetweenDispatches) {
  constexpr std::uint32_t kCount = 65'536;
  constexpr std::uint32_t kIters = 4'096;
  auto backend = open_vulkan(kCount);
  ASSERT_NE(backend, nullptr);
  const std::array<std::uint32_t, 8> tgt = {0x00ffffff, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  const Params p = test::params_for(test::genesis_header(), 0xFFFE0000, kCount, kIters, tgt);
  for (const int dispatches : {1, 3}) {
    SCOPED_TRACE(dispatches);
    ::testing::internal::CaptureStderr();
    int asked = 0;
    const BatchRun ran = backend->run_until(p, [&] { return ++asked > dispatches; });
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.find("gpu error"), std::string::npos) << console;
    EXPECT_EQ(asked, dispatches + 1);
    ASSERT_GT(ran.hashes, 0u);
    ASSERT_LT(ran.hashes, std::uint64_t{kCount} * kIters);
    const Output expected = prefix_outcome(p, ran.hashes);
    EXPECT_EQ(ran.out.found, expected.found);
    EXPECT_EQ(ran.out.best, expected.best);
    EXPECT_EQ(ran.out.best2, expected.best2);
  }
}

// The miner's geometry on this device (lavapipe here: one iteration of 16,776,960 invocations
// takes seconds, more on a busy machine) with every core busy three times over: a stop is seen
// once the dispatch under way has ended, no other begun, within eight dispatches as this run
// measured them under the load (the one under way is sized to a quarter of a second at the rate
// of the one before it, so it lasts about as long: on an idle machine that is two seconds), where
// the rest of the batch takes many times as long. The stop waits for two dispatches begun under
// the load, so that the one under way was sized at the rate the load leaves. After it the device's
// threads are idle, and what ran is a run of nonces from the base with the outcome the CPU kernel
// gives.
TEST(VulkanBackend, AtTheMinersGeometryAStopEndsTheBatchOnceTheDispatchUnderWayHasEndedOnABusyMachine) {
  const std::set<int> before = dozez::testing::thread_ids();
  auto backend = open_vulkan(kGpuCount);
  ASSERT_NE(backend, nullptr);
  // The device's own threads, started as it opened and ran its known answer.
  const std::set<int> device_threads = dozez::testing::started_since(before);
  const std::array<std::uint32_t, 8> tgt = {0x000fffff, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  const Params p = test::params_for(test::genesis_header(), 0x10000000, kGpuCount, 16, tgt);

  std::atomic<bool> stop{false};
  // When each dispatch was asked for: the stop word is asked before every one.
  std::mutex asks_mutex;
  std::vector<std::chrono::steady_clock::time_point> asks;
  const auto asked = [&] {
    std::lock_guard lock(asks_mutex);
    return asks.size();
  };
  std::optional<std::chrono::steady_clock::time_point> returned;
  BatchRun ran;
  ::testing::internal::CaptureStderr();
  std::thread batch([&] {
    ran = backend->run_until(p, [&] {
      std::lock_guard lock(asks_mutex);
      asks.push_back(std::chrono::steady_clock::now());
      return stop.load();
    });
    returned = std::chrono::steady_clock::now();
  });
  // The first dispatches before the load, then two begun under it and the next one's.
  ASSERT_TRUE(dozez::testing::eventually([&] { return asked() >= 3; }, std::chrono::seconds(20)));
  std::optional<dozez::testing::BusyMachine> busy;
  busy.emplace(3);
  const std::size_t before_load = asked();
  ASSERT_TRUE(dozez::testing::eventually([&] { return asked() >= before_load + 3; }));
  const auto stopped = std::chrono::steady_clock::now();
  stop.store(true);
  batch.join();
  const double quiet_from = dozez::testing::threads_cpu_seconds(device_threads);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double quiet_to = dozez::testing::threads_cpu_seconds(device_threads);
  busy.reset();
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(console.find("gpu error"), std::string::npos) << console;

  const double took = std::chrono::duration<double>(*returned - stopped).count();
  // The longest dispatch sized at a rate the load left that had ended before the stop.
  double dispatch = 0;
  for (std::size_t i = before_load + 1; i + 1 < asks.size() && asks[i + 1] <= stopped; ++i) {
    dispatch = std::max(dispatch, std::chrono::duration<double>(asks[i + 1] - asks[i]).count());
  }
  const auto asked_after = std::ranges::count_if(asks, [&](const auto& at) { return at > stopped; });
  std::cout << "[ vulkan   ] " << backend->name() << ": " << asks.size() << " dispatches; the stop took " << took
            << " s under load, a dispatch " << dispatch << " s; " << device_threads.size() << " device threads\n";
  EXPECT_GT(dispatch, 0);
  EXPECT_LE(asked_after, 1) << "a dispatch began after the stop";
  EXPECT_LT(took, 8 * dispatch) << "the batch ran on after the stop";
  EXPECT_LT(quiet_to - quiet_from, 0.005) << "the device still computed after the batch ended";
  ASSERT_GT(ran.hashes, 0u);
  const Output expected = prefix_outcome(p, ran.hashes);
  EXPECT_EQ(ran.out.found, expected.found);
  EXPECT_EQ(ran.out.best, expected.best);
  EXPECT_EQ(ran.out.best2, expected.best2);
}

TEST(VulkanErrors, AValidationErrorReachesOnError) {
  test::validate_vulkan();
  const auto loader = test::loader();
  ASSERT_NE(loader, nullptr);
  auto instance = vulkan::Instance::create(loader);
  ASSERT_TRUE(instance) << instance.error().text;
  const auto physical = (*instance)->physical_devices();
  ASSERT_FALSE(physical.empty());
  const auto family = (*instance)->compute_queue_family(physical[0]);
  ASSERT_TRUE(family);
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = *family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  VkDevice dev = VK_NULL_HANDLE;
  ASSERT_EQ((*instance)->fn().vkCreateDevice(physical[0], &info, nullptr, &dev), VK_SUCCESS);
  vulkan::DeviceFunctions vk;
  ASSERT_EQ(vk.load((*instance)->fn(), dev), std::nullopt);

  // A buffer of no bytes breaks a rule of the API that the driver itself does not check.
  VkBufferCreateInfo empty{};
  empty.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  empty.size = 0;
  empty.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  ::testing::internal::CaptureStderr();
  const VkResult r = vk.vkCreateBuffer(dev, &empty, nullptr, &buffer);
  const std::string console = ::testing::internal::GetCapturedStderr();
  if (r == VK_SUCCESS) vk.vkDestroyBuffer(dev, buffer, nullptr);
  vk.vkDestroyDevice(dev, nullptr);

  EXPECT_TRUE(console.starts_with("dozez: gpu error — Validation Error: [ VUID-VkBufferCreateInfo-size-00912 ]"))
      << console;
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
}

}  // namespace
}  // namespace dozez::gpu
