// The miner loop against the regtest fake node: a find end to end, round errors, the tip check,
// the extranonce, the voice hold, the switch and the duty cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <vesk/hex.hpp>

#include "json/write.hpp"
#include "mining/block.hpp"
#include "mining/miner_support.hpp"
#include "support/cpu_steps.hpp"
#include "support/eventually.hpp"
#include "mining/pause.hpp"
#include "mining/vulkan_support.hpp"

namespace dozez::mining::loop_test {
namespace {

using test::Rig;
using Lines = std::vector<std::string>;
using nlohmann::json;

bool has(const Lines& lines, std::string_view prefix, std::size_t n = 1) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
                                                [&](const std::string& l) { return l.starts_with(prefix); })) >= n;
}

TEST(MinerLoop, FindsABlockThatTheNodeAcceptsAndCountsIt) {
  Rig rig;
  rig.use_cpu();
  MinerState& miner = rig.make();
  ASSERT_TRUE(miner.set_enabled(true));
  const std::uint64_t height = rig.chain.height();
  const std::string tip = rig.chain.tip();

  ::testing::internal::CaptureStderr();
  rig.start();
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "submit"); }));
  ASSERT_TRUE(rig.log.wait_for([&](const Lines&) { return miner.status().last_mined.has_value(); }));
  miner.enabled.store(false);
  rig.stop();
  const std::string console = ::testing::internal::GetCapturedStderr();

  const auto accepted = rig.chain.accepted();
  ASSERT_FALSE(accepted.empty()) << ::testing::PrintToString(rig.chain.rejections());
  EXPECT_EQ(accepted[0].height, height);
  const MiningStatus s = miner.status();
  EXPECT_EQ(s.blocks_found, accepted.size());
  ASSERT_TRUE(s.last_mined);
  EXPECT_EQ(s.last_mined->height, accepted.back().height);
  EXPECT_EQ(s.last_mined->hash, accepted.back().hash);
  EXPECT_EQ(s.last_mined->reward_sats, fakes::RegtestChain::kCoinbaseValue);
  EXPECT_EQ(s.reward_to, std::string(test::kRewardAddress));
  EXPECT_EQ(s.miner_tag, "/Vesks/Ada 1a2b3c4d/");
  EXPECT_GT(s.tickets, 0u);
  EXPECT_EQ(s.session_tickets, s.tickets);
  EXPECT_GE(s.best_bits, 1u);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_NE(console.find("dozez: ⛏ MINED A BLOCK — height " + std::to_string(height) + " (312500000 sats) — " +
                         accepted[0].hash + "\n"),
            std::string::npos)
      << console;
  // The first block was built on the tip the template named, with extranonce 0 and the tag.
  const auto& script = accepted[0].coinbase_script;
  const std::string tag = "/Vesks/Ada 1a2b3c4d/";
  EXPECT_EQ(std::string(script.end() - static_cast<long>(tag.size()), script.end()), tag);
  EXPECT_NE(accepted[0].hash, tip);
}

