// The speech engines of the daemon as a process: they end with it whether it is stopped or killed,
// what a killed run leaves behind is ended by the next start on the same data folder, and a
// second daemon that cannot bind leaves the first one's engines alone. Each binds 127.0.0.1:8787.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "http_server/test_support.hpp"
#include "platform/ports.hpp"
#include "sidecar/discovery.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace dozez::startup::test::engines_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::test::Client;
using ::testing::HasSubstr;

// Some process listens on the port.
bool answers(std::uint16_t port) { return platform::tcp_port_owner(port).has_value(); }

class EnginesProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
    fs::create_directories(data_ / "logs");
  }

  // The tts lane's command: the stand-in engine on the test's port, wrapped in a shell that
  // waits for it (as an engine with a helper process of its own) when `wrapped`.
  void configure_tts(bool wrapped) {
    std::vector<std::string> cmd = sidecar::base_command(tts_, data_, DOZEZ_FAKE_SPEECH_ENGINE);
    if (wrapped) {
      std::string line;
      for (const std::string& arg : cmd) line += "'" + arg + "' ";
      cmd = {"/bin/sh", "-c", line + "& wait"};
    }
    nlohmann::json settings;
    // The stand-in brings no model to fetch, so no consent is asked.
    settings["tts"] = {{"cmd", cmd}, {"cwd", ""}, {"idleSecs", 600}, {"downloadsModels", false}};
    settings["asr"] = nullptr;
    testing::write_text(data_ / "daemon.json", settings.dump());
  }

  std::unique_ptr<DaemonProcess> start_daemon() {
    auto daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path().string(), "VESKS_CHAIN=sim",
                                 "VESKS_FULCRUM_AUTOSTART=0", "VESKS_DATA_DIR=" + data_.string(),
                                 "VESKS_VOICE=127.0.0.1:" + std::to_string(tts_),
                                 "VESKS_ASR=127.0.0.1:" + std::to_string(asr_)},
        tmp_.path());
    if (!daemon->until_banner()) ADD_FAILURE() << "no banner: " << daemon->out() << daemon->err();
    return daemon;
  }

  // The tts lane started through the API, and its engine answering.
  void voice_on() {
    Client c(kPort);
    const auto r = c.request("POST", "/v1/engines/tts", {{"Content-Type", "application/json"}},
                             std::string(R"({"on":true})"));
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(dozez::testing::eventually([&] { return answers(tts_); }, 10s));
  }

  bool engine_gone() {
    return dozez::testing::eventually([&] { return !answers(tts_); }, 5s);
  }

  dozez::testing::TempDir tmp_;
  fs::path data_ = tmp_ / "data";
  std::uint16_t tts_ = dozez::testing::closed_loopback_port();
  std::uint16_t asr_ = dozez::testing::closed_loopback_port();
};

TEST_F(EnginesProcess, AStoppedOrKilledDaemonLeavesNoEngineListening) {
  configure_tts(/*wrapped=*/false);
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    auto daemon = start_daemon();
    voice_on();
    ::kill(daemon->pid(), signal);
    ASSERT_TRUE(daemon->wait_exit(30s)) << daemon->out() << daemon->err();
    EXPECT_TRUE(engine_gone()) << "the engine outlived its daemon";
  }
}

TEST_F(EnginesProcess, WhatAKilledRunLeftIsEndedByTheNextStart) {
  // The shell is ended with the daemon; the engine it started is not, and keeps the port.
  configure_tts(/*wrapped=*/true);
  auto first = start_daemon();
  voice_on();
  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->wait_exit(10s));
  ASSERT_TRUE(answers(tts_)) << "the stand-in for a leftover";

  auto second = start_daemon();
  EXPECT_THAT(second->out(), HasSubstr("dozez: ended the tts sidecar an earlier run left running (pid "));
  EXPECT_TRUE(engine_gone());
  // The lane is this run's own again: started, and managed.
  voice_on();
  Client c(kPort);
  const auto status = nlohmann::json::parse(c.request("GET", "/v1/engines").body);
  EXPECT_EQ(status["tts"]["managed"], true);
  ::kill(second->pid(), SIGKILL);
  ASSERT_TRUE(second->wait_exit(10s));
}

TEST_F(EnginesProcess, ADaemonThatCannotBindLeavesTheServingOnesEnginesAlone) {
  configure_tts(/*wrapped=*/false);
  auto serving = start_daemon();
  voice_on();
  DaemonProcess second(std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path().string(),
                                                "VESKS_CHAIN=sim", "VESKS_FULCRUM_AUTOSTART=0",
                                                "VESKS_DATA_DIR=" + data_.string()},
                       tmp_.path());
  EXPECT_EQ(second.wait_exit(30s), std::optional<int>(1)) << second.out() << second.err();
  EXPECT_THAT(second.out(), ::testing::Not(HasSubstr("ended the tts sidecar")));
  EXPECT_TRUE(answers(tts_));
  ::kill(serving->pid(), SIGKILL);
  ASSERT_TRUE(serving->wait_exit(10s));
  EXPECT_TRUE(engine_gone());
}

}  // namespace
}  // namespace dozez::startup::test::engines_process
