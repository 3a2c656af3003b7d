// The speech engines of the daemon as a process: they end with it whether it is stopped or killed,
// at any moment of their launch; what a killed run leaves behind is ended by the next start on the
// same data folder; a second daemon that cannot bind leaves the first one's engines alone; an
// engine replaced between two starts is known by what it declares now. Each binds 127.0.0.1:8787.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "http_server/test_support.hpp"
#include "platform/ports.hpp"
#include "platform/processes.hpp"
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
    settings["tts"] = {{"cmd", cmd}, {"cwd", ""}, {"idleSecs", 600}};
    settings["asr"] = nullptr;
    testing::write_text(data_ / "daemon.json", settings.dump());
    // Nothing declares what the stand-in needs, so its model download is taken as approved.
    testing::write_text(data_ / "voice-download-consent-tts", "1");
  }

  std::unique_ptr<DaemonProcess> start_daemon(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path().string(), "VESKS_CHAIN=sim",
                                 "VESKS_FULCRUM_AUTOSTART=0", "VESKS_DATA_DIR=" + data_.string(),
                                 "VESKS_HF_HUB=" + (tmp_ / "hub").string(),
                                 "VESKS_VOICE=127.0.0.1:" + std::to_string(tts_),
                                 "VESKS_ASR=127.0.0.1:" + std::to_string(asr_)};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto daemon = std::make_unique<DaemonProcess>(env, tmp_.path());
    if (!daemon->until_banner()) ADD_FAILURE() << "no banner: " << daemon->out() << daemon->err();
    return daemon;
  }

  static http::test::Reply ask_voice_on() {
    Client c(kPort);
    return c.request("POST", "/v1/engines/tts", {{"Content-Type", "application/json"}}, std::string(R"({"on":true})"));
  }

  // The tts lane started through the API, and its engine answering.
  void voice_on() {
    const auto r = ask_voice_on();
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(dozez::testing::eventually([&] { return answers(tts_); }));
  }

  // Stopped as a service manager stops it; the orderly exit ends the engines.
  static void stop(DaemonProcess& daemon) {
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.out() << daemon.err();
  }

  bool engine_gone() {
    return dozez::testing::eventually([&] { return !answers(tts_); });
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
    ASSERT_TRUE(daemon->wait_exit(kGenerousWait)) << daemon->out() << daemon->err();
    EXPECT_TRUE(engine_gone()) << "the engine outlived its daemon";
    // The engine's line says why the daemon stopped, not that its owner asked.
    if (signal == SIGTERM) {
      EXPECT_THAT(daemon->out(), HasSubstr("dozez: stopped tts sidecar (SIGTERM received)\n"));
    }
  }
}

TEST_F(EnginesProcess, WhatAKilledRunLeftIsEndedByTheNextStart) {
  // The shell is ended with the daemon; the engine it started is not, and keeps the port.
  configure_tts(/*wrapped=*/true);
  auto first = start_daemon();
  voice_on();
  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->wait_exit(kGenerousWait));
  ASSERT_TRUE(answers(tts_)) << "the stand-in for a leftover";

  auto second = start_daemon();
  EXPECT_THAT(second->out(), HasSubstr("dozez: ended the tts sidecar an earlier run left running (pid "));
  EXPECT_TRUE(engine_gone());
  // The lane is this run's own again: started, and managed.
  voice_on();
  Client c(kPort);
  const auto status = nlohmann::json::parse(c.request("GET", "/v1/engines").body);
  EXPECT_EQ(status["tts"]["managed"], true);
  // Killed, this run would leave its own engine behind in turn: it is stopped.
  stop(*second);
  EXPECT_TRUE(engine_gone());
}

TEST_F(EnginesProcess, ADaemonThatCannotBindLeavesTheServingOnesEnginesAlone) {
  configure_tts(/*wrapped=*/false);
  auto serving = start_daemon();
  voice_on();
  DaemonProcess second(std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path().string(),
                                                "VESKS_CHAIN=sim", "VESKS_FULCRUM_AUTOSTART=0",
                                                "VESKS_DATA_DIR=" + data_.string()},
                       tmp_.path());
  EXPECT_EQ(second.wait_exit(kGenerousWait), std::optional<int>(1)) << second.out() << second.err();
  EXPECT_THAT(second.out(), ::testing::Not(HasSubstr("ended the tts sidecar")));
  EXPECT_TRUE(answers(tts_));
  ::kill(serving->pid(), SIGKILL);
  ASSERT_TRUE(serving->wait_exit(kGenerousWait));
  EXPECT_TRUE(engine_gone());
}

