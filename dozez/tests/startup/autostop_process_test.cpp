// The orderly shutdown of the daemon as a process: the browser watch after a closed event stream
// with both lanes running and mining on, and after a visit shorter than the watch's period; the
// node watch with a daemon.json that cannot be written. The daemon checks every second or two
// here (VESKS_AUTOSTOP_PERIOD_MS), so its grace is five such periods; the watchdog's tests keep
// the real 5 s and 25 s.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "http_server/test_support.hpp"
#include "sidecar/discovery.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace dozez::startup::test::autostop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::test::Client;

constexpr auto kPeriod = 1000ms;
constexpr auto kGrace = 5 * kPeriod;
const std::string kPeriodEnv = "VESKS_AUTOSTOP_PERIOD_MS=" + std::to_string(kPeriod.count());
const std::string kBrowserClosed = "dozez: autostop — the browser closed. Shutting down gracefully…";


bool answers(std::uint16_t port) {
  try {
    Client c(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

#define REQUIRE_PORT_FREE()                                                                   \
  do {                                                                                        \
    if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program"; \
  } while (0)

TEST(AutostopProcess, TheBrowserWatchStopsEverythingAndExitsWithStatus0) {
  REQUIRE_PORT_FREE();
  dozez::testing::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data / "logs");
  const std::uint16_t tts = dozez::testing::closed_loopback_port();
  const std::uint16_t asr = dozez::testing::closed_loopback_port();
  auto lane = [&](std::uint16_t port) {
    nlohmann::json cfg;
    cfg["cmd"] = sidecar::base_command(port, data, DOZEZ_FAKE_SPEECH_ENGINE);
    cfg["cwd"] = "";
    cfg["idleSecs"] = 600;
    return cfg;
  };
  nlohmann::json settings_file;
  settings_file["mining"]["enabled"] = true;
  settings_file["mining"]["intensity"] = 0.3;
  settings_file["tts"] = lane(tts);
  settings_file["asr"] = lane(asr);
  dozez::testing::write_text(data / "daemon.json", settings_file.dump());
  DaemonProcess daemon(std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=sim",
                        "VESKS_FULCRUM_AUTOSTART=0", "VESKS_AUTOSTOP=browser", kPeriodEnv, "VESKS_DATA_DIR=" + data.string(),
                        "VESKS_HF_HUB=" + (tmp / "hub").string(), "VESKS_VOICE=127.0.0.1:" + std::to_string(tts),
                        "VESKS_ASR=127.0.0.1:" + std::to_string(asr)},
                       tmp.path());
  ASSERT_TRUE(daemon.until_banner()) << daemon.out() << daemon.err();
  EXPECT_NE(daemon.out().find("dozez: autostop enabled (browser=true, node=false)\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "mining-stats.json"));

  for (const std::string name : {"tts", "asr"}) {
    Client c(kPort);
    const auto r = c.request("POST", "/v1/engines/" + name, {{"Content-Type", "application/json"}},
                             std::string(R"({"on":true,"acceptDownload":true})"));
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
  }
  ASSERT_TRUE(dozez::testing::eventually([&] { return answers(tts) && answers(asr); }));

  {
    Client stream(kPort);
    stream.send(stream.build("GET", "/v1/events"));
    EXPECT_NE(stream.read_until("\r\n\r\n").find("text/event-stream"), std::string::npos);
    std::this_thread::sleep_for(kPeriod * 3 / 2);  // one check sees it open
  }
  const auto closed = std::chrono::steady_clock::now();
  // The watch's decision is timed by its line; the orderly stop that follows takes what the
  // machine gives it.
  ASSERT_TRUE(daemon.until_line(kBrowserClosed)) << daemon.out() << daemon.err();
  const auto after = std::chrono::steady_clock::now() - closed;
  EXPECT_GE(after, kGrace);
  EXPECT_LE(after, kGrace + kPeriod + 2s);
  ASSERT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.out() << daemon.err();

  const std::string out = daemon.out();
  EXPECT_EQ(out.find("Fulcrum"), std::string::npos);  // none launched

  const auto settings = nlohmann::json::parse(dozez::testing::read_text(data / "daemon.json"));
  EXPECT_EQ(settings["mining"], (nlohmann::json{{"enabled", false}, {"intensity", 0.3}}));
  EXPECT_TRUE(fs::exists(data / "mining-stats.json"));
  EXPECT_TRUE(dozez::testing::eventually([&] { return !answers(tts) && !answers(asr); }));
}

// The README's demonstration as a new user tries it: a stream opened and closed again before the
// watch looks (here a tenth of its 2 s period) arms it all the same.
TEST(AutostopProcess, AVisitShorterThanTheCheckPeriodArmsTheBrowserWatch) {
  REQUIRE_PORT_FREE();
  constexpr auto period = 2000ms;
  constexpr auto grace = 5 * period;
  dozez::testing::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  DaemonProcess daemon(std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=sim",
                        "VESKS_FULCRUM_AUTOSTART=0", "VESKS_AUTOSTOP=browser",
                        "VESKS_AUTOSTOP_PERIOD_MS=" + std::to_string(period.count()), "VESKS_DATA_DIR=" + data.string(),
                        "VESKS_HF_HUB=" + (tmp / "hub").string(),
                        "VESKS_VOICE=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
                        "VESKS_ASR=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port())},
                       tmp.path());
  ASSERT_TRUE(daemon.until_banner()) << daemon.out() << daemon.err();
  {
    Client stream(kPort);
    stream.send(stream.build("GET", "/v1/events"));
    EXPECT_NE(stream.read_until("\r\n\r\n").find("text/event-stream"), std::string::npos);
    std::this_thread::sleep_for(period / 10);
  }
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon.until_line(kBrowserClosed)) << daemon.out() << daemon.err();
  const auto after = std::chrono::steady_clock::now() - closed;
  EXPECT_GE(after, grace);
  EXPECT_LE(after, grace + period + 2s);
  ASSERT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.out() << daemon.err();
}

TEST(AutostopProcess, TheNodeWatchSavesTheStatisticsWhenDaemonJsonCannotBeWritten) {
  REQUIRE_PORT_FREE();
  dozez::testing::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  DaemonProcess daemon(std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=node",
                        "VESKS_FULCRUM_AUTOSTART=0", "VESKS_AUTOSTOP=node", kPeriodEnv, "VESKS_DATA_DIR=" + data.string(),
                        "VESKS_NODE_CONF=" + (tmp / "no-node" / "bitcoin.conf").string(),
                        "VESKS_VOICE=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
                        "VESKS_ASR=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port())},
                       tmp.path());
  ASSERT_TRUE(daemon.until_banner()) << daemon.out() << daemon.err();
  EXPECT_NE(daemon.out().find("dozez: autostop enabled (browser=false, node=true)\n"), std::string::npos);
  // The settings writer refuses a daemon.json that holds no object (a folder in its place would
  // be moved aside and written afresh).
  dozez::testing::write_text(data / "daemon.json", "[1]");
  EXPECT_FALSE(fs::exists(data / "mining-stats.json"));
  ASSERT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.out() << daemon.err();
  EXPECT_GE(daemon.run_time(), kGrace + kPeriod - kPeriod / 5);
  EXPECT_NE(daemon.out().find("dozez: autostop — the node went away. Shutting down gracefully…\n"), std::string::npos);
  EXPECT_EQ(dozez::testing::read_text(data / "daemon.json"), "[1]");
  EXPECT_TRUE(fs::exists(data / "mining-stats.json"));
}

}  // namespace
}  // namespace dozez::startup::test::autostop
