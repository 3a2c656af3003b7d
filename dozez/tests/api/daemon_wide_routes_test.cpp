// The announcer, owner and mining routes over a real connection, with a miner of the test's own over the
// test's data directory, the regtest fake node and a small CPU back end.
#include <gmock/gmock.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "api_fixture.hpp"
#include "gpu/device_listing.hpp"
#include "gpu/vulkan_backend.hpp"
#include "mining/miner_support.hpp"
#include "platform/cpu_clock.hpp"
#include "runtime/blocking.hpp"
#include "settings/daemon_json.hpp"
#include "support/busy_machine.hpp"
#include "support/cpu_steps.hpp"
#include "support/descriptor_limit.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/unreadable_file.hpp"

namespace dozez::api::test {
namespace {

using nlohmann::json;
using testing::write_text;

class DaemonWideRoutes : public ApiTest {
 protected:
  // A request of each route that writes daemon.json.
  static std::vector<Sent> settings_writes() {
    return {{"PUT", "/v1/owner", R"({"username":"bo"})"},
            {"POST", "/v1/mining/toggle", R"({"enabled":true})"},
            {"POST", "/v1/mining/intensity", R"({"intensity":0.8})"},
            {"PUT", "/v1/mining/beneficiary", R"({"veskId":"v3"})"},
            {"PUT", "/v1/announcer", R"({"enabled":true})"},
            {"PUT", "/v1/announcer/vesk", R"({"veskId":"v3"})"},
            {"PUT", "/v1/chain-window", R"({"mode":"node"})"}};
  }

  void SetUp() override {
    rig_.data = data();
    rig_.use_cpu();
    rig_.make();
    ApiTest::SetUp();
  }
  void TearDown() override {
    rig_.stop();
    ApiTest::TearDown();
  }
  ApiOptions api_options() override {
    ApiOptions o = options();
    o.miner = [this]() -> mining::MinerState& { return *rig_.miner; };
    return o;
  }
  // The first GET /v1/mining, sent on a thread of its own, and the switch-off half a second later:
  // what each answered and how long each took. `before_asking` runs once the status's thread has
  // started, before it asks: there a test that watches the threads the status starts begins, with
  // the client's own left out.
  struct FirstStatusThenOff {
    Reply status;
    std::optional<double> status_took;
    Reply off;
    double switch_took = 0;
  };
  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  // Returns once the switch-off is answered; `first` is the status's thread, for the caller to join.
  FirstStatusThenOff& switched_off_during_the_first_status(FirstStatusThenOff& out, std::thread& first,
                                                            const std::function<void()>& before_asking = {}) {
    std::promise<std::chrono::steady_clock::time_point> ask;
    first = std::thread([this, &out, asked = ask.get_future()]() mutable {
      const auto at = asked.get();
      out.status = get("/v1/mining");
      out.status_took = seconds_since(at);
    });
    if (before_asking) before_asking();
    const auto asked = std::chrono::steady_clock::now();
    ask.set_value(asked);
    std::this_thread::sleep_until(asked + std::chrono::milliseconds(500));
    const auto switched = std::chrono::steady_clock::now();
    out.off = post_json("/v1/mining/toggle", R"({"enabled":false})");
    out.switch_took = seconds_since(switched);
    return out;
  }
  // The answers' times judged against what this machine's load makes of a thread's work, measured
  // by `slowdown` over the run: the switch-off is answered without waiting for the hashing or the
  // making it ends (a few milliseconds on an idle machine, at most the route's wait for the
  // benchmark, a second and a half, for the status), where those would hold them for many times as
  // long.
  static void answered_soon(const FirstStatusThenOff& got, const testing::Slowdown& slowdown) {
    EXPECT_LT(got.switch_took, slowdown.scaled(std::chrono::seconds(3)).count() / 1000.0)
        << "this machine runs a thread " << slowdown.factor() << " times slower";
    ASSERT_TRUE(got.status_took);
    EXPECT_EQ(got.status.status, 200) << got.status.body;
    EXPECT_LT(*got.status_took, slowdown.scaled(std::chrono::seconds(10)).count() / 1000.0)
        << "this machine runs a thread " << slowdown.factor() << " times slower";
  }
  Reply put(const std::string& path, const std::string& body) {
    return connect().request("PUT", path, {{"Content-Type", "application/json"}}, body);
  }
  static json body(const Reply& r) { return json::parse(r.body); }