// The same end to end through the Vulkan back end (lavapipe here, under validation), with a small
// count so that a software device runs a batch quickly.
TEST(MinerLoop, FindsABlockThroughTheVulkanBackEnd) {
  Rig rig;
  auto backend = gpu::test::open_vulkan(4'096);
  ASSERT_NE(backend, nullptr);
  rig.ctx = std::make_unique<gpu::GpuContext>(std::move(backend));
  MinerState& miner = rig.make();
  ASSERT_TRUE(miner.set_enabled(true));
  const std::uint64_t height = rig.chain.height();

  ::testing::internal::CaptureStderr();
  rig.start();
  ASSERT_TRUE(rig.log.wait_for([&](const Lines&) { return miner.status().gpu_name.has_value(); }));
  miner.enabled.store(false);
  rig.stop();
  const std::string console = ::testing::internal::GetCapturedStderr();

  const auto accepted = rig.chain.accepted();
  ASSERT_FALSE(accepted.empty()) << ::testing::PrintToString(rig.chain.rejections());
  EXPECT_EQ(accepted[0].height, height);
  const MiningStatus s = miner.status();
  EXPECT_EQ(s.blocks_found, accepted.size());
  ASSERT_TRUE(s.last_mined);
  EXPECT_EQ(s.last_mined->hash, accepted.back().hash);
  EXPECT_TRUE(s.gpu_available);
  EXPECT_EQ(s.gpu_name, rig.ctx->name());
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.tickets % (4'096u * kBatchIters), 0u);
  EXPECT_NE(console.find("dozez: ⛏ MINED A BLOCK — height " + std::to_string(height)), std::string::npos) << console;
  EXPECT_EQ(console.find("gpu error"), std::string::npos) << console;
}

// A batch that throws (a lost device) fails the round with its text; the miner backs off and
// tries again.
TEST(MinerLoop, AFailingBatchFailsTheRoundWithItsTextAndTheMinerGoesOn) {
  const std::string lost =
      "the GPU device was lost (vkWaitForFences failed: VK_ERROR_DEVICE_LOST); mining on it needs a restart of the "
      "daemon";
  Rig rig;
  rig.use_scripted();
  rig.scripted->fail_with = lost;
  MinerState& miner = rig.make();
  miner.enabled.store(true);
  rig.start();
  // The status is read while the loop runs: a round that the stop cuts short ends without error
  // and clears it.
  std::optional<std::string> error;
  ASSERT_TRUE(rig.log.wait_for([&](const Lines& l) {
    error = miner.status().last_error;
    return has(l, "sleep 5.000000") && has(l, "batch", 2) && error.has_value();
  }));
  rig.stop();
  EXPECT_EQ(error, lost);
  EXPECT_EQ(miner.tickets.load(), 0u);
}

TEST(MinerLoop, ABlockTheNodeRefusesIsTheRoundsErrorAndNotCounted) {
  Rig rig;
  rig.use_cpu();
  rig.chain.reject_with("duplicate");
  MinerState& miner = rig.make();
  ASSERT_TRUE(miner.set_enabled(true));
  rig.start();
  // The status as the failed round left it (a later round that ends without error clears it).
  MiningStatus s;
  ASSERT_TRUE(rig.log.wait_for([&](const Lines&) {
    s = miner.status();
    return s.last_error.has_value();
  }));
  rig.stop();
  EXPECT_EQ(s.last_error, "submitblock rejected: \"duplicate\"");
  EXPECT_EQ(s.blocks_found, 0u);
  EXPECT_FALSE(s.last_mined);
  EXPECT_TRUE(rig.chain.accepted().empty());
  // A failed round is followed by the 5 s back-off.
  const auto sleeps = rig.recorded_sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 5.0), sleeps.end());
}