TEST_F(EnginesProcess, ADaemonKilledBetweenAnEnginesForkAndItsBindingLeavesNothing) {
  configure_tts(/*wrapped=*/false);
  // Each launch is held right after its fork, before the engine binds itself to the daemon.
  auto daemon = start_daemon({"VESKS_LAUNCH_HOLD_MS=1500"});
  Client asking(kPort);
  asking.send(
      asking.build("POST", "/v1/engines/tts", {{"Content-Type", "application/json"}}, std::string(R"({"on":true})")));
  // The fork has happened: the daemon has a child, still the daemon's copy, named after the
  // thread that forked it.
  ASSERT_TRUE(dozez::testing::eventually(
      [&] {
        for (const auto& p : platform::list_processes()) {
          if (p.parent_pid == daemon->pid() && p.name == "dozez-launch") return true;
        }
        return false;
      }))
      << daemon->out() << daemon->err();
  ::kill(daemon->pid(), SIGKILL);
  ASSERT_TRUE(daemon->wait_exit(kGenerousWait));
  // The hold ends after the daemon: the child finds itself orphaned and ends without starting
  // the engine, which would carry the daemon's mark.
  EXPECT_TRUE(dozez::testing::eventually([&] { return dozez::testing::processes_marked(daemon->mark()).empty(); }))
      << "the daemon's child, or an engine it started, is still running";
  EXPECT_FALSE(answers(tts_)) << "the engine started after its daemon died";
}

TEST_F(EnginesProcess, AnEngineReplacedBetweenTwoStartsIsKnownByWhatItDeclaresNow) {
  // The lane's program beside its declaration, as discovery wrote it: an engine that brings its
  // model and runs on the CPU.
  const fs::path folder = tmp_ / "engine";
  const fs::path program = folder / "vesks-tts-sidecar";
  const fs::path declaration = folder / "vesks-tts-sidecar.engine.json";
  fs::create_directories(folder);
  fs::create_symlink(DOZEZ_FAKE_SPEECH_ENGINE, program);
  testing::write_text(declaration, R"({"engine":"espeak-ng","downloadsModels":false,"usesGpu":false})");
  nlohmann::json settings;
  settings["tts"] = {{"cmd", sidecar::base_command(tts_, data_, program.string())},
                     {"cwd", ""},
                     {"idleSecs", 600},
                     {"engine", "espeak-ng"},
                     {"downloadsModels", false},
                     {"usesGpu", false}};
  settings["asr"] = nullptr;
  testing::write_text(data_ / "daemon.json", settings.dump());
  auto engines = [] { return nlohmann::json::parse(Client(kPort).request("GET", "/v1/engines").body)["tts"]; };
  auto lane_in_file = [&] { return nlohmann::json::parse(testing::read_text(data_ / "daemon.json"))["tts"]; };

  auto first = start_daemon();
  EXPECT_EQ(engines()["engine"], "espeak-ng");
  EXPECT_EQ(engines()["needsDownloadMb"], nullptr);
  stop(*first);

  // An engine pack unpacked over it: one that fetches its model and holds GPU memory.
  testing::write_text(declaration, R"({"engine":"VoxCPM2","downloadsModels":true,"usesGpu":true})");
  auto second = start_daemon();
  EXPECT_THAT(second->out(), HasSubstr("engines declare themselves differently now — lanes updated in daemon.json"));
  EXPECT_EQ(lane_in_file()["engine"], "VoxCPM2");
  EXPECT_EQ(lane_in_file()["downloadsModels"], true);
  EXPECT_EQ(lane_in_file()["usesGpu"], true);
  EXPECT_EQ(engines()["engine"], "VoxCPM2");
  EXPECT_EQ(engines()["needsDownloadMb"], 4825);
  const auto refused = ask_voice_on();
  EXPECT_EQ(refused.status, 503);
  EXPECT_THAT(refused.body, HasSubstr("model download first — approve it in Settings"));
  stop(*second);

  // Its declaration gone: an engine that fetches its models and holds GPU memory, unnamed.
  fs::remove(declaration);
  auto third = start_daemon();
  EXPECT_FALSE(lane_in_file().contains("engine"));
  EXPECT_FALSE(lane_in_file().contains("downloadsModels"));
  EXPECT_FALSE(lane_in_file().contains("usesGpu"));
  EXPECT_EQ(engines()["engine"], nullptr);
  EXPECT_EQ(engines()["needsDownloadMb"], 4825);
  stop(*third);

  // Cut off: named at the start, in the status and in the refusal of a start; no download asked.
  testing::write_text(declaration, R"({"engine":"espeak-ng","downloadsModels":false,"us)");
  auto fourth = start_daemon();
  const std::string named = "the tts engine's declaration is damaged — " + declaration.string() + ": ";
  EXPECT_THAT(fourth->err(), HasSubstr("dozez: " + named));
  EXPECT_THAT(engines()["declarationError"].get<std::string>(), ::testing::StartsWith(declaration.string() + ": "));
  EXPECT_EQ(engines()["needsDownloadMb"], nullptr);
  const auto damaged = ask_voice_on();
  EXPECT_EQ(damaged.status, 503);
  EXPECT_THAT(damaged.body, HasSubstr("its declaration is damaged — " + declaration.string()));
  EXPECT_THAT(damaged.body, ::testing::Not(HasSubstr("model download")));
  stop(*fourth);

  // Repaired: the next start takes it, and the voice comes on.
  testing::write_text(declaration, R"({"engine":"espeak-ng","downloadsModels":false,"usesGpu":false})");
  auto fifth = start_daemon();
  EXPECT_THAT(fifth->err(), ::testing::Not(HasSubstr("declaration")));
  EXPECT_EQ(engines()["declarationError"], nullptr);
  voice_on();
  stop(*fifth);
}

}  // namespace
}  // namespace dozez::startup::test::engines_process