  mining::test::Rig rig_;
};

TEST_F(DaemonWideRoutes, DefaultsWithoutDaemonJson) {
  EXPECT_EQ(get("/v1/announcer").body, R"({"enabled":true})");
  EXPECT_EQ(get("/v1/announcer/vesk").body, R"({"veskId":null})");
  EXPECT_EQ(get("/v1/mining/beneficiary").body, R"({"veskId":null})");
  EXPECT_EQ(get("/v1/owner").body, R"({"username":null,"keyed":false,"fingerprint":"","pubkey":"","address":""})");
  const Reply r = get("/v1/mining");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, ::testing::StartsWith(R"({"enabled":false,"intensity":0.5,"hashrate":0.0,"bestBits":0,)"));
  const json s = body(r);
  EXPECT_EQ(s.size(), 19u);
  EXPECT_TRUE(s["projected"].get<bool>());
  EXPECT_TRUE(s["oddsPerBlock"].is_null());  // the network rate is not known yet
  EXPECT_FALSE(s["gpuAvailable"].get<bool>());
  EXPECT_TRUE(s["gpuName"].is_null());
  EXPECT_GT(rig_.miner->calibrated_milli.load(), 0u);  // the one benchmark ran
}

TEST_F(DaemonWideRoutes, DesignationsAreStoredAndClearedByNullEmptyOrAbsent) {
  for (const std::string path : {"/v1/mining/beneficiary", "/v1/announcer/vesk"}) {
    for (const std::string clear : {R"({"veskId":null})", R"({"veskId":""})", "{}"}) {
      SCOPED_TRACE(path + " " + clear);
      EXPECT_EQ(put(path, R"({"veskId":"no-such-vesk"})").status, 202);
      EXPECT_EQ(get(path).body, R"({"veskId":"no-such-vesk"})");
      const Reply cleared = put(path, clear);
      EXPECT_EQ(cleared.status, 202);
      EXPECT_EQ(cleared.body, "");
      EXPECT_EQ(get(path).body, R"({"veskId":null})");
    }
  }
  EXPECT_EQ(daemon_json::read_section(data(), "announcerVesk"), std::nullopt);
}

TEST_F(DaemonWideRoutes, TheAnnouncerSwitchIsStoredAndAWriteThatFailsIs400) {
  EXPECT_EQ(put("/v1/announcer", R"({"enabled":false})").status, 202);
  EXPECT_EQ(get("/v1/announcer").body, R"({"enabled":false})");
  EXPECT_EQ(daemon_json::read_section(data(), "announceBlocks"), json(false));
  EXPECT_EQ(put("/v1/announcer", R"({"enabled":"yes"})").status, 422);  // refused as a body
  write_text(data() / "daemon.json", "[]");
  for (const auto& [path, sent] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/announcer", R"({"enabled":true})"}, {"/v1/announcer/vesk", R"({"veskId":"x"})"}}) {
    const Reply r = put(path, sent);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, "daemon.json is not an object") << path;
  }
  EXPECT_EQ(get("/v1/announcer").body, R"({"enabled":true})");
}