// Each case fails the round before any batch with its own text.
TEST(MinerLoop, RoundErrors) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    std::string error;  // exact, or a prefix when it ends with "…"
  };
  const auto template_with = [](std::function<void(json&)> change) {
    return [change](Rig& rig) {
      json t = {{"height", 101},           {"version", 0x20000000}, {"previousblockhash", rig.chain.tip()},
                {"bits", "207fffff"},      {"curtime", 1700000000}, {"coinbasevalue", 312500000},
                {"transactions", json::array()}};
      change(t);
      rig.node.answer_with(nullptr);
      rig.node.answer("getblocktemplate", fakes::NodeAnswer::result(t));
    };
  };
  const std::vector<Case> cases = {
      {"no Vesk", [](Rig& rig) { rig.beneficiary_error = "no Vesk to mine for"; }, "no Vesk to mine for"},
      {"no wallet", [](Rig& rig) { rig.beneficiary_error = "the beneficiary Vesk has no wallet yet"; },
       "the beneficiary Vesk has no wallet yet"},
      {"bad address", [](Rig& rig) { rig.address = "bitcoincash:nonsense"; }, "reward address won't decode"},
      {"no height", template_with([](json& t) { t.erase("height"); }), "template: no height"},
      {"negative height", template_with([](json& t) { t["height"] = -1; }), "template: no height"},
      {"no version", template_with([](json& t) { t.erase("version"); }), "template: no version"},
      {"float version", template_with([](json& t) { t["version"] = 1.5; }), "template: no version"},
      {"no prevhash", template_with([](json& t) { t.erase("previousblockhash"); }), "template: no prevhash"},
      {"no bits", template_with([](json& t) { t["bits"] = 545259519; }), "template: no bits"},
      {"no curtime", template_with([](json& t) { t.erase("curtime"); }), "template: no curtime"},
      {"no coinbasevalue", template_with([](json& t) { t["coinbasevalue"] = "1"; }), "template: no coinbasevalue"},
      {"bad bits", template_with([](json& t) { t["bits"] = "0x207fffff"; }), "bad bits"},
      {"63-digit prevhash",
       template_with([](json& t) { t["previousblockhash"] = t["previousblockhash"].get<std::string>().substr(1); }),
       "bad prevhash"},
      {"node gone", [](Rig& rig) { rig.endpoint.url = "http://127.0.0.1:1"; }, "node connect: …"},
      {"no context", [](Rig& rig) { rig.ctx.reset(); }, std::string(gpu::kNoProvenKernel)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.use_scripted();
    c.arrange(rig);
    MinerState& miner = rig.make();
    miner.enabled.store(true);
    std::stop_source stop;
    const auto error = run_round(miner, stop.get_token());
    ASSERT_TRUE(error);
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(error->starts_with(c.error.substr(0, c.error.size() - std::string("…").size()))) << *error;
    } else {
      EXPECT_EQ(*error, c.error);
    }
    EXPECT_EQ(rig.log.count("batch"), 0u);
  }
}

TEST(MinerLoop, AFailedRoundIsPublishedAndFollowedByTheBackOff) {
  Rig rig;
  rig.use_scripted();
  rig.beneficiary_error = "no Vesk to mine for";
  MinerState& miner = rig.make();
  miner.enabled.store(true);
  rig.start();
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "sleep 5.000000"); }));
  rig.stop();
  EXPECT_EQ(miner.status().last_error, "no Vesk to mine for");
  EXPECT_EQ(miner.network_hashps.load(), 1'000'000u);  // refreshed by the publication
}

// 17 batches of the GPU's geometry cover one coinbase; the tip is checked before every second
// build, never before the first of a round.
TEST(MinerLoop, AMovingTipEndsTheRoundAndTheNextStartsAtExtranonceZero) {
  Rig rig;
  rig.use_scripted();
  MinerState& miner = rig.make();
  miner.set_intensity(1.0);
  miner.enabled.store(true);
  rig.chain.move_tip();
  std::atomic<bool> moved{false};
  rig.start();
  // Move the tip once the first tip check has passed, so the second check sees it.
  ASSERT_TRUE(rig.log.wait_for([&](const Lines& l) {
    if (!moved && has(l, "rpc getbestblockhash")) {
      rig.chain.move_tip();
      moved = true;
    }
    return has(l, "rpc getblocktemplate", 2) && has(l, "batch", 17 * 3 + 1);
  }));
  miner.enabled.store(false);
  rig.stop();
  const Lines lines = rig.log.copy();
  // Per round: template, 17 batches, tip check, 17 batches, tip check, ...
  std::size_t batches_before_check = 0;
  bool in_round = false;
  for (const std::string& l : lines) {
    if (l == "rpc getblocktemplate") {
      in_round = true;
      batches_before_check = 0;
    } else if (l.starts_with("batch") && in_round) {
      ++batches_before_check;
    } else if (l == "rpc getbestblockhash" && in_round) {
      EXPECT_EQ(batches_before_check, 17u);
      in_round = false;
    }
    EXPECT_FALSE(l.starts_with("sleep 5")) << "no back-off after a moved tip";
  }
  // The bases of one coinbase: 0, 0x0FFFF000, ..., 0xFFFF0000, then 0 again.
  std::vector<std::string> first_bases;
  for (const std::string& l : lines) {
    if (l.starts_with("batch") && first_bases.size() < 18) first_bases.push_back(l);
  }
  ASSERT_EQ(first_bases.size(), 18u);
  EXPECT_EQ(first_bases[1], "batch " + std::to_string(0x0FFFF000u));
  EXPECT_EQ(first_bases[16], "batch " + std::to_string(0xFFFF0000u));
  EXPECT_EQ(first_bases[17], "batch 0");
  EXPECT_EQ(miner.status().last_error, std::nullopt);
}

