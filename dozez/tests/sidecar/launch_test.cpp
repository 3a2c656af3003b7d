// Launching a lane's engine with its log file, and the stand-in engine as a lane's child.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fakes/run_for.hpp"
#include "asr/transcribe.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/health.hpp"
#include "sidecar/launch.hpp"
#include "sidecar/models.hpp"
#include "support/generous_wait.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "voice/synthesis.hpp"

namespace dozez::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

struct LaunchFixture : ::testing::Test {
  TempDir data;
  ScopedEnv data_dir{"VESKS_DATA_DIR", data.path().string()};
  fs::path log = data / "lane.log";

  // Waits for the child and gives what the log holds then.
  std::string finished_log(platform::Child& child) {
    // Reading only after the child has ended keeps a half-written log from being compared.
    EXPECT_TRUE(child.wait_for(dozez::testing::kGenerousWait));
    return read_text(log);
  }
};

// Prints its arguments on standard output and a line on standard error.
settings::LaneCfg echo_cfg() {
  // The trailing "sh" becomes $0, so arguments the launch appends land in $* and show up after
  // "out ".
  return {{"/bin/sh", "-c", "echo \"out $*\"; echo err >&2", "sh"}, "", 180};
}

TEST_F(LaunchFixture, EmptyCommandOpensNothing) {
  auto child = spawn_process(SidecarLane::tts, settings::LaneCfg{{}, "", 180}, log);
  EXPECT_EQ(child.error(), "launch command is empty");
  // The empty command is turned down before the log is opened, so no stray file appears.
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(LaunchFixture, BothStreamsAppendToTheLog) {
  write_text(log, "earlier\n");
  auto child = spawn_process(SidecarLane::tts, echo_cfg(), log);
  ASSERT_TRUE(child) << child.error();
  // The earlier line survives because the log is appended to. This lane gets no extra arguments,
  // so $* is empty and "out " keeps its trailing space.
  EXPECT_EQ(finished_log(*child), "earlier\nout \nerr\n");
}

TEST_F(LaunchFixture, AsrGetsItsModelSize) {
  // The size has to be chosen before the launch, which turns it into two appended arguments.
  ASSERT_TRUE(set_asr_model("medium"));
  auto child = spawn_process(SidecarLane::asr, echo_cfg(), log);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(finished_log(*child), "out --model-size medium\nerr\n");
}

TEST_F(LaunchFixture, WorkingFolderAndEmptyInput) {
  fs::create_directories(data / "work");
  // cat returns only at end of input, so "end" is reached only if the child's standard input is
  // empty rather than left open.
  settings::LaneCfg cfg{{"/bin/sh", "-c", "pwd; cat; echo end"}, (data / "work").string(), 180};
  auto child = spawn_process(SidecarLane::tts, cfg, log);
  ASSERT_TRUE(child) << child.error();
  // The canonical path is compared because pwd may print the folder with symbolic links resolved.
  EXPECT_EQ(finished_log(*child), fs::canonical(data / "work").string() + "\nend\n");
}

TEST_F(LaunchFixture, FailureTexts) {
  auto missing = spawn_process(SidecarLane::tts, settings::LaneCfg{{"/no/such/engine"}, "", 180}, log);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not launch (/no/such/engine): ")) << missing.error();

  // The folder "missing" is never created, so opening the log fails although the command itself is
  // good.
  auto no_log = spawn_process(SidecarLane::tts, echo_cfg(), data / "missing" / "lane.log");
  ASSERT_FALSE(no_log);
  EXPECT_TRUE(no_log.error().starts_with("cannot open sidecar log: ")) << no_log.error();
}

using ::dozez::testing::closed_loopback_port;

TEST_F(LaunchFixture, StandInEngineAnswersItsHealthAsAChild) {
  const unsigned short port = closed_loopback_port();
  ScopedEnv endpoint("VESKS_ASR", "127.0.0.1:" + std::to_string(port));
  fs::create_directories(data / "logs");
  // The control file carries the port in its name and is written before the launch, so the setting
  // is there when the engine starts.
  write_text(data / "logs" / ("fake-speech-engine-" + std::to_string(port) + ".json"), R"({"loading_ms":300})");
  settings::LaneCfg cfg{base_command(port, data.path(), DOZEZ_FAKE_SPEECH_ENGINE), "", 180};
  auto child = spawn_process(SidecarLane::asr, cfg, log);
  ASSERT_TRUE(child) << child.error();

  runtime::Runtime rt(2);
  bool ready = false;
  const auto give_up = std::chrono::steady_clock::now() + dozez::testing::kGenerousWait;
  // A probe that finds the engine not ready yet just gives false, so it is repeated every 50 ms
  // until the deadline.
  while (!ready && std::chrono::steady_clock::now() < give_up) {
    ready = fakes::run_for(rt, probe_health(SidecarLane::asr));
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ready);
  ASSERT_TRUE(child->kill());
  child->wait();
  // No model size is chosen in this test, and the launch then passes large-v3-turbo.
  EXPECT_NE(read_text(log).find("--model-size large-v3-turbo"), std::string::npos) << read_text(log);
}

TEST_F(LaunchFixture, StandInEngineSpeaksAndHears) {
  const unsigned short port = closed_loopback_port();
  // Both lanes point at the same port, so the single child launched below serves speech and
  // transcription alike.
  ScopedEnv tts("VESKS_VOICE", "127.0.0.1:" + std::to_string(port));
  ScopedEnv asr("VESKS_ASR", "127.0.0.1:" + std::to_string(port));
  settings::LaneCfg cfg{base_command(port, data.path(), DOZEZ_FAKE_SPEECH_ENGINE), "", 180};
  auto child = spawn_process(SidecarLane::tts, cfg, log);
  ASSERT_TRUE(child) << child.error();
  runtime::Runtime rt(2);
  const auto give_up = std::chrono::steady_clock::now() + dozez::testing::kGenerousWait;
  while (!fakes::run_for(rt, probe_health(SidecarLane::tts)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const fs::path clip = data / "voice.wav";
  write_text(clip, "RIFF");

  auto audio = fakes::run_for(rt, voice::synthesize(clip.string(), "hello"));
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_TRUE(std::string(audio->begin(), audio->end()).ends_with("hello"));
  EXPECT_EQ(fakes::run_for(rt, voice::synthesize((data / "gone.wav").string(), "hi")).error(), voice::kClipMissing);
  EXPECT_TRUE(fakes::run_for(rt, voice::synthesize(clip.string(), "[fail]"))
                  .error()
                  .starts_with("My voice engine errored (500 Internal Server Error): synthesis failed"));

  // The lambda captures by reference and lives until the end of this full expression, which
  // outlasts the coroutine because run_for returns its finished result.
  std::string streamed = fakes::run_for(rt, [&]() -> boost::asio::awaitable<std::string> {
    auto s = co_await voice::synthesize_stream(clip.string(), "one two");
    std::string all;
    if (!s) co_return s.error();
    // Two layers are unwrapped: a failed read ends the loop here, and an empty inner value marks
    // the normal end of the stream. After a failure the partial text fails the comparison below.
    while (auto chunk = co_await s->next()) {
      if (!chunk->has_value()) break;
      all += **chunk;
    }
    co_return all;
  }());
  EXPECT_EQ(streamed, "{\"chunk\":0,\"text\":\"one\"}\n{\"chunk\":1,\"text\":\"two\"}\n");

  ScopedEnv tmp("TMPDIR", data.path().string());
  EXPECT_EQ(fakes::run_for(rt, asr::transcribe(vesk::Bytes(1100, 'z'))), std::string(1100, 'z'));
  // The engine keeps serving until killed, so the wait after this would otherwise not return.
  ASSERT_TRUE(child->kill());
  child->wait();
}

TEST_F(LaunchFixture, StandInEngineControlFile) {
  const unsigned short port = closed_loopback_port();
  fs::create_directories(data / "logs");
  const fs::path control = data / "logs" / ("fake-speech-engine-" + std::to_string(port) + ".json");
  settings::LaneCfg cfg{base_command(port, data.path(), DOZEZ_FAKE_SPEECH_ENGINE), "", 180};

  write_text(control, R"({"exit_at_once":true})");
  auto early = spawn_process(SidecarLane::tts, cfg, log);
  ASSERT_TRUE(early) << early.error();
  auto ended = early->wait_for(dozez::testing::kGenerousWait);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 3);

  // Clearing the control file first lets the second launch on the same port stay up.
  write_text(control, "{}");
  auto child = spawn_process(SidecarLane::tts, cfg, log);
  ASSERT_TRUE(child) << child.error();
  // An empty result means the child is still running after 200 ms, so the exit below comes from
  // the "die" written while it runs. Code 1 tells that exit from the 3 of exit_at_once.
  EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(200)));
  write_text(control, R"({"die":true})");
  ended = child->wait_for(dozez::testing::kGenerousWait);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1);
}

}  // namespace
}  // namespace dozez::sidecar
