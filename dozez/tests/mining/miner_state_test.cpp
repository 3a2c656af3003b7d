// The miner's settings in daemon.json, its statistics file, the switch and the status snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>

#include "json/write.hpp"
#include "mining/miner_support.hpp"
#include "mining/settings.hpp"
#include "mining/status.hpp"
#include "mining/vulkan_support.hpp"
#include "store/files.hpp"
#include "support/busy_machine.hpp"
#include "support/descriptor_limit.hpp"
#include "support/eventually.hpp"

namespace dozez::mining {
namespace {

using test::Rig;
using dozez::testing::TempDir;
using dozez::testing::read_text;
using dozez::testing::write_text;

std::string read(const std::filesystem::path& p) { return store::read_file(p, store::kRecordLimit).value_or("<missing>"); }

TEST(MiningSettings, ReadsWithDefaultsAndClamps) {
  struct Case {
    std::optional<std::string> file;
    MiningSettings expected;
    std::optional<std::string> beneficiary;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {false, 0.5}, std::nullopt},
      {R"({"mining":{"enabled":true,"intensity":0}})", {true, 0.05}, std::nullopt},
      {R"({"mining":{"enabled":true,"intensity":7}})", {true, 1.0}, std::nullopt},
      {R"({"mining":{"intensity":"0.3"}})", {false, 0.5}, std::nullopt},
      {R"({"mining":{"enabled":1,"intensity":0.25}})", {false, 0.25}, std::nullopt},
      {R"({"mining":{"beneficiary":""}})", {false, 0.5}, ""},
      {R"({"mining":{"beneficiary":"ab12cd34"}})", {false, 0.5}, "ab12cd34"},
      {R"({"mining":{"beneficiary":7}})", {false, 0.5}, std::nullopt},
      {R"([{"mining":{"enabled":true}}])", {false, 0.5}, std::nullopt},
      {R"({"mining":"on"})", {false, 0.5}, std::nullopt},
      {R"({"mining":)", {false, 0.5}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("no file"));
    TempDir dir;
    if (c.file) write_text(dir / "daemon.json", *c.file);
    EXPECT_EQ(settings(dir.path()), c.expected);
    EXPECT_EQ(beneficiary(dir.path()), c.beneficiary);
  }
}

TEST(MiningSettings, WritesKeepOtherKeysAndRefuseWhatIsNoObject) {
  TempDir dir;
  ASSERT_TRUE(save_settings(dir.path(), true, 0.3));
  EXPECT_EQ(read(dir / "daemon.json"), "{\n  \"mining\": {\n    \"enabled\": true,\n    \"intensity\": 0.3\n  }\n}");
  write_text(dir / "daemon.json", R"({"announceBlocks":false,"mining":{"beneficiary":"x","other":1}})");
  ASSERT_TRUE(save_settings(dir.path(), false, 0.75));
  ASSERT_TRUE(set_beneficiary(dir.path(), std::string("ab12cd34")));
  EXPECT_EQ(read(dir / "daemon.json"),
            "{\n  \"announceBlocks\": false,\n  \"mining\": {\n    \"beneficiary\": \"ab12cd34\",\n"
            "    \"enabled\": false,\n    \"intensity\": 0.75,\n    \"other\": 1\n  }\n}");
  for (const std::optional<std::string>& cleared : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ASSERT_TRUE(set_beneficiary(dir.path(), std::string("x")));
    ASSERT_TRUE(set_beneficiary(dir.path(), cleared));
    EXPECT_EQ(beneficiary(dir.path()), std::nullopt);
  }

  write_text(dir / "daemon.json", "[1]");
  EXPECT_EQ(save_settings(dir.path(), true, 0.5).error(), "daemon.json is not an object");
  EXPECT_EQ(set_beneficiary(dir.path(), std::string("x")).error(), "daemon.json is not an object");
  EXPECT_EQ(read(dir / "daemon.json"), "[1]");
  write_text(dir / "daemon.json", R"({"mining":"on"})");
  EXPECT_EQ(save_settings(dir.path(), true, 0.5).error(), "daemon.json mining is not an object");
  EXPECT_EQ(set_beneficiary(dir.path(), std::nullopt).error(), "daemon.json mining is not an object");
}

TEST(MiningStats, LoadsNonNegativeIntegersOnly) {
  TempDir dir;
  EXPECT_EQ(load_stats(dir.path()).tickets, 0u);
  write_text(dir / "mining-stats.json", R"({"tickets":-5,"bestBits":33,"blocksFound":1.5})");
  Stats s = load_stats(dir.path());
  EXPECT_EQ(s.tickets, 0u);
  EXPECT_EQ(s.best_bits, 33u);
  EXPECT_EQ(s.blocks_found, 0u);
  write_text(dir / "mining-stats.json", "not json");
  EXPECT_EQ(load_stats(dir.path()).best_bits, 0u);
}

// Counters the start could not read (short of descriptors) are no zeros: no save writes over
// them, and the first save once they read again adds this run's counts to them.
TEST(MiningStats, CountersNotReadAtTheStartAreTakenInBeforeTheFileIsWrittenAgain) {
  Rig rig;
  const auto file = rig.dir / "mining-stats.json";
  const std::string kept = R"({"bestBits":20,"blocksFound":2,"tickets":10})";
  write_text(file, kept);
  std::unique_ptr<MinerState> miner;
  {
    dozez::testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    miner = make_state(rig.services());
    miner->tickets.fetch_add(5);
    miner->save_stats();
  }
  EXPECT_EQ(read_text(file), kept);
  miner->blocks_found.fetch_add(1);
  miner->best_bits.store(7);
  miner->save_stats();
  const Stats saved = load_stats(rig.dir.path());
  EXPECT_EQ(saved.tickets, 15u);
  EXPECT_EQ(saved.blocks_found, 3u);
  EXPECT_EQ(saved.best_bits, 20u);
  EXPECT_EQ(miner->tickets.load(), 15u);
}

TEST(MiningStats, SavedPrettyAtMostOnceAMinuteTheFirstAtOnce) {
  Rig rig;
  MinerState& miner = rig.make();
  const auto file = rig.dir / "mining-stats.json";
  miner.tickets.store(10);
  miner.best_bits.store(20);
  miner.blocks_found.store(2);
  miner.save_stats_now();
  EXPECT_EQ(read(file), "{\n  \"bestBits\": 20,\n  \"blocksFound\": 2,\n  \"tickets\": 10\n}");
  miner.tickets.store(11);
  rig.clock->advance(std::chrono::seconds(59));
  miner.save_stats_now();
  EXPECT_EQ(load_stats(rig.dir.path()).tickets, 10u);
  rig.clock->advance(std::chrono::seconds(1));
  miner.save_stats_now();
  EXPECT_EQ(load_stats(rig.dir.path()).tickets, 11u);
  // The counters come back at the next start.
  const auto again = make_state(rig.services());
  EXPECT_EQ(again->tickets.load(), 11u);
  EXPECT_EQ(again->best_bits.load(), 20u);
  EXPECT_EQ(again->blocks_found.load(), 2u);
}

TEST(MiningSwitch, EverySwitchOnStartsASessionAndOffSavesTheStatistics) {
  Rig rig;
  MinerState& miner = rig.make();
  for (int round = 0; round < 2; ++round) {
    miner.session_tickets.store(99);
    miner.session_best_bits.store(12);
    rig.clock->advance(std::chrono::seconds(30));
    ASSERT_TRUE(miner.set_enabled(true));
    EXPECT_EQ(miner.session_tickets.load(), 0u);
    EXPECT_EQ(miner.session_best_bits.load(), 0u);
    EXPECT_EQ(miner.session_start.load(), *runtime::unix_seconds(*rig.clock));
  }
  rig.clock->advance(std::chrono::seconds(42));
  EXPECT_EQ(miner.status().session_secs, 42u);
  EXPECT_TRUE(settings(rig.dir.path()).enabled);

  miner.tickets.store(1234);
  ASSERT_TRUE(miner.set_enabled(false));
  EXPECT_FALSE(miner.enabled.load());
  EXPECT_EQ(load_stats(rig.dir.path()).tickets, 1234u);
  EXPECT_EQ(miner.status().session_secs, 0u);

  // A switch whose write fails leaves the switch as it was, either way.
  write_text(rig.dir / "daemon.json", R"({"mining":"on"})");
  EXPECT_EQ(miner.set_enabled(true).error(), "daemon.json mining is not an object");
  EXPECT_FALSE(miner.enabled.load());
  miner.enabled.store(true);
  EXPECT_EQ(miner.set_enabled(false).error(), "daemon.json mining is not an object");
  EXPECT_TRUE(miner.enabled.load());
}

TEST(MiningSwitch, TheExitSwitchSavesTheStatisticsEvenWhenTheSettingsWriteFails) {
  Rig rig;
  MinerState& miner = rig.make();
  miner.enabled.store(true);
  miner.tickets.store(77);
  write_text(rig.dir / "daemon.json", "[]");
  EXPECT_EQ(miner.switch_off_for_exit().error(), "daemon.json is not an object");
  EXPECT_FALSE(miner.enabled.load());
  EXPECT_EQ(load_stats(rig.dir.path()).tickets, 77u);
}

TEST(MiningSwitch, TheExitThatKeepsTheSwitchSavesTheStatisticsAndLeavesDaemonJsonOn) {
  Rig rig;
  MinerState& miner = rig.make();
  ASSERT_TRUE(miner.set_enabled(true));
  const std::string stored = read_text(rig.dir / "daemon.json");
  miner.tickets.store(88);
  miner.stop_for_exit();
  EXPECT_FALSE(miner.enabled.load());
  EXPECT_EQ(load_stats(rig.dir.path()).tickets, 88u);
  EXPECT_EQ(read_text(rig.dir / "daemon.json"), stored);
  EXPECT_TRUE(settings(rig.dir.path()).enabled);
}

TEST(MiningIntensity, LiveInWholeThousandthsClamped) {
  Rig rig;
  MinerState& miner = rig.make();
  EXPECT_EQ(miner.intensity_milli.load(), 500u);  // the default
  for (const auto& [asked, milli] : std::vector<std::pair<double, std::uint64_t>>{
           {0.3337, 333}, {0.57, 570}, {0.0, 50}, {0.02, 50}, {1.5, 1000}, {3.0, 1000}}) {
    miner.set_intensity(asked);
    EXPECT_EQ(miner.intensity_milli.load(), milli) << asked;
  }
}

TEST(MiningStatus, GoldenJsonWithEveryKeyInOrder) {
  Rig rig;
  MinerState& miner = rig.make();
  nlohmann::ordered_json j = to_json(miner.status());
  EXPECT_EQ(json::write_compact(j),
            R"({"enabled":false,"intensity":0.5,"hashrate":0.0,"bestBits":0,"bestDifficulty":0.0,"tickets":0,)"
            R"("sessionSecs":0,"sessionTickets":0,"sessionBestBits":0,"blocksFound":0,"rewardTo":null,)"
            R"("minerTag":null,"oddsPerBlock":null,"oddsPerYear":null,"projected":true,"gpuAvailable":false,)"
            R"("gpuName":null,"lastError":null,"lastMined":null})");

  miner.best_bits.store(40);
  miner.hashrate_milli.store(1'000'000'000'000);  // 1e9 H/s
  miner.network_hashps.store(3'000'000'000'000'000'000);
  miner.publish_work("bitcoincash:qq", "/Vesks/Ada 1a2b3c4d/");
  miner.record_mined({7, "00ab", 625});
  const MiningStatus s = miner.status();
  EXPECT_EQ(s.best_difficulty, 1099511627776.0);
  EXPECT_FALSE(s.projected);
  ASSERT_TRUE(s.odds_per_block && s.odds_per_year);
  EXPECT_DOUBLE_EQ(*s.odds_per_block, 3e9);
  EXPECT_DOUBLE_EQ(*s.odds_per_year, 3e9 / 52560.0);  // about 57,077
  j = to_json(s);
  EXPECT_EQ(j.size(), 19u);
  EXPECT_EQ(json::write_compact(j["lastMined"]), R"({"height":7,"hash":"00ab","rewardSats":625})");
  EXPECT_EQ(j["minerTag"], "/Vesks/Ada 1a2b3c4d/");

  // A measured 1000 H/s against 2,000,000 over the network.
  miner.hashrate_milli.store(1'000'000);
  miner.network_hashps.store(2'000'000);
  EXPECT_DOUBLE_EQ(*miner.status().odds_per_block, 2000.0);
  EXPECT_DOUBLE_EQ(*miner.status().odds_per_year, 2000.0 / 52560.0);
  miner.network_hashps.store(0);
  EXPECT_FALSE(miner.status().odds_per_block);
  EXPECT_FALSE(miner.status().odds_per_year);

  // Figures that are not finite are written as null, never as text JSON cannot read.
  MiningStatus odd;
  odd.hashrate = std::numeric_limits<double>::quiet_NaN();
  odd.best_difficulty = std::numeric_limits<double>::infinity();
  odd.odds_per_block = std::numeric_limits<double>::infinity();
  const nlohmann::json back = nlohmann::json::parse(json::write_compact(to_json(odd)));
  EXPECT_TRUE(back["hashrate"].is_null());
  EXPECT_TRUE(back["bestDifficulty"].is_null());
  EXPECT_TRUE(back["oddsPerBlock"].is_null());
  EXPECT_EQ(back["intensity"], 0.0);
}

// Counts the batches the status benchmark runs.
class CountingBackend final : public gpu::KernelBackend {
 public:
  std::string name() const override { return "counting"; }
  bool is_gpu() const override { return false; }
  std::uint32_t count() const override { return 1024; }
  gpu::Output run(const gpu::Params& p) override {
    ++runs;
    EXPECT_EQ(p.base_nonce, 0u);
    EXPECT_EQ(p.iters, 16u);
    EXPECT_EQ(p.tgt, (std::array<std::uint32_t, 8>{gpu::kNone, gpu::kNone, gpu::kNone, gpu::kNone, gpu::kNone, gpu::kNone, gpu::kNone, gpu::kNone}));
    return {};
  }
  std::atomic<int> runs{0};
};

TEST(MiningStatus, TheBenchmarkRunsOnceAndProjectsTheOdds) {
  Rig rig;
  auto backend = std::make_unique<CountingBackend>();
  CountingBackend* counting = backend.get();
  rig.ctx = std::make_unique<gpu::GpuContext>(std::move(backend));
  MinerState& miner = rig.make();
  miner.network_hashps.store(1'000'000'000);
  miner.calibrate();
  miner.calibrate();
  EXPECT_EQ(counting->runs.load(), 1);
  EXPECT_GT(miner.calibrated_milli.load(), 0u);
  const MiningStatus s = miner.status();
  EXPECT_TRUE(s.projected);
  EXPECT_EQ(s.hashrate, 0.0);
  const double rate = 0.5 * static_cast<double>(miner.calibrated_milli.load()) / 1000.0;
  ASSERT_TRUE(s.odds_per_block);
  EXPECT_NEAR(*s.odds_per_block, 1e9 / rate, 1e9 / rate * 1e-9);
  // Without a miner thread nothing was published: no GPU shown, whatever exists.
  EXPECT_FALSE(s.gpu_available);
  EXPECT_EQ(s.gpu_name, std::nullopt);
}

TEST(MiningStatus, WithoutAContextNothingIsMeasured) {
  Rig rig;
  MinerState& miner = rig.make();
  miner.network_hashps.store(5);
  miner.calibrate();
  EXPECT_EQ(miner.calibrated_milli.load(), 0u);
  EXPECT_TRUE(miner.status().projected);
  EXPECT_FALSE(miner.status().odds_per_block);
}

// A back end that counts the batches it is given and runs them on another.
class CountedBackend final : public gpu::KernelBackend {
 public:
  explicit CountedBackend(std::unique_ptr<gpu::KernelBackend> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  bool is_gpu() const override { return inner_->is_gpu(); }
  std::uint32_t count() const override { return inner_->count(); }
  gpu::Output run(const gpu::Params& p) override {
    ++runs;
    return inner_->run(p);
  }
  gpu::BatchRun run_until(const gpu::Params& p, const gpu::StopWord& stop) override {
    ++runs;
    return inner_->run_until(p, stop);
  }
  std::atomic<int> runs{0};

 private:
  std::unique_ptr<gpu::KernelBackend> inner_;
};

// The benchmark measures for about a second whatever a batch of 16 iterations costs on the
// device: a CPU back end sized to ten seconds a batch (a busy or slow machine), and the miner's
// own geometry on this machine's Vulkan device (lavapipe here, which takes most of a minute for
// it). The rate is that of what ran, and a second call measures nothing again.
//
// After its second the benchmark still finishes the chunk or dispatch under way, which a busy
// machine stretches: the bound past the second is four seconds on an idle machine, as many times
// longer as this one runs a thread slower now (measured before the benchmark, whose own threads
// would count as load), still far below a whole batch, which the load stretches alike.
TEST(MiningStatus, TheBenchmarkMeasuresForAboutASecondWhateverABatchCosts) {
  enum class Device { SlowCpu, Vulkan };
  for (const Device device : {Device::SlowCpu, Device::Vulkan}) {
    SCOPED_TRACE(device == Device::SlowCpu ? "CPU sized to 10 s a batch" : "Vulkan at the miner's geometry");
    Rig rig;
    std::unique_ptr<gpu::KernelBackend> backend;
    if (device == Device::SlowCpu) {
      const std::optional<gpu::CpuRate> best = gpu::best_cpu_rate();
      ASSERT_TRUE(best);
      constexpr unsigned kThreads = 2;
      const double rate = best->hashes_per_second * kThreads;
      const auto count = static_cast<std::uint32_t>(std::min(rate * 10.0 / 16.0, double{gpu::kGpuCount}));
      backend = std::make_unique<gpu::CpuBackend>(count, kThreads, best->impl);
    } else {
      backend = gpu::test::open_vulkan();
      ASSERT_NE(backend, nullptr);
    }
    auto counted = std::make_unique<CountedBackend>(std::move(backend));
    CountedBackend* batches = counted.get();
    rig.ctx = std::make_unique<gpu::GpuContext>(std::move(counted));
    MinerState& miner = rig.make();
    testing::Slowdown slowdown;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    slowdown.stop();
    const auto start = std::chrono::steady_clock::now();
    miner.calibrate();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(miner.calibrated_milli.load()) / 1000.0;
    const double bound = 1.0 + static_cast<double>(slowdown.scaled(std::chrono::milliseconds(4000)).count()) / 1000;
    std::cout << "[ bench    ] " << rig.ctx->name() << ": " << took << " s (bound " << bound << " s), " << rate
              << " H/s\n";
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, bound) << "the benchmark ran the whole batch; a thread runs " << slowdown.factor()
                           << " times slower than on an idle machine";
    // The rate is that of what ran: counting the whole batch over the time measured would give
    // more hashes than half the batch, which no second on this device comes near.
    EXPECT_GT(rate, 0.0);
    const double batch = 16.0 * rig.ctx->count();
    EXPECT_LT(rate * took, batch / 2);
    miner.calibrate();
    EXPECT_EQ(batches->runs.load(), 1);
  }
}

// A switch-off ends a benchmark started in the background at once, as it starts or while it
// hashes; the rate of what ran is kept. The back end hashes until told to stop, so the benchmark's
// own second is the only other end; how soon a CPU batch heeds its stop word is the kernel's test.
TEST(MiningStatus, ASwitchOffEndsTheBackgroundBenchmark) {
  Rig rig;
  rig.use_scripted();
  rig.scripted->until_stopped.store(true);
  MinerState& miner = rig.make();
  for (const bool ran_first : {false, true}) {
    SCOPED_TRACE(ran_first ? "switched off while it hashed" : "switched off before it started");
    miner.calibrated_milli.store(0);
    miner.start_benchmark();
    EXPECT_TRUE(miner.benchmarking());
    if (ran_first) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto switched = std::chrono::steady_clock::now();
    ASSERT_TRUE(miner.set_enabled(false));
    ASSERT_TRUE(testing::eventually([&] { return !miner.benchmarking(); }));
    // Left to itself it would hash on for at least 700 ms more.
    EXPECT_LT(std::chrono::steady_clock::now() - switched, std::chrono::milliseconds(500));
  }
  EXPECT_GT(miner.calibrated_milli.load(), 0u) << "what ran before the switch gives the rate";
}

// The first benchmark makes the context; a switch-off or the exit ends that making as it would
// end the batch, and leaves nothing: no reason that nothing can mine, no rate. The next status
// makes it again and measures.
TEST(MiningStatus, ASwitchOffOrTheExitEndsTheBenchmarksMakingOfTheContext) {
  for (const bool exit : {false, true}) {
    SCOPED_TRACE(exit ? "the exit" : "a switch-off");
    Rig rig;
    MinerState& miner = rig.make_slowly();
    ASSERT_TRUE(miner.set_enabled(true));
    miner.start_benchmark();
    ASSERT_TRUE(rig.log.wait_for([](const std::vector<std::string>& l) { return !l.empty(); }));
    if (exit) {
      miner.stop_for_exit();
    } else {
      ASSERT_TRUE(miner.set_enabled(false));
    }
    ASSERT_TRUE(testing::eventually([&] { return !miner.benchmarking(); }));
    EXPECT_EQ(rig.log.copy(), (std::vector<std::string>{"making the context", "the making ended"}));
    EXPECT_EQ(miner.calibrated_milli.load(), 0u);
    EXPECT_EQ(miner.status().last_error, std::nullopt);

    rig.slow_making->released.store(true);
    miner.start_benchmark();
    ASSERT_TRUE(testing::eventually([&] { return !miner.benchmarking(); }));
    EXPECT_EQ(rig.log.count("the context made"), 1u);
    EXPECT_GT(miner.calibrated_milli.load(), 0u);
  }
}

// A lost GPU makes every batch throw; the status must still answer, without a rate.
TEST(MiningStatus, ABenchmarkBatchThatFailsLeavesTheRateUnmeasured) {
  Rig rig;
  rig.use_scripted();
  rig.scripted->fail_with = "the GPU device was lost (vkWaitForFences failed: VK_ERROR_DEVICE_LOST)";
  MinerState& miner = rig.make();
  miner.network_hashps.store(5);
  EXPECT_NO_THROW(miner.calibrate());
  EXPECT_NO_THROW(miner.calibrate());
  EXPECT_EQ(rig.scripted->runs.load(), 2u);
  EXPECT_EQ(miner.calibrated_milli.load(), 0u);
  const MiningStatus s = miner.status();
  EXPECT_TRUE(s.projected);
  EXPECT_FALSE(s.odds_per_block);
}

TEST(MiningStatus, APublishedRoundShowsTheContextAndTheNetworkRate) {
  Rig rig;
  rig.use_cpu();
  MinerState& miner = rig.make();
  for (const auto& [rate, expected] : std::vector<std::pair<nlohmann::json, std::uint64_t>>{
           {1234, 1234}, {2.9, 2}, {-4, 0}, {1e30, UINT64_MAX}, {"fast", 0}}) {
    miner.network_hashps.store(0);
    rig.chain.set_network_hashps(rate);
    miner.publish_round_status("boom");
    EXPECT_EQ(miner.network_hashps.load(), expected) << rate;
  }
  const MiningStatus s = miner.status();
  EXPECT_EQ(s.gpu_name, rig.ctx->name());
  EXPECT_EQ(s.last_error, "boom");
}

// gpuAvailable says whether a GPU mines; gpuName names whatever does, the CPU back end included,
// so that the owner sees why the rate is what it is.
TEST(MiningStatus, OnlyAGpuIsAvailableAndTheNameSaysWhatMines) {
  enum class Context { Cpu, SoftwareGpu, None };
  struct Case {
    const char* what;
    Context context;
    bool available;
  };
  const Case cases[] = {{"the CPU back end", Context::Cpu, false},
                        {"a software Vulkan device, allowed", Context::SoftwareGpu, true},
                        {"no context", Context::None, false}};
  for (const auto& [what, context, available] : cases) {
    SCOPED_TRACE(what);
    Rig rig;
    if (context == Context::Cpu) rig.use_cpu();
    if (context == Context::SoftwareGpu) {
      // lavapipe, allowed as the test switch allows it
      auto backend = gpu::test::open_vulkan(4'096);
      ASSERT_NE(backend, nullptr);
      rig.ctx = std::make_unique<gpu::GpuContext>(std::move(backend));
    }
    MinerState& miner = rig.make();
    miner.publish_round_status(std::nullopt);
    const nlohmann::json s = nlohmann::json::parse(json::write_compact(to_json(miner.status())));
    EXPECT_EQ(s["gpuAvailable"], available);
    switch (context) {
      case Context::Cpu:
        ASSERT_TRUE(s["gpuName"].is_string());
        EXPECT_TRUE(s["gpuName"].get<std::string>().starts_with("CPU (")) << s["gpuName"];
        break;
      case Context::SoftwareGpu:
        EXPECT_EQ(s["gpuName"], rig.ctx->name());
        EXPECT_FALSE(rig.ctx->name().starts_with("CPU")) << rig.ctx->name();
        break;
      case Context::None:
        EXPECT_TRUE(s["gpuName"].is_null());
        break;
    }
  }
}

// Only chain mode "node" runs a miner thread; in any other the switch would turn on a session
// that never mines, so the status says why while it is on. The switch itself is kept.
TEST(MiningStatus, OutsideNodeModeTheSwitchedOnStatusSaysWhyNothingIsMined) {
  const std::string kept = "; the switch is kept for the next start in node mode";
  const std::string sim = "mining needs chain mode node — this daemon runs on the simulated chain" + kept;
  const std::pair<const char*, std::optional<std::string>> modes[] = {
      {"node", std::nullopt},
      {"electrum", "mining needs chain mode node — this daemon runs in chain mode electrum" + kept},
      {"sim", sim},
      {" node ", sim},
      {"Node", sim},
  };
  for (const auto& [mode, reason] : modes) EXPECT_EQ(idle_reason(mode), reason) << '"' << mode << '"';

  Rig rig;
  MinerServices services = rig.services();
  services.idle_reason = idle_reason("sim");
  rig.miner = make_state(std::move(services));
  MinerState& miner = *rig.miner;
  EXPECT_EQ(miner.status().last_error, std::nullopt);
  ASSERT_TRUE(miner.set_enabled(true));
  const MiningStatus on = miner.status();
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.last_error, sim);
  EXPECT_EQ(nlohmann::json::parse(json::write_compact(to_json(on)))["lastError"], sim);
  EXPECT_TRUE(settings(rig.data).enabled);
  ASSERT_TRUE(miner.set_enabled(false));
  EXPECT_EQ(miner.status().last_error, std::nullopt);
}

TEST(MiningState, TheProcessStateIsFatalBeforeInit) {
  EXPECT_THROW(state(), runtime::FatalError);
  try {
    status();
  } catch (const runtime::FatalError& e) {
    EXPECT_STREQ(e.what(), "mining::init must run at boot");
  }
}

}  // namespace
}  // namespace dozez::mining
