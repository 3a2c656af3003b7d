// The repository's own speech engines as lane children: found by discovery in a temporary app
// folder, started and warmed through the lane, then spoken to and heard through the daemon's
// own requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "asr/transcribe.hpp"
#include "fakes/manual_clock.hpp"
#include "fakes/run_for.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "support/engine_install.hpp"
#include "support/generous_wait.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "voice/synthesis.hpp"

namespace dozez::sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

using ::dozez::testing::closed_loopback_port;
using ::dozez::testing::kGenerousWait;

// Copies every byte, zeros included, because the length comes from the iterators and not from a
// terminator.
std::string text_of(const vesk::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// GoogleTest builds a new fixture object for each test, so what must outlive one test sits behind
// a static pointer: both engines are installed and found once and then serve the whole suite.
class RealEngines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new Shared(); }
  // Deleting runs ~Shared, which stops the engine processes; without it they would not be stopped
  // here.
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // Member order matters. The paths derive from dir, the environment strings from the paths and
  // ports, and all are set before the constructor body runs discovery. Destruction goes the other
  // way: registry first, then the runtime, the environment and the folder.
  struct Shared {
    Shared() {
      fs::create_directories(log_dir(data));
      // Both installs must come before discover_lane, which searches the folder they fill.
      testing::install_engine(app, SidecarLane::tts, DOZEZ_TTS_ENGINE);
      testing::install_engine(app, SidecarLane::asr, DOZEZ_ASR_ENGINE);
      // No download consent: these engines bring their models.
      settings::DaemonConfig found{discover_lane(data, SidecarLane::tts, tts_port, 600),
                                   discover_lane(data, SidecarLane::asr, asr_port, 300)};
      registry = std::make_unique<SidecarRegistry>(data, found, runtime::steady_clock());
      // An empty reading replaces the machine's own GPU figures, so the results do not depend on
      // its hardware.
      registry->set_gpu_source([] { return vram::GpuStats{}; });
      // ensure_warm is handed no registry; this runner ties its lanes to ours. It holds this and
      // follows registry on each call, so it must be removed before either goes away.
      install_lane_runner([this](SidecarLane lane) { return ensure_running(*registry, lane); });
    }
    ~Shared() {
      // The runner goes first, so that no request can start a lane again while the loop is
      // stopping them.
      install_lane_runner(nullptr);
      // Stopping is a coroutine and needs rt, which is still alive here because members are
      // destroyed only after this body.
      for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) fakes::run_for(rt, stop(*registry, lane));
    }
    TempDir dir;
    fs::path app = dir / "app";
    fs::path data = app / "data";
    // Picked before the environment and discovery use it: the daemon's requests and the engine's
    // command line must name the same port.
    unsigned short tts_port = closed_loopback_port();
    unsigned short asr_port = closed_loopback_port();
    ScopedEnv data_env{"VESKS_DATA_DIR", data.string()};
    ScopedEnv tts_env{"VESKS_VOICE", "127.0.0.1:" + std::to_string(tts_port)};
    ScopedEnv asr_env{"VESKS_ASR", "127.0.0.1:" + std::to_string(asr_port)};
    runtime::Runtime rt{2};
    std::unique_ptr<SidecarRegistry> registry;
  };

  // The first test pays for the engines' start. A failed ASSERT here keeps the test body from
  // running, so no test speaks to a cold lane.
  void SetUp() override {
    for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
      // The guard is twice the wait given to ensure_warm, so its own timeout comes first and its
      // error text reaches the assertion.
      auto warm = run(ensure_warm(lane, kGenerousWait, *runtime::steady_clock()), 2 * kGenerousWait);
      ASSERT_TRUE(warm) << warm.error();
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds guard = kGenerousWait) {
    return fakes::run_for(shared_->rt, std::move(task), guard);
  }

  // Null outside the suite's lifetime; tests reach the registry, the runtime and the folder
  // through it.
  static Shared* shared_;
};

RealEngines::Shared* RealEngines::shared_ = nullptr;