TEST(MinerLoop, AFailingTipCheckIsIgnored) {
  Rig rig;
  rig.use_scripted();
  rig.node.answer_with([&rig](const fakes::NodeCall& call) -> std::optional<fakes::NodeAnswer> {
    if (call.method == "getbestblockhash") return fakes::NodeAnswer::error(-1, "busy");
    return std::nullopt;
  });
  // The regtest script was replaced: give the template back by hand.
  rig.node.answer("getblocktemplate",
                  fakes::NodeAnswer::result({{"height", 101}, {"version", 1}, {"previousblockhash", rig.chain.tip()},
                                             {"bits", "207fffff"}, {"curtime", 1}, {"coinbasevalue", 5}}));
  MinerState& miner = rig.make();
  miner.enabled.store(true);
  miner.set_intensity(1.0);
  rig.start();
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "rpc getbestblockhash", 2); }));
  miner.enabled.store(false);
  rig.stop();
  EXPECT_EQ(rig.log.count("rpc getblocktemplate"), 1u);
  EXPECT_GE(rig.log.count("batch"), 34u);
}

TEST(MinerLoop, NoBatchStartsWhileVoiceWorkHoldsTheMachine) {
  Rig rig;
  rig.use_scripted();
  MinerState& miner = rig.make();
  miner.set_intensity(1.0);
  miner.enabled.store(true);
  std::optional<VoiceHold> hold;
  hold.emplace();
  rig.start();
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "sleep 0.150000", 5); }));
  EXPECT_EQ(rig.log.count("batch"), 0u);
  hold.reset();
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "batch", 3); }));
  miner.enabled.store(false);
  rig.stop();
  EXPECT_EQ(PAUSE.load(), 0u);
}

TEST(MinerLoop, SwitchingOffEndsTheRoundBeforeTheNextBatchAndSavesTheStatistics) {
  Rig rig;
  rig.use_scripted();
  MinerState& miner = rig.make();
  miner.set_intensity(1.0);
  ASSERT_TRUE(miner.set_enabled(true));
  rig.start();
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "batch", 2); }));
  const std::uint64_t tickets_before = miner.tickets.load();
  ASSERT_TRUE(miner.set_enabled(false));
  const std::uint64_t tickets_at_switch = miner.tickets.load();
  // The disabled wait follows; at most the batch under way was still counted.
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "sleep 2.000000"); }));
  const std::size_t batches = rig.log.count("batch");
  rig.stop();
  EXPECT_EQ(rig.log.count("batch"), batches);
  EXPECT_LE(miner.tickets.load() - tickets_at_switch, std::uint64_t{gpu::kGpuCount} * 16);
  EXPECT_EQ(miner.hashrate_milli.load(), 0u);
  const Stats saved = load_stats(rig.dir.path());
  EXPECT_GE(saved.tickets, tickets_before);
  EXPECT_GT(saved.tickets, 0u);
}

// What a batch of `backend` costs its threads together, in CPU time, at the rate of one thread
// (best_cpu_rate's, which sized it).
double batch_cpu_seconds(const gpu::CpuBackend& backend, const gpu::CpuRate& rate) {
  return 16.0 * backend.count() / rate.hashes_per_second;
}