TEST_F(DaemonWideRoutes, TheOwnerNameIsTrimmedAndRemovedAndTheKeyShowsOnceUnlocked) {
  EXPECT_EQ(put("/v1/owner", R"({"username":"  Ada Lovelace \t"})").status, 202);
  EXPECT_EQ(body(get("/v1/owner"))["username"], "Ada Lovelace");
  EXPECT_EQ(put("/v1/owner", R"({"username":"   "})").status, 202);
  EXPECT_TRUE(body(get("/v1/owner"))["username"].is_null());

  state_->hold_phrase(vesk::SecureString(dozez::testing::kPhrase));
  const json owner = body(get("/v1/owner"));
  EXPECT_TRUE(owner["keyed"].get<bool>());
  EXPECT_EQ(owner["fingerprint"].get<std::string>().size(), 8u);
  EXPECT_EQ(owner["pubkey"].get<std::string>().size(), 66u);
  EXPECT_TRUE(owner["address"].get<std::string>().starts_with("bitcoincash:"));

  write_text(data() / "daemon.json", R"({"owner":"x"})");
  const Reply refused = put("/v1/owner", R"({"username":"Ada"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "daemon.json owner is not an object");
}

// Short of descriptors, no settings write can read daemon.json: each is answered 503 with the
// sentence and one line that names the read, never as the request's fault nor the file's; the
// file keeps every setting, and once descriptors are back a write changes its own alone.
TEST_F(DaemonWideRoutes, ShortOfDescriptorsASettingsWriteIs503AndTheFileKeepsEverySetting) {
  const json stored = json::parse(R"({"announceBlocks": false, "announcerVesk": "v1",
    "chainWindow": {"electrumServer": "127.0.0.1:50001", "mode": "electrum"},
    "mining": {"beneficiary": "v2", "enabled": false, "intensity": 0.3}, "owner": {"username": "ada"}})");
  const std::string text = stored.dump(2);
  write_text(data() / "daemon.json", text);
  const std::vector<Sent> writes = settings_writes();
  const std::uint64_t intensity = rig_.miner->intensity_milli.load();
  const std::string err = each_short_of_descriptors(writes);
  for (const auto& [method, path, sent] : writes) {
    EXPECT_THAT(err, ::testing::HasSubstr("dozez: " + method + " " + path +
                                          " failed: cannot read daemon.json: Too many open files\n"));
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(writes.size())) << err;
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("damaged")));
  EXPECT_EQ(testing::read_text(data() / "daemon.json"), text);
  EXPECT_FALSE(std::filesystem::exists(data() / "daemon.json.damaged"));
  EXPECT_FALSE(rig_.miner->enabled.load());
  EXPECT_EQ(rig_.miner->intensity_milli.load(), intensity);

  EXPECT_EQ(put("/v1/owner", R"({"username":"bo"})").status, 202);
  json now = stored;
  now["owner"]["username"] = "bo";
  EXPECT_EQ(json::parse(testing::read_text(data() / "daemon.json")), now);
}

// A daemon.json the daemon may not read used to answer 400 "cannot read daemon.json: Permission
// denied", the server's failure under a client-error status. It is answered 500 with the file
// and the reason, and nothing is written; what the request or the file holds stays 400.
TEST_F(DaemonWideRoutes, ADaemonJsonTheDaemonMayNotReadIs500AndNothingIsWritten) {
  const std::filesystem::path file = data() / "daemon.json";
  ASSERT_TRUE(testing::put_unreadable(file, R"({"owner": {"username": "ada"}})"));
  const auto look = [&] {
    const auto status = std::filesystem::symlink_status(file);
    return std::to_string(static_cast<int>(status.type())) + " " + std::to_string(static_cast<int>(status.permissions()));
  };
  const std::string before = look();
  const std::vector<Sent> writes = settings_writes();
  for (const auto& [method, path, sent] : writes) {
    SCOPED_TRACE(method + " " + path);
    const Reply r = connect().request(method, path, {{"Content-Type", "application/json"}}, sent);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "cannot read daemon.json: Permission denied");
  }
  EXPECT_EQ(look(), before);
  EXPECT_FALSE(std::filesystem::exists(data() / "daemon.json.damaged"));
  EXPECT_FALSE(rig_.miner->enabled.load());

  // What the file holds is still the request's concern.
  std::filesystem::remove(file);
  write_text(file, "[]");
  const Reply refused = put("/v1/owner", R"({"username":"bo"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "daemon.json is not an object");
}

