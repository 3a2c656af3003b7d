// The audition and preview through the daemon's own text-to-speech lane: the repository's
// engine, installed where discovery looks, started and warmed by the lane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "api/process_lanes.hpp"
#include "api/vesk_api.hpp"
#include "settings/daemon_json.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sidecar::SidecarLane;
using ::testing::StartsWith;

class VoiceRealEngine : public VeskApiTest {
 protected:
  void SetUp() override {
    VeskApiTest::SetUp();
    // The program alone, without the declaration beside it (testing::install_engine copies
    // both): undeclared, the engine may download models, so the lane asks for consent.
    const fs::path app = *sidecar::app_dir(data());
    const fs::path folder = app / "sidecars" / "tts" / sidecar::engine_name(SidecarLane::tts);
    fs::create_directories(folder);
    fs::copy_file(DOZEZ_TTS_ENGINE, folder / sidecar::engine_executable(SidecarLane::tts));
    auto found = sidecar::discover_lane(data(), SidecarLane::tts, port_, 600);
    ASSERT_TRUE(found);
    // The lane's command and consent go where the process's registry reads them.
    process_lanes_.emplace(data());
    lanes_ = process_lanes_->dir();
    testing::write_text(lanes_ / "daemon.json", json{{"tts", found->to_json()}, {"asr", nullptr}}.dump());
  }
  void TearDown() override {
    run(sidecar::stop(sidecar::registry(), SidecarLane::tts));
    fs::remove(lanes_ / "daemon.json");
    fs::remove(sidecar::consent_marker_path(lanes_, SidecarLane::tts));
    process_lanes_.reset();
    VeskApiTest::TearDown();
  }
  // The warm-up polls on the World's manual clock.
  Reply driven(const std::string& method, const std::string& path, const std::string& body = "") {
    auto answer = std::async(std::launch::async, [&] {
      if (body.empty()) return connect().request(method, path);
      return connect().request(method, path, {{"Content-Type", "application/json"}}, body);
    });
    while (answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (steady_->sleepers() > 0) steady_->advance(sidecar::kWarmPoll);
    }
    return answer.get();
  }

  std::optional<testing::ProcessLanes> process_lanes_;
  fs::path lanes_;
  unsigned short port_ = testing::LoopbackSocket(false).port();
  testing::ScopedEnv endpoint_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(port_)};
};

TEST_F(VoiceRealEngine, AKeptCandidateIsTheAuditionedAudioAndPreviewsAsAWav) {
  sidecar::record_download_consent(lanes_, SidecarLane::tts);
  const auto world = open_vesk(0);
  const std::string at = "/v1/vesks/" + world->vesk_id();

  const Reply first = driven("POST", at + "/voice/audition", R"({"index":0})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "audio/wav");
  EXPECT_THAT(first.body, StartsWith("RIFF"));
  EXPECT_EQ(first.body.substr(8, 4), "WAVE");
  EXPECT_EQ(driven("POST", at + "/voice/audition", R"({"index":0})").body, first.body);
  // Another candidate is another voice.
  EXPECT_NE(driven("POST", at + "/voice/audition", R"({"index":1})").body, first.body);

  ASSERT_EQ(driven("POST", at + "/voice/audition/keep", R"({"index":0})").status, 202);
  EXPECT_EQ(testing::read_text(world->home() / "voices" / "1.wav"), first.body);
  // Grown again from the same seed, the same bytes.
  EXPECT_EQ(driven("POST", at + "/voice/audition", R"({"index":0})").body, first.body);

  const Reply preview = driven("GET", at + "/voices/1/preview");
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.header("content-type"), "audio/wav");
  EXPECT_THAT(preview.body, StartsWith("RIFF"));
  EXPECT_EQ(preview.body.substr(8, 4), "WAVE");
  EXPECT_GT(preview.body.size(), 10'000u);
}

TEST_F(VoiceRealEngine, WithoutTheOwnersConsentTheEngineRefusesAndNothingWaits) {
  fs::remove(sidecar::consent_marker_path(lanes_, SidecarLane::tts));
  const auto world = open_vesk(0);
  const std::string at = "/v1/vesks/" + world->vesk_id();
  for (const Reply& r : {connect().request("POST", at + "/voice/audition", {{"Content-Type", "application/json"}},
                                           R"({"index":0})"),
                         connect().request("GET", at + "/voices/1/preview")}) {
    EXPECT_EQ(r.status, 503);
    const json body = json::parse(r.body);
    ASSERT_TRUE(body.contains("error"));
    EXPECT_FALSE(body["error"].get<std::string>().empty());
  }
  EXPECT_EQ(steady_->sleepers(), 0u);
  // Switching speech on still answers 202.
  EXPECT_EQ(connect().request("PUT", at + "/voice", {{"Content-Type", "application/json"}}, R"({"enabled":true})").status,
            202);
}

}  // namespace
}  // namespace dozez::api::test