TEST(MinerLoop, SwitchingOffOnARegtestNodeStopsTheHashingWithinAboutABatch) {
  // A real CPU back end sized to about a second per batch by its rate on a hard target, mining at
  // the regtest fake's easiest target: about half the hashes meet it. Its batches must stay about
  // a second long, so that switching off ends the hashing soon after: what its threads hash after
  // the switch is at most a few of their chunks (a sixteenth of a batch each), far below a whole
  // batch, which took tens of seconds when every meeting hash was hashed again whole. Judged by
  // their CPU time, which a loaded machine does not stretch.
  Rig rig;
  ASSERT_TRUE(gpu::best_cpu_rate());
  const gpu::CpuRate best = *gpu::best_cpu_rate();
  constexpr unsigned kThreads = 2;
  const double wanted = best.hashes_per_second * kThreads / 16.0;
  const auto count = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(wanted) / gpu::kWorkgroupSize *
                                                   gpu::kWorkgroupSize,
                                               gpu::kWorkgroupSize, gpu::kGpuCount);
  const std::set<int> before = test::thread_ids();
  auto backend = std::make_unique<gpu::CpuBackend>(count, kThreads, best.impl);
  const std::set<int> hashing = testing::started_since(before);
  ASSERT_EQ(hashing.size(), kThreads);
  const double batch_cpu = batch_cpu_seconds(*backend, best);
  rig.ctx = std::make_unique<gpu::GpuContext>(std::move(backend));
  MinerState& miner = rig.make();
  miner.set_intensity(1.0);
  ASSERT_TRUE(miner.set_enabled(true));
  rig.start();
  ASSERT_TRUE(testing::eventually([&] { return miner.hashrate_milli.load() > 0; }));
  const double at_switch = test::threads_cpu_seconds(hashing);
  ASSERT_TRUE(miner.set_enabled(false));
  ASSERT_TRUE(testing::eventually(
      [&] { return miner.hashrate_milli.load() == 0 && rig.log.count("sleep 2.000000") > 0; }))
      << "still hashing at " << miner.hashrate_milli.load() / 1000 << " H/s";
  const double after_switch = test::threads_cpu_seconds(hashing) - at_switch;
  rig.stop();
  EXPECT_LT(after_switch, batch_cpu / 4) << "a batch costs the threads " << batch_cpu << " s of CPU";
}

// The miner's own geometry (its threads, a batch sized to about a second by the rate of one idle
// core) on a machine whose every core is busy three times over: a batch then runs for seconds, and
// an owner switching off must not wait for it. The threads' CPU time is read from the scheduler:
// once the switch has returned each finishes at most the chunk it has under way, a sixteenth of its
// share of a batch, however long the load makes that take: as much as their chunks cost beside the
// same load, measured after it.
TEST(MinerLoop, SwitchingOffStopsTheHashingAfterTheChunksUnderWayWhateverTheLoad) {
  Rig rig;
  const std::set<int> before = test::thread_ids();
  auto backend = gpu::CpuBackend::calibrated();
  ASSERT_NE(backend, nullptr);
  std::set<int> hashing;
  for (const int id : test::thread_ids()) {
    if (!before.contains(id)) hashing.insert(id);
  }
  ASSERT_EQ(hashing.size(), backend->threads());
  const double batch_cpu = batch_cpu_seconds(*backend, *gpu::best_cpu_rate());
  rig.ctx = std::make_unique<gpu::GpuContext>(std::move(backend));
  MinerState& miner = rig.make();
  miner.set_intensity(1.0);
  ASSERT_TRUE(miner.set_enabled(true));

  rig.start();
  // At a regtest target every batch finds a block: the second template opens the second batch,
  // which the load then stretches, and the threads' CPU time rising says it is under way.
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "rpc getblocktemplate", 2); }));
  std::optional<test::BusyMachine> busy;
  busy.emplace(3);
  const double opened = test::threads_cpu_seconds(hashing);
  ASSERT_TRUE(testing::eventually([&] { return test::threads_cpu_seconds(hashing) > opened + 0.05; }));
  ASSERT_GT(miner.hashrate_milli.load(), 0u);

  ASSERT_TRUE(miner.set_enabled(false));
  const double at_switch = test::threads_cpu_seconds(hashing);
  // Their CPU time when the rate first reads 0, and once the loop waits switched off.
  std::optional<double> at_zero;
  ASSERT_TRUE(testing::eventually([&] {
    if (!at_zero && miner.hashrate_milli.load() == 0) at_zero = test::threads_cpu_seconds(hashing);
    return at_zero.has_value();
  }));
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "sleep 2.000000"); }));
  const double after = test::threads_cpu_seconds(hashing);
  rig.stop();
  const double step = testing::chunk_per_worker(*rig.ctx, hashing);
  const double window = testing::calibration_steps().longest_window;
  busy.reset();

  EXPECT_LT(after - at_switch, step + window)
      << "the threads hashed on after the switch; a chunk each costs them " << step << " s of CPU, a batch "
      << batch_cpu;
  // The rate stays until the threads have stopped: once it reads 0 they use no more CPU.
  EXPECT_LT(after - *at_zero, 0.005) << "the rate fell to 0 while the threads still hashed";
}

