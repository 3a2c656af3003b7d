// A fresh daemon on a machine with Vulkan drivers installed (Mesa's, as scripts/install-deps puts
// them), every core busy eight times over: a switch-off half a second after the first mining
// status leaves the daemon quiet soon after its answer. Each run is a daemon of its own, as the
// drivers load once per process. It binds 127.0.0.1:8787, so it skips when another program holds
// the port.
#include <gtest/gtest.h>

#include <signal.h>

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
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace dozez::startup::test::mining_switch {
namespace {

using namespace std::chrono_literals;
using http::test::Client;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The first status starts the making of the compute context, here the CPU's calibration, which a
// switch-off ends between its windows. Before it the daemon needs the machine's Vulkan devices
// (the software one is left out without the test switch), and listing them loads every installed
// driver in calls that nothing ends halfway: that must be over before a switch-off can come.
//
// The I/O threads are left out of the watch: they answer the requests and run the daemon's own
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
    Client control(kPort);
    control.deadline = 60s;
    ASSERT_EQ(control.request("POST", "/v1/mining/toggle", json, std::string(R"({"enabled":true})")).status, 200);

    std::optional<dozez::testing::BusyMachine> busy;
    busy.emplace(8);
    auto watch = dozez::testing::ThreadWatch::every_thread_of(daemon.pid(), "dozez-io");
    const std::set<int> before = dozez::testing::thread_ids(daemon.pid());
    const auto asked = Clock::now();
    int status = 0;
    std::thread first([&status] {
      Client c(kPort);
      c.deadline = 60s;
      status = c.request("GET", "/v1/mining").status;
    });
    // Half a second after the status was sent, and not before the daemon has begun measuring for
    // it (the measurement's thread has started): a status that a busy machine delays past the
    // switch-off would measure afresh, as it should.
    while (dozez::testing::started_since(before, dozez::testing::thread_ids(daemon.pid())).empty() &&
           seconds_since(asked) < 30) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_until(std::max(Clock::now(), asked + 500ms));
    (void)watch.look();
    const auto sent = Clock::now();
    const auto off = control.request("POST", "/v1/mining/toggle", json, std::string(R"({"enabled":false})"));
    const auto answered = Clock::now();
    // What the daemon's threads ran from 2.5 s after the answer to 3 s; and, for the record, when
    // they last ran.
    double after_bound = 0;
    double last_ran = 0;
    std::string late;  // the threads that ran after 2.5 s
    while (seconds_since(answered) < 3.0) {
      std::this_thread::sleep_for(20ms);
      const double ran = watch.look();
      const double at = seconds_since(answered);
      if (ran > 0.0005) last_ran = at;
      if (at >= 2.5 && ran > 0) {
        after_bound += ran;
        late += " " + watch.last_runners() + ";";
      }
    }
    first.join();
    busy.reset();

    std::cout << "[ figures  ] run " << run << ": switch-off sent "
              << std::chrono::duration<double>(sent - asked).count() << " s after the status, answered in "
              << std::chrono::duration<double>(answered - sent).count() << " s; the daemon last ran " << last_ran
              << " s after the answer, " << after_bound * 1000 << " ms of CPU from 2.5 s to 3 s\n";
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_FALSE(nlohmann::json::parse(off.body)["enabled"].get<bool>());
    EXPECT_LT(after_bound, 0.005) << "a thread of the daemon still ran 2.5 s after the switch-off's answer:" << late;
    EXPECT_EQ(status, 200);

    // The exit stays clean: nothing left running in a driver, no crash in its unloading.
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(40s), std::optional<int>(0)) << daemon.err();
  }
}

}  // namespace
}  // namespace dozez::startup::test::mining_switch