TEST_F(RealEngines, BothWarmAsManagedLaneChildrenThatNeedNoDownload) {
  EXPECT_TRUE(shared_->registry->state(SidecarLane::tts).managed);
  EXPECT_TRUE(shared_->registry->state(SidecarLane::asr).managed);
  // Nothing in this suite records consent, so lanes that are warm without it show that the start
  // did not depend on it.
  EXPECT_FALSE(has_download_consent(*shared_->registry, SidecarLane::tts));
  EXPECT_FALSE(has_download_consent(*shared_->registry, SidecarLane::asr));
  const nlohmann::json status = run(engines_status(*shared_->registry));
  for (const auto& [lane, engine] : {std::pair{"tts", "espeak-ng"}, std::pair{"asr", "PocketSphinx"}}) {
    EXPECT_EQ(status[lane]["state"], "warm") << lane;
    EXPECT_EQ(status[lane]["vramMb"], 0) << lane;
    EXPECT_EQ(status[lane]["configured"], true) << lane;
    EXPECT_EQ(status[lane]["engine"], engine) << lane;
    // Requires a JSON null; a number, even 0, would not compare equal.
    EXPECT_EQ(status[lane]["needsDownloadMb"], nullptr) << lane;
  }
  for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
    const auto& cfg = shared_->registry->state(lane).cfg;
    ASSERT_TRUE(cfg);
    // An engine that declares nothing leaves this optional empty, and empty is not equal to false:
    // the check needs an explicit declaration.
    EXPECT_EQ(cfg->downloads_models, false);
    EXPECT_EQ(cfg->uses_gpu, false);
  }
}

TEST_F(RealEngines, TheEarsPrefetchHasNothingToFetch) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Its first wait on the real clock is 15 s; the pass after it is what counts.
  auto clock = std::make_shared<fakes::ManualClock>();
  // A second registry with the same lane settings but a manual clock, so that the wait can be
  // skipped without touching the shared one.
  SidecarRegistry registry(shared_->data,
                           settings::DaemonConfig{shared_->registry->state(SidecarLane::tts).cfg,
                                                  shared_->registry->state(SidecarLane::asr).cfg},
                           clock);
  // run() blocks this thread, so another one has to move the clock. It waits for the task to be
  // asleep first; an earlier advance would leave the task waiting.
  std::thread advance([&] {
    if (clock->wait_for_sleepers(1)) clock->advance(kPrefetchFirstWait);
  });
  run(ears_prefetch_task(registry));
  // Joined before the thread's captured clock goes out of scope.
  advance.join();
  EXPECT_EQ(::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RealEngines, AGenesisVoiceFollowsItsSeed) {
  const std::string text = "I am awake, and this is my voice.";
  // Text is the same in all three calls: 42 twice must give equal bytes, and 43 must change them.
  auto first = run(voice::synthesize_genesis(text, 42));
  auto again = run(voice::synthesize_genesis(text, 42));
  auto other = run(voice::synthesize_genesis(text, 43));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(text_of(*first).starts_with("RIFF"));
  // In a WAV header bytes 0 to 3 are RIFF, 4 to 7 a size and 8 to 11 WAVE.
  EXPECT_EQ(text_of(*first).substr(8, 4), "WAVE");
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *other);
}

TEST_F(RealEngines, AMissingClipIsNotFound) {
  // The path lies in the suite's own folder, where nothing creates such a file.
  auto spoken = run(voice::synthesize((shared_->dir / "no-such-clip.wav").string(), "hello"));
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error(), voice::kClipMissing);
}

TEST_F(RealEngines, WhatOneEngineSaysTheOtherHears) {
  auto spoken = run(voice::synthesize_genesis("one two three four five", 1));
  ASSERT_TRUE(spoken) << spoken.error();
  auto heard = run(asr::transcribe(*spoken));
  ASSERT_TRUE(heard) << heard.error();
  int words = 0;
  // Adds one for each word found anywhere in the text, whatever the order or repeats.
  for (const char* word : {"one", "two", "three", "four", "five"}) words += heard->find(word) != std::string::npos;
  // One misheard word is allowed: "one two tree four five" still counts 4.
  EXPECT_GE(words, 4) << *heard;
}

TEST_F(RealEngines, WhatIsNotAudioIsRefused) {
  // Long enough not to pass for an empty upload, yet without any audio header.
  const std::string not_audio(4096, 'x');
  auto heard = run(asr::transcribe(vesk::Bytes(not_audio.begin(), not_audio.end())));
  ASSERT_FALSE(heard);
  EXPECT_THAT(heard.error(), HasSubstr("422"));
}