// Switched on at start, the miner's first round makes the context: a switch-off ends that making,
// and the switched-off miner makes no other, however often it publishes its status; the next
// status does.
TEST(MinerLoop, ASwitchOffEndsTheFirstRoundsMakingOfTheContextAndNoOtherFollows) {
  Rig rig;
  MinerState& miner = rig.make_slowly();
  ASSERT_TRUE(miner.set_enabled(true));
  rig.start();
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "making the context"); }));
  ASSERT_TRUE(miner.set_enabled(false));
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "the making ended"); }));
  const std::size_t cycles = rig.log.count("sleep 2.000000");
  ASSERT_TRUE(rig.log.wait_for([&](const Lines& l) { return has(l, "sleep 2.000000", cycles + 3); }));
  EXPECT_EQ(rig.log.count("making the context"), 1u);
  EXPECT_EQ(rig.log.count("rpc getblocktemplate"), 0u);
  EXPECT_EQ(miner.status().gpu_name, std::nullopt);

  rig.slow_making->released.store(true);
  miner.calibrate();
  EXPECT_EQ(rig.log.count("the context made"), 1u);
  EXPECT_GT(miner.calibrated_milli.load(), 0u);
  ASSERT_TRUE(rig.log.wait_for([&](const Lines&) { return miner.status().gpu_name.has_value(); }));
  rig.stop();
  EXPECT_EQ(rig.log.count("making the context"), 2u);
}

// Switched off at start, the miner thread's status makes the context, so that it is ready before
// the first status asks for it.
TEST(MinerLoop, SwitchedOffAtStartTheRoundStatusMakesTheContext) {
  Rig rig;
  MinerState& miner = rig.make_slowly();
  rig.slow_making->released.store(true);
  rig.start();
  ASSERT_TRUE(rig.log.wait_for([&](const Lines&) { return miner.status().gpu_name.has_value(); }));
  rig.stop();
  EXPECT_EQ(rig.log.count("the context made"), 1u);
}