TEST_F(DaemonWideRoutes, IntensityIsClampedStoredAndLive) {
  for (const auto& [asked, shown] : std::vector<std::pair<std::string, double>>{{"0", 0.05}, {"1.5", 1.0}, {"0.3337", 0.333}}) {
    SCOPED_TRACE(asked);
    const Reply r = post_json("/v1/mining/intensity", R"({"intensity":)" + asked + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_DOUBLE_EQ(body(r)["intensity"].get<double>(), shown);
  }
  // daemon.json keeps the clamped value unrounded, with the stored switch.
  const auto section = daemon_json::read_section(data(), "mining");
  ASSERT_TRUE(section);
  EXPECT_EQ((*section)["intensity"], 0.3337);
  EXPECT_EQ((*section)["enabled"], false);
}

TEST_F(DaemonWideRoutes, AMiningSectionThatIsNoObjectRefusesEveryWrite) {
  post_json("/v1/mining/intensity", R"({"intensity":0.8})");
  write_text(data() / "daemon.json", R"({"mining":"on"})");
  for (const auto& [method, path, sent] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/v1/mining/toggle", R"({"enabled":true})"},
           {"POST", "/v1/mining/intensity", R"({"intensity":0.2})"},
           {"PUT", "/v1/mining/beneficiary", R"({"veskId":"x"})"}}) {
    SCOPED_TRACE(path);
    const Reply r = connect().request(method, path, {{"Content-Type", "application/json"}}, sent);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "daemon.json mining is not an object");
  }
  EXPECT_EQ(rig_.miner->intensity_milli.load(), 800u);
  EXPECT_FALSE(rig_.miner->enabled.load());
  // Reads fall back to the defaults.
  EXPECT_EQ(get("/v1/mining/beneficiary").body, R"({"veskId":null})");
}