// `make run` installs the engines with scripts/install-engine. A folder in the place of each
// declaration (what a plain copy used to leave there: the declaration inside it) is moved aside
// and the declaration written: the search takes each engine as it declares itself, and the lanes
// start.
TEST(MakeRunInstall, AFolderInPlaceOfEachDeclarationIsMovedAsideAndTheLanesStart) {
  // Has its own folder, ports and registry instead of the suite's, because the installer must fill
  // the folder.
  TempDir dir;
  const fs::path app = dir / "app";
  const fs::path data = app / "data";
  fs::create_directories(log_dir(data));
  const unsigned short tts_port = closed_loopback_port();
  const unsigned short asr_port = closed_loopback_port();
  ScopedEnv data_env{"VESKS_DATA_DIR", data.string()};
  ScopedEnv tts_env{"VESKS_VOICE", "127.0.0.1:" + std::to_string(tts_port)};
  ScopedEnv asr_env{"VESKS_ASR", "127.0.0.1:" + std::to_string(asr_port)};
  struct Lane {
    SidecarLane lane;
    fs::path program;
    const char* engine;
    unsigned short port;
  };
  const Lane lanes[] = {{SidecarLane::tts, DOZEZ_TTS_ENGINE, "espeak-ng", tts_port},
                        {SidecarLane::asr, DOZEZ_ASR_ENGINE, "PocketSphinx", asr_port}};
  settings::DaemonConfig found;
  for (const Lane& l : lanes) {
    SCOPED_TRACE(lane_name(l.lane));
    const fs::path folder = app / "sidecars" / lane_name(l.lane) / engine_name(l.lane);
    const fs::path declaration = folder / declaration_file_name(l.lane);
    // Makes a folder under the very name the declaration file should have.
    fs::create_directories(declaration);
    fs::copy_file(l.program.parent_path() / declaration_file_name(l.lane), declaration / declaration_file_name(l.lane));

    const auto installed = platform::run_capture(
        DOZEZ_INSTALL_ENGINE, {"--check", DOZEZ_CHECK_DECLARATION, l.program.string(), folder.string()});
    // First that the installer could be run at all, then its exit status.
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(installed->status.success()) << installed->err;
    EXPECT_EQ(installed->out, "install-engine: " + declaration.string() + " was a folder: moved aside to " +
                                  declaration.string() + ".aside\n");
    EXPECT_TRUE(fs::is_directory(declaration.string() + ".aside"));

    // Searched only after the install, so what is found comes from the declaration just written.
    auto cfg = discover_lane(data, l.lane, l.port, 600);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(declaration_fault(l.lane, *cfg), std::nullopt);
    EXPECT_EQ(cfg->engine, l.engine);
    (l.lane == SidecarLane::tts ? found.tts : found.asr) = std::move(cfg);
  }

  runtime::Runtime rt{2};
  SidecarRegistry registry(data, found, runtime::steady_clock());
  registry.set_gpu_source([] { return vram::GpuStats{}; });
  // Refers to the local registry, so it is removed again below before the registry goes out of
  // scope.
  install_lane_runner([&registry](SidecarLane lane) { return ensure_running(registry, lane); });
  for (const Lane& l : lanes) {
    SCOPED_TRACE(lane_name(l.lane));
    ::testing::internal::CaptureStdout();
    // A fresh start answers at once with "not ready yet"; waiting for the engine is left to
    // ensure_warm.
    const RunAnswer answer = fakes::run_for(rt, ensure_running(registry, l.lane));
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("spawned " + std::string(lane_name(l.lane))));
    EXPECT_EQ(answer, RunAnswer::not_ready_yet()) << answer.refusal;
    auto warm = fakes::run_for(rt, ensure_warm(l.lane, kGenerousWait, *runtime::steady_clock()), 2 * kGenerousWait);
    // The checks in this loop are EXPECTs, which carry on after a failure, so the clean-up below
    // is still reached.
    EXPECT_TRUE(warm) << warm.error();
  }
  ::testing::internal::CaptureStdout();
  install_lane_runner(nullptr);
  for (const Lane& l : lanes) fakes::run_for(rt, stop(registry, l.lane));
  (void)::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace dozez::sidecar