// Every CPU kernel made to miss its known answer on a machine without a GPU: no context is made,
// so nothing mines. The switch reads as off though the owner turned it on (and keeps it on for
// the next start), the status's lastError says why, the console says it once, and no round asks
// the node for work.
TEST(MinerLoop, WhenNoKernelGivesItsKnownAnswerNothingMinesAndTheStatusSaysWhy) {
  const gpu::KernelRun every_one_wrong = [](const gpu::Params& p, std::uint32_t begin, std::uint32_t end,
                                            gpu::Output& out, gpu::CpuImpl) {
    gpu::search_portable(p, begin, end, out);
    out.best2 ^= 1;
  };
  const gpu::CpuCalibration calibration = [&](const gpu::StopWord& stop) {
    return gpu::calibrate_cpu(gpu::available_cpu_impls(), every_one_wrong, [](gpu::CpuImpl) { return 1.0; }, stop);
  };
  test::NoDevices none;
  ::testing::internal::CaptureStderr();
  std::optional<gpu::MadeContext> made = gpu::init_miner(none, false, calibration);
  ASSERT_TRUE(made);
  ASSERT_FALSE(*made);
  EXPECT_EQ(made->error(), gpu::kNoProvenKernel);

  Rig rig;
  MinerServices services = rig.services();
  services.context = [&](const gpu::StopWord&) -> std::optional<gpu::MinerContext> {
    if (!*made) return gpu::MinerContext(std::unexpected(made->error()));
    return (*made)->get();
  };
  rig.miner = make_state(std::move(services));
  MinerState& miner = *rig.miner;
  ASSERT_TRUE(miner.set_enabled(true));
  rig.start();
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "sleep 2.000000", 2); }));
  ASSERT_TRUE(miner.set_enabled(true));  // switched on again: still nothing
  ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "sleep 2.000000", 4); }));
  miner.calibrate();
  rig.stop();
  const std::string console = ::testing::internal::GetCapturedStderr();

  const MiningStatus s = miner.status();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.last_error, gpu::kNoProvenKernel);
  EXPECT_EQ(nlohmann::json::parse(dozez::json::write_compact(to_json(s)))["lastError"], gpu::kNoProvenKernel);
  EXPECT_EQ(s.hashrate, 0.0);
  EXPECT_EQ(s.tickets, 0u);
  EXPECT_FALSE(s.gpu_available);
  EXPECT_EQ(s.gpu_name, std::nullopt);
  EXPECT_EQ(miner.calibrated_milli.load(), 0u);
  EXPECT_EQ(rig.log.count("rpc getblocktemplate"), 0u);
  EXPECT_EQ(rig.log.count("beneficiary"), 0u);
  EXPECT_TRUE(settings(rig.data).enabled) << "the stored switch is the owner's";
  const std::string line = "dozez: no CPU kernel gives its known answer — the miner does not run\n";
  const auto at = console.find(line);
  ASSERT_NE(at, std::string::npos) << console;
  EXPECT_EQ(console.find(line, at + 1), std::string::npos) << "said more than once:\n" << console;
  EXPECT_NE(console.find("dozez: the portable kernel missed its known answer and is not used\n"), std::string::npos)
      << console;
}

TEST(MinerLoop, TheDutyCycleSleepsInProportionToTheBatch) {
  EXPECT_EQ(duty_sleep(0.8, 1.0), 0.0);
  EXPECT_EQ(duty_sleep(0.8, 0.999), 0.0);
  EXPECT_DOUBLE_EQ(duty_sleep(0.8, 0.5), 0.8);
  EXPECT_DOUBLE_EQ(duty_sleep(0.01, 0.05), 0.01 * 19);
  EXPECT_DOUBLE_EQ(duty_sleep(1.0, 0.05), 2.0);
  EXPECT_EQ(batch_zero_bits(0x00ffffff, gpu::kNone), 8u);
  EXPECT_EQ(batch_zero_bits(0, 0x0000ffff), 48u);
  EXPECT_EQ(batch_zero_bits(0, 0), 64u);
  EXPECT_EQ(batch_zero_bits(gpu::kNone, gpu::kNone), 0u);
}

TEST(MinerLoop, BelowFullIntensityEveryBatchIsFollowedByItsDutySleep) {
  for (const double intensity : {0.5, 1.0}) {
    SCOPED_TRACE(intensity);
    Rig rig;
    rig.use_scripted();
    MinerState& miner = rig.make();
    miner.set_intensity(intensity);
    miner.enabled.store(true);
    rig.start();
    ASSERT_TRUE(rig.log.wait_for([](const Lines& l) { return has(l, "batch", 5); }));
    miner.enabled.store(false);
    rig.stop();
    const Lines lines = rig.log.copy();
    std::size_t followed = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].starts_with("batch") && lines[i + 1].starts_with("sleep 0.0")) ++followed;
    }
    if (intensity < 1.0) {
      EXPECT_GE(followed, 4u);
    } else {
      EXPECT_EQ(followed, 0u);
    }
  }
}

}  // namespace
}  // namespace dozez::mining::loop_test
