// A fresh daemon on a machine with Vulkan drivers installed (Mesa's, as scripts/install-deps puts
// them), every core busy eight times over: a switch-off half a second after the first mining
// status leaves the daemon quiet once the step of its work under way has ended. Each run is a
// daemon of its own, as the drivers load once per process. It binds 127.0.0.1:8787, so it skips
// when another program holds the port.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "http_server/test_support.hpp"
#include "support/busy_machine.hpp"
#include "support/cpu_steps.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace dozez::startup::test::mining_switch {
namespace {

using namespace std::chrono_literals;
using http::test::Client;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The first status starts the making of the compute context, here the CPU's calibration, then
// the benchmark's batch on the CPU back end's workers; a switch-off ends either after the step under
// way. Before them the daemon needs the machine's Vulkan devices (the software one is left out
// without the test switch), which a child of the daemon's lists: nothing here loads a driver, in
// calls that nothing ends halfway and that would keep the making's thread busy long after the
// switch-off.
//
// Judged by CPU time, which the load does not stretch, from the switch-off's answer (the daemon has
// it by then; until then the step under way may have ended and the next begun): what the threads
// started for the status run after it is at most what the step under way costs, measured here in
// the same run beside the same load, with room for one window more for the ending, and once the
// measurement has ended the daemon's threads are quiet. The step is a window of the calibration (or
// its known answers) while the back end has no workers yet; once they have started, the chunk each
// has taken of the benchmark's batch, of a back end sized as the fastest window measured here sizes
// one. The I/O threads are left out of the quiet: they answer the requests and run the daemon's own
// periodic tasks (a few milliseconds of CPU every few seconds), none of them the miner's.
TEST(MiningSwitchProcess, UnderLoadASwitchOffAfterTheFirstStatusLeavesTheDaemonQuietSoon) {
  constexpr int kRuns = 3;
  const auto json = std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}};
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
    dozez::testing::TempDir tmp;
    DaemonProcess daemon({"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=sim",
                          "VESKS_FULCRUM_AUTOSTART=0", "VESKS_DATA_DIR=" + (tmp / "data").string(),
                          "VESKS_HF_HUB=" + (tmp / "hub").string(),
                          "VESKS_VOICE=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
                          "VESKS_ASR=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port())},
                         tmp.path());
    ASSERT_TRUE(daemon.until_banner()) << daemon.err();
    // The start's listing of the Vulkan devices over, with the launch thread its child needed: the
    // threads started from here on are the status's.
    ASSERT_TRUE(daemon.until_devices_listed());
    Client control(kPort);
    control.deadline = 60s;
    ASSERT_EQ(control.request("POST", "/v1/mining/toggle", json, std::string(R"({"enabled":true})")).status, 200);

    std::optional<dozez::testing::BusyMachine> busy;
    busy.emplace(8);
    auto watch = dozez::testing::ThreadWatch::every_thread_of(daemon.pid(), "dozez-io");
    const std::set<int> before = dozez::testing::thread_ids(daemon.pid());
    const auto started = [&] { return dozez::testing::started_since(before, dozez::testing::thread_ids(daemon.pid())); };
    const auto asked = Clock::now();
    int status = 0;
    std::thread first([&status] {
      Client c(kPort);
      c.deadline = 60s;
      status = c.request("GET", "/v1/mining").status;
    });
    // Half a second after the status was sent, and not before the daemon has begun measuring for
    // it (a thread has started for it): a status that a busy machine delays past the switch-off
    // would measure afresh, as it should. The first thread started is the measurement's (its
    // workers come after the calibration).
    std::set<int> measuring;
    while (measuring.empty() && seconds_since(asked) < 30) {
      measuring = started();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(measuring.empty()) << "the status started no measurement";
    const int measurement = *measuring.begin();
    std::this_thread::sleep_until(std::max(Clock::now(), asked + 500ms));
    const auto sent = Clock::now();
    const auto off = control.request("POST", "/v1/mining/toggle", json, std::string(R"({"enabled":false})"));
    const auto answered = Clock::now();
    // What the threads started for the status run from the answer on: the process's CPU time, which
    // keeps what an ended thread ran, less that of the threads it had before (its I/O threads, and
    // the blocking pool that writes the switch-off's settings).
    const auto status_threads_cpu = [&] {
      return dozez::testing::process_cpu_seconds(daemon.pid()) - dozez::testing::threads_cpu_seconds(before, daemon.pid());
    };
    const double at_answer = status_threads_cpu();
    const bool workers = std::ranges::any_of(started(), [&](int id) { return id != measurement; });
    while (dozez::testing::thread_ids(daemon.pid()).contains(measurement) &&
           seconds_since(answered) < dozez::testing::kGenerousWait.count()) {
      std::this_thread::sleep_for(5ms);
    }
    const double after_answer = status_threads_cpu() - at_answer;
    const double ended_at = seconds_since(answered);
    // Once it has ended, what every thread but the I/O threads runs in half a second.
    (void)watch.look();
    std::this_thread::sleep_for(500ms);
    const double after_end = watch.look();
    const std::string late = watch.last_runners();
    first.join();
    // What the step under way costs on this machine now, beside the same load.
    const dozez::testing::CalibrationSteps calibration = dozez::testing::calibration_steps();
    const double step = workers ? dozez::testing::chunk_per_worker({gpu::best_cpu_impl(), calibration.fastest_rate})
                                : std::max(calibration.longest_window, calibration.known_answers);
    busy.reset();

    std::cout << "[ figures  ] run " << run << ": switch-off sent " << std::chrono::duration<double>(sent - asked).count()
              << " s after the status, answered in " << std::chrono::duration<double>(answered - sent).count()
              << " s; the measurement ran " << after_answer * 1000 << " ms of CPU after the answer and ended "
              << ended_at << " s after it; " << after_end * 1000 << " ms of CPU in the half second after; the step "
              << (workers ? "of the back end's workers " : "of the calibration ") << step * 1000 << " ms, a window "
              << calibration.longest_window * 1000 << " ms\n";
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_FALSE(nlohmann::json::parse(off.body)["enabled"].get<bool>());
    EXPECT_LT(ended_at, dozez::testing::kGenerousWait.count()) << "the measurement never ended";
    EXPECT_LT(after_answer, step + calibration.longest_window) << "the measurement went on after the switch-off";
    EXPECT_LT(after_end, 0.005) << "a thread of the daemon still ran once the measurement had ended:" << late;
    EXPECT_EQ(status, 200);

    // The exit stays clean: nothing left running in a driver, no crash in its unloading.
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(40s), std::optional<int>(0)) << daemon.err();
  }
}

}  // namespace
}  // namespace dozez::startup::test::mining_switch