TEST_F(DaemonWideRoutes, SwitchedOnThroughTheRouteItFindsABlockThatTheNodeAccepts) {
  rig_.start();
  const std::uint64_t height = rig_.chain.height();
  const Reply on = post_json("/v1/mining/toggle", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(body(on)["enabled"].get<bool>());
  EXPECT_EQ(daemon_json::read_section(data(), "mining").value_or(json())["enabled"], true);

  json s;
  for (int i = 0; i < 400; ++i) {
    s = body(get("/v1/mining"));
    if (s["blocksFound"].get<int>() >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GE(s["blocksFound"].get<int>(), 1) << s.dump();

  const Reply off = post_json("/v1/mining/toggle", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_FALSE(body(off)["enabled"].get<bool>());
  rig_.stop();  // the round under way has ended; nothing counts any more
  s = body(get("/v1/mining"));
  const auto accepted = rig_.chain.accepted();
  ASSERT_FALSE(accepted.empty());
  EXPECT_EQ(accepted[0].height, height);
  EXPECT_EQ(s["blocksFound"], accepted.size());
  EXPECT_EQ(s["lastMined"]["height"], accepted.back().height);
  EXPECT_EQ(s["lastMined"]["hash"], accepted.back().hash);
  EXPECT_EQ(s["lastMined"]["rewardSats"], fakes::RegtestChain::kCoinbaseValue);
  EXPECT_EQ(s["minerTag"], "/Vesks/Ada 1a2b3c4d/");
  EXPECT_TRUE(s["lastError"].is_null());
  EXPECT_GE(mining::load_stats(data()).tickets, 1u);  // saved at the switch-off
}

// The miner's own CPU geometry (a batch sized to about a second on an idle machine), mining on,
// and every core busy three times over, so that a batch takes seconds: the first status's
// benchmark waits for the miner's batch, then runs as long as the load makes it. The status
// answers all the same, and a switch-off sent half a second after it is answered at once and
// ends the benchmark with the mining. How soon the hashing ends is judged by the work the threads
// did after the switch-off's answer (the daemon has it by then), whatever the load made of its
// length: each finishes at most the chunk it has under way, a sixteenth of its share of a batch,
// as much as those threads' chunks cost here, measured after it beside the same load, where a
// batch left to run would cost them most of sixteen.
TEST_F(DaemonWideRoutes, UnderLoadASwitchOffDuringTheFirstStatussBenchmarkIsAnsweredAndEndsTheHashing) {
  const std::set<int> before = testing::thread_ids();
  auto backend = gpu::CpuBackend::calibrated();
  ASSERT_NE(backend, nullptr);
  const std::set<int> hashing = testing::started_since(before);
  ASSERT_EQ(hashing.size(), backend->threads());
  rig_.ctx = std::make_unique<gpu::GpuContext>(std::move(backend));
  rig_.miner->set_intensity(1.0);
  ASSERT_TRUE(rig_.miner->set_enabled(true));
  rig_.start();
  ASSERT_TRUE(testing::eventually([&] { return testing::threads_cpu_seconds(hashing) > 0.05; }));
  std::optional<testing::BusyMachine> busy;
  busy.emplace(3);
  testing::Slowdown slowdown;

  FirstStatusThenOff got;
  std::thread first;
  switched_off_during_the_first_status(got, first);
  const double at_answer = testing::threads_cpu_seconds(hashing);
  // Both batches have returned once the miner waits switched off and no benchmark runs: their
  // threads wait for the next.
  const bool ended = testing::eventually([&] {
    return rig_.log.count("sleep 2.000000") > 0 && !rig_.miner->benchmarking();
  });
  const double after_answer = testing::threads_cpu_seconds(hashing) - at_answer;
  first.join();
  slowdown.stop();
  rig_.stop();
  const double step = testing::chunk_per_worker(*rig_.ctx, hashing);
  const double window = testing::calibration_steps().longest_window;
  busy.reset();

  std::cout << "[ figures  ] first status " << got.status_took.value_or(-1) << " s; switch-off answered in "
            << got.switch_took << " s; the hashing threads ran " << after_answer * 1000
            << " ms of CPU after it, a chunk each " << step * 1000 << " ms\n";
  ASSERT_TRUE(ended) << "the hashing never ended";
  ASSERT_EQ(got.off.status, 200) << got.off.body;
  EXPECT_FALSE(body(got.off)["enabled"].get<bool>());
  EXPECT_LT(after_answer, step + window) << "the threads hashed on after the switch-off";
  answered_soon(got, slowdown);
}

// A device source that lists as `inner` does, then holds the making until `released`.
class ListedThenHeld final : public gpu::DeviceSource {
 public:
  ListedThenHeld(std::unique_ptr<gpu::DeviceSource> inner, std::shared_future<void> released)
      : inner_(std::move(inner)), released_(std::move(released)) {}
  std::vector<gpu::DeviceInfo> devices() override {
    std::vector<gpu::DeviceInfo> listed = inner_->devices();
    released_.wait();
    return listed;
  }
  std::expected<std::unique_ptr<gpu::KernelBackend>, std::string> open(std::size_t index) override {
    return inner_->open(index);
  }

 private:
  std::unique_ptr<gpu::DeviceSource> inner_;
  std::shared_future<void> released_;
};

// The thread that makes the context and the steps of its making, timed on its own clock: a
// switch-off waits for the step under way, so what the making runs after it is bounded by the
// longest step of the run.
struct Making {
  std::atomic<int> thread{0};
  std::atomic<double> longest_step{0};
  std::atomic<double> known_answers{0};
  std::atomic<double> returned_at{-1};  // the thread's CPU time as the making returned
  std::atomic<bool> made{false};        // it returned a context

  void took(double seconds) {
    for (double seen = longest_step.load(); seconds > seen && !longest_step.compare_exchange_weak(seen, seconds);) {
    }
  }
  template <class F>
  auto step(F f) {
    const double began = platform::thread_cpu_seconds();
    auto result = f();
    took(platform::thread_cpu_seconds() - began);
    return result;
  }
  // What the making's thread has run by now; what it had run as the making returned once it has.
  double cpu_now() const {
    const int id = thread.load();
    if (id == 0) return 0;  // not begun
    const double now = testing::threads_cpu_seconds({id});
    return now > 0 ? now : returned_at.load();
  }
};

// A fresh state whose context nobody has made, mining switched on and the machine busy, so that
// the making, which the first status starts, takes seconds. A switch-off sent half a second after
// the status is answered at once and ends the making, in every run: from the answer on (the daemon
// has the switch-off by then; until then the step under way may have ended and the next begun) the
// making's thread runs at most what the step under way had left, however long the load makes that,
// with room for one calibration window for its end, and the threads it started run nothing once it
// has ended. Its own time is read from its own clock as it returns, so that nothing it ran is lost
// with its thread.
//
// The making runs over the devices the process's listing found (Mesa's here, lavapipe among
// them), listed before in a child, as the daemon lists them at its start: listing them loads
// every driver and ending their instance unloads them, calls that no stop word ends halfway, so
// the making must do neither.
//
// On the CPU the making is the calibration; its steps here are the known answers and ten of this
// machine's windows each, and each step's CPU time is measured: a making that long cannot end in
// half a second beside the load, so the switch-off always meets it. On the software device it is
// the opening (making the instance, which loads the drivers, then the device: calls into the
// drivers of a tenth of a second of CPU and more, which no stop word ends halfway), then the known
// answer, on whose batch the device compiles the kernel (a second of CPU without a shader cache, as
// on a first start).
TEST_F(DaemonWideRoutes, UnderLoadASwitchOffDuringTheFirstMakingOfTheContextEndsIt) {
  gpu::start_process_listing(DOZEZ_BINARY);
  ASSERT_TRUE(gpu::process_listing());
  // The blocking pool's threads, where the switch-off's own settings are written, started before
  // the threads of the status are watched: none of them is the making's.
  (void)runtime::blocking_pool();
  using Make = std::function<std::optional<gpu::MadeContext>(const gpu::StopWord&, const std::shared_future<void>&,
                                                             Making&)>;
  const Make on_the_cpu = [](const gpu::StopWord& stop, const std::shared_future<void>&, Making& making) {
    const auto devices = making.step([&] { return gpu::process_vulkan_devices(stop); });
    // The known answers run one after the other, nothing asked between them: one step.
    const gpu::KernelRun known_answer = [&making](const gpu::Params& p, std::uint32_t begin, std::uint32_t end,
                                                  gpu::Output& out, gpu::CpuImpl impl) {
      const double began = platform::thread_cpu_seconds();
      gpu::cpu_kernel_run(p, begin, end, out, impl);
      making.known_answers.fetch_add(platform::thread_cpu_seconds() - began);
    };
    const gpu::WindowRate ten_windows = [&making](gpu::CpuImpl impl) {
      return making.step([&] {
        double sum = 0;
        for (int i = 0; i < 10; ++i) sum += gpu::time_cpu_impl(impl).hashes_per_second;
        return sum / 10;
      });
    };
    const gpu::CpuCalibration calibration = [&](const gpu::StopWord& calibration_stop) {
      return gpu::calibrate_cpu(gpu::available_cpu_impls(), known_answer, ten_windows, calibration_stop);
    };
    auto made = gpu::init_miner(*devices, false, calibration, stop);
    making.took(making.known_answers.load());
    return made;
  };
  // A call into the driver that has begun runs to its end: on the software device its opening
  // (compiling the kernel) and its first batch, seconds of a loaded machine. There the making lists
  // the devices, then waits until the switch-off has been answered, as on a loaded machine it may:
  // what the test asks of it is that no step of the making, the instance's end included, begins
  // after the switch-off. Its length is not left to the machine's load.
  const Make on_the_software_device = [](const gpu::StopWord& stop, const std::shared_future<void>& switch_sent,
                                         Making&) {
    ListedThenHeld devices(gpu::process_vulkan_devices(stop), switch_sent);
    return gpu::init_miner(devices, true, {}, stop);
  };
  struct Case {
    const char* what;
    const Make& make;
    bool held;  // the making waits, once it has listed the devices, until the switch-off has been answered
  };
  const Case cases[] = {{"the CPU", on_the_cpu, false}, {"the software Vulkan device", on_the_software_device, true}};
  constexpr int kRuns = 3;
  const testing::ScopedEnv no_shader_cache("MESA_SHADER_CACHE_DISABLE", "true");
  for (const auto& [what, make, held] : cases) {
    SCOPED_TRACE(what);
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(run);
      std::promise<void> sent;
      std::shared_future<void> switch_sent = sent.get_future().share();
      Making making;
      gpu::ContextMaker maker([&make, &making, switch_sent](const gpu::StopWord& stop) {
        making.thread = ::gettid();
        auto made = make(stop, switch_sent, making);
        making.made = made && *made;
        making.returned_at = platform::thread_cpu_seconds();
        return made;
      });
      mining::MinerServices services = rig_.services();
      services.context = [&maker](const gpu::StopWord& stop) { return maker.get(stop); };
      rig_.miner = mining::make_state(std::move(services));
      ASSERT_TRUE(rig_.miner->set_enabled(true));
      std::optional<testing::BusyMachine> busy;
      busy.emplace(8);
      testing::Slowdown slowdown;
      // The threads started for the status but the making's own (read from its clock): those the
      // making starts.
      std::optional<testing::ThreadWatch> watch;
      const auto look = [&] {
        if (const int id = making.thread.load()) watch->leave_out(id);
        return watch->look();
      };

      FirstStatusThenOff got;
      std::thread first;
      switched_off_during_the_first_status(got, first, [&] { watch.emplace(); });
      const double at_answer = making.cpu_now();
      const bool made_before = making.made.load();
      (void)look();
      sent.set_value();
      // What the threads ran from the answer until the making had ended, looked at often, as a
      // thread's time is read no more once it has ended; and in the half second after.
      double others_after = 0;
      bool ended = false;
      for (const auto give_up = std::chrono::steady_clock::now() + testing::kGenerousWait;
           !ended && std::chrono::steady_clock::now() < give_up;) {
        ended = !rig_.miner->benchmarking();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        others_after += look();
      }
      first.join();
      others_after += look();
      const double making_after = std::max(0.0, making.returned_at.load() - at_answer);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double after_end = look();
      const std::string late = watch->last_runners();
      slowdown.stop();
      const double window = testing::calibration_steps().longest_window;
      busy.reset();
      rig_.miner.reset();  // joins the benchmark's thread

      std::cout << "[ figures  ] " << what << ", run " << run << ": first status " << got.status_took.value_or(-1)
                << " s; switch-off answered in " << got.switch_took << " s; the making ran " << making_after * 1000
                << " ms of CPU after the answer (" << at_answer * 1000 << " ms before), the threads it started "
                << others_after * 1000 << " ms; its longest step " << making.longest_step.load() * 1000
                << " ms, a window " << window * 1000 << " ms\n";
      ASSERT_TRUE(ended) << "the making never ended";
      ASSERT_FALSE(made_before) << "the making ended before the switch-off: this run measured nothing of it";
      ASSERT_EQ(got.off.status, 200) << got.off.body;
      EXPECT_FALSE(body(got.off)["enabled"].get<bool>());
      if (held) {
        EXPECT_LT(making_after + others_after, window) << "a step of the making began after the switch-off";
      } else {
        EXPECT_LT(making_after + others_after, making.longest_step.load() + window)
            << "the making went on after the switch-off";
      }
      EXPECT_LT(after_end, 0.0005) << "a thread still ran once the making had ended: " << late;
      answered_soon(got, slowdown);
    }
  }
}

TEST_F(DaemonWideRoutes, SwitchingOnAgainStartsANewSession) {
  rig_.miner->session_tickets.store(5);
  rig_.miner->tickets.store(9);
  for (int i = 0; i < 2; ++i) {
    const json s = body(post_json("/v1/mining/toggle", R"({"enabled":true})"));
    EXPECT_EQ(s["sessionTickets"], 0);
    EXPECT_EQ(s["sessionSecs"], 0);
    EXPECT_EQ(s["tickets"], 9);
    rig_.miner->session_tickets.store(5);
  }
}

}  // namespace
}  // namespace dozez::api::test
