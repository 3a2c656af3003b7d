// The genesis voice through the daemon's own text-to-speech lane: the repository's engine,
// installed where discovery looks, started and warmed by the lane, then asked for the voice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "settings/daemon_json.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "support/engine_install.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "world/genesis_voice.hpp"
#include "world/settings_world.hpp"
#include "world/voice_ops.hpp"

namespace dozez::world {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using sidecar::SidecarLane;

class GenesisVoiceRealLane : public SettingsWorldTest {
 protected:
  void SetUp() override {
    SettingsWorldTest::SetUp();
    testing::install_engine(*sidecar::app_dir(data()), SidecarLane::tts, DOZEZ_TTS_ENGINE);
    // The lane's command as discovery finds it, on a port of the test's own. No download consent:
    // the engine brings its voices.
    auto found = sidecar::discover_lane(data(), SidecarLane::tts, port_, 600);
    ASSERT_TRUE(found);
    testing::write_text(data() / "daemon.json",
                        nlohmann::json{{"tts", found->to_json()}, {"asr", nullptr}}.dump());
    sidecar::init(data());
  }
  void TearDown() override { run(sidecar::stop(sidecar::registry(), SidecarLane::tts)); }

  unsigned short port_ = testing::LoopbackSocket(false).port();
  testing::ScopedEnv endpoint_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(port_)};
};

TEST_F(GenesisVoiceRealLane, AnAnchoredVeskWithoutAVoiceGrowsItThroughTheWarmUp) {
  WorldPtr world = open_world();
  world->state().lock()->vesk.anchored = true;
  ::testing::internal::CaptureStdout();
  run(genesis_voice(world, 30s));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("dozez: spawned tts sidecar (pid Some("));
  EXPECT_THAT(out, HasSubstr("dozez: genesis voice grown ("));
  const auto voices = voice_list(*world);
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_TRUE(voices[0].genesis);
}

}  // namespace
}  // namespace dozez::world
