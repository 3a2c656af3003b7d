// The engine lanes, the recognition model and the voice-lane guard over a real connection, with
// a lane registry of the test's own. A warm engine is a stand-in HTTP server on the lane's port;
// a launched one is a sleeping process.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "api/engine_routes.hpp"
#include "api_fixture.hpp"
#include "fakes/http_server.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "support/engine_install.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::write_text;
using sidecar::SidecarLane;

using ::dozez::testing::closed_loopback_port;

// The asr lane appends its model size, which the shell takes as its own arguments.
const settings::LaneCfg kSleeper{{"/bin/sh", "-c", "sleep 30", "sh"}, "", 600};

class EngineRoutes : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    fs::create_directories(sidecar::log_dir(data()));
    lanes_ = std::make_unique<sidecar::SidecarRegistry>(data(), settings::DaemonConfig{kSleeper, kSleeper},
                                                        runtime::steady_clock());
    lanes_->set_gpu_source([] { return vram::GpuStats{}; });
  }
  void TearDown() override {
    for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) rt_.block_on(sidecar::stop(*lanes_, lane));
    ApiTest::TearDown();
  }
  ApiOptions api_options() override {
    ApiOptions o = options();
    o.lanes = [this]() -> sidecar::SidecarRegistry& { return *lanes_; };
    return o;
  }

  Reply toggle(const std::string& lane, const std::string& body) {
    return post_json("/v1/engines/" + lane, body);
  }
  Reply put_model(const std::string& model) {
    return connect().request("PUT", "/v1/asr-model", {{"Content-Type", "application/json"}},
                             nlohmann::json{{"model", model}}.dump());
  }
  // An engine that reports itself ready on the tts lane's port.
  std::unique_ptr<fakes::HttpServer> warm_tts() {
    auto engine = std::make_unique<fakes::HttpServer>(tts_port_);
    engine->on("/health", [](const auto&) {
      return fakes::Reply::json(200, R"({"status":"ready","model_loaded":true})");
    });
    engine->on("/vram", [](const auto&) { return fakes::Reply::json(200, R"({"reserved_bytes":3145728})"); });
    return engine;
  }

  ::dozez::testing::TempDir hub_;
  unsigned short tts_port_ = closed_loopback_port();
  ScopedEnv data_env_{"VESKS_DATA_DIR", data().string()};
  ScopedEnv hub_env_{"VESKS_HF_HUB", hub_.path().string()};
  ScopedEnv tts_env_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(tts_port_)};
  ScopedEnv asr_env_{"VESKS_ASR", "127.0.0.1:" + std::to_string(closed_loopback_port())};
  std::unique_ptr<sidecar::SidecarRegistry> lanes_;
};

TEST_F(EngineRoutes, OnlyTtsAndAsrAreEngines) {
  for (const std::string lane : {"TTS", "voice", "Asr"}) {
    const Reply r = toggle(lane, R"({"on":true})");
    EXPECT_EQ(r.status, 404) << lane;
    EXPECT_EQ(r.body, R"({"error":"unknown engine"})") << lane;
  }
  // The body is judged first.
  EXPECT_EQ(toggle("voice", R"({"on":"yes"})").status, 422);
}

TEST_F(EngineRoutes, ConsentIsRecordedBeforeTheStart) {
  const Reply refused = toggle("asr", R"({"on":true})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            R"({"error":"the asr engine needs a ~1.5 GB model download first — approve it in Settings → Voice"})");
  EXPECT_FALSE(sidecar::has_download_consent(data(), SidecarLane::asr));

  const Reply started = toggle("asr", R"({"on":true,"acceptDownload":true})");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, R"({"state":"warming"})");
  EXPECT_TRUE(sidecar::has_download_consent(data(), SidecarLane::asr));
  EXPECT_TRUE(lanes_->state(SidecarLane::asr).child);

  const nlohmann::json status = nlohmann::json::parse(get("/v1/engines").body);
  EXPECT_EQ(status["asr"]["state"], "warming");
  EXPECT_EQ(status["asr"]["managed"], true);
  EXPECT_EQ(status["tts"]["needsDownloadMb"], 4825);
}

TEST_F(EngineRoutes, OffAnswersOffWhetherOrNotTheLaneRan) {
  const Reply r = toggle("tts", R"({"on":false,"acceptDownload":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"state":"off"})");
  EXPECT_TRUE(lanes_->state(SidecarLane::tts).owner_stopped);
  EXPECT_FALSE(sidecar::has_download_consent(data(), SidecarLane::tts));
}

TEST_F(EngineRoutes, AnEngineAlreadyReadyIsWarm) {
  auto engine = warm_tts();
  const Reply r = toggle("tts", R"({"on":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"state":"warm"})");
  EXPECT_FALSE(lanes_->state(SidecarLane::tts).child);
  const Reply status = get("/v1/engines");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body,
            R"({"asr":{"configured":true,"declarationError":null,"download":null,"engine":null,"managed":false,"needsDownloadMb":1550,"state":"off","vramMb":null},)"
            R"("tts":{"configured":true,"declarationError":null,"download":null,"engine":null,"managed":false,"needsDownloadMb":4825,"state":"warm","vramMb":3}})");
}

// An engine whose declaration is damaged: the status names the file and why, and a start is
// refused for it, not for a download, even with the download approved; repaired, it starts.
TEST_F(EngineRoutes, ADamagedDeclarationIsNamedNotADownload) {
  const fs::path folder = data().parent_path() / "engine";
  fs::create_directories(folder);
  fs::create_symlink("/bin/sleep", folder / "sleep");
  const fs::path declaration = folder / sidecar::declaration_file_name(SidecarLane::tts);
  write_text(declaration, R"({"engine":"sleeper","downloadsModels":false})");
  lanes_->state(SidecarLane::tts).cfg = settings::LaneCfg{{(folder / "sleep").string(), "30"}, "", 600};
  const std::string fault = declaration.string() + ": missing field `usesGpu` at line 1 column 44";

  const nlohmann::json status = nlohmann::json::parse(get("/v1/engines").body)["tts"];
  EXPECT_EQ(status["declarationError"], fault);
  EXPECT_EQ(status["needsDownloadMb"], nullptr);
  const nlohmann::json refusal = {{"error", "the tts engine can't start: its declaration is damaged — " + fault}};
  for (const std::string body : {R"({"on":true})", R"({"on":true,"acceptDownload":true})"}) {
    const Reply r = toggle("tts", body);
    EXPECT_EQ(r.status, 503) << body;
    EXPECT_EQ(r.body, refusal.dump()) << body;
  }
  EXPECT_FALSE(lanes_->state(SidecarLane::tts).child);

  write_text(declaration, R"({"engine":"sleeper","downloadsModels":false,"usesGpu":false})");
  EXPECT_EQ(nlohmann::json::parse(get("/v1/engines").body)["tts"]["declarationError"], nullptr);
  const Reply started = toggle("tts", R"({"on":true})");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"state":"warming"})");
}

#ifdef DOZEZ_TTS_ENGINE
// The repository's engines as discovery finds them in a fresh data folder: nothing to approve,
// both named, and a start needs no consent.
TEST_F(EngineRoutes, TheRepositorysEnginesAskNoConsent) {
  const fs::path app = data().parent_path();
  ::dozez::testing::install_engine(app, SidecarLane::tts, DOZEZ_TTS_ENGINE);
  ::dozez::testing::install_engine(app, SidecarLane::asr, DOZEZ_ASR_ENGINE);
  lanes_ = std::make_unique<sidecar::SidecarRegistry>(
      data(),
      settings::DaemonConfig{sidecar::discover_lane(data(), SidecarLane::tts, tts_port_, 180),
                             sidecar::discover_lane(data(), SidecarLane::asr, closed_loopback_port(), 180)},
      runtime::steady_clock());
  // A full GPU is no reason to refuse an engine that runs on the CPU.
  lanes_->set_gpu_source([] {
    vram::GpuStats full;
    full.available = true;
    full.vram_total_bytes = full.vram_used_bytes = 8ull << 30;
    return full;
  });

  const nlohmann::json before = nlohmann::json::parse(get("/v1/engines").body);
  for (const auto& [lane, engine] : {std::pair{"tts", "espeak-ng"}, std::pair{"asr", "PocketSphinx"}}) {
    EXPECT_EQ(before[lane]["needsDownloadMb"], nullptr) << lane;
    EXPECT_EQ(before[lane]["engine"], engine) << lane;
  }
  const Reply started = toggle("tts", R"({"on":true})");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"state":"warming"})");
  EXPECT_TRUE(lanes_->state(SidecarLane::tts).child);
  EXPECT_FALSE(sidecar::has_download_consent(data(), SidecarLane::tts));
}
#endif

TEST_F(EngineRoutes, AsrModelChoice) {
  const std::string options =
      R"("options":[{"downloadMb":484,"id":"small"},{"downloadMb":1530,"id":"medium"},{"downloadMb":1550,"id":"large-v3-turbo"}])";
  EXPECT_EQ(get("/v1/asr-model").body, R"({"model":"large-v3-turbo",)" + options + "}");

  sidecar::record_download_consent(data(), SidecarLane::asr);
  ASSERT_EQ(toggle("asr", R"({"on":true})").status, 200);
  for (const std::string model : {"tiny", "Large-v3-turbo", " small"}) {
    const Reply r = put_model(model);
    EXPECT_EQ(r.status, 400) << model;
    EXPECT_EQ(r.body, "unknown ASR model " + model);
    EXPECT_TRUE(lanes_->state(SidecarLane::asr).child) << "the lane keeps running";
  }

  const Reply changed = put_model("small");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, R"({"model":"small",)" + options + "}");
  EXPECT_FALSE(lanes_->state(SidecarLane::asr).child);
  EXPECT_TRUE(lanes_->state(SidecarLane::asr).owner_stopped);

  write_text(data() / "daemon.json", "[1]");
  const Reply not_object = put_model("medium");
  EXPECT_EQ(not_object.status, 400);
  EXPECT_EQ(not_object.body, "daemon.json is not an object");
  EXPECT_EQ(get("/v1/asr-model").body, R"({"model":"large-v3-turbo",)" + options + "}");
}

TEST_F(EngineRoutes, VeskAsrStatusNeedsNoVeskAndNoUnlock) {
  Reply r = get("/v1/vesks/anything/asr");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"available":true,"state":"off"})");
  lanes_->state(SidecarLane::asr).cfg.reset();
  EXPECT_EQ(get("/v1/vesks/nobody/asr").body, R"({"available":false,"state":"off"})");
}

TEST_F(EngineRoutes, TheGuardAnswersWarmingThenLetsTheRequestThrough) {
  sidecar::record_download_consent(data(), SidecarLane::tts);
  auto first = rt_.block_on(require_voice_lane(*lanes_, SidecarLane::tts));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, R"({"warming":true})");

  rt_.block_on(sidecar::stop(*lanes_, SidecarLane::tts));
  auto engine = warm_tts();
  EXPECT_FALSE(rt_.block_on(require_voice_lane(*lanes_, SidecarLane::tts)));

  engine.reset();
  lanes_->state(SidecarLane::tts).cfg.reset();
  write_text(data() / "daemon.json", R"({"tts":null})");
  auto refused = rt_.block_on(require_voice_lane(*lanes_, SidecarLane::tts));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_THAT(refused->body, HasSubstr(R"({"error":"the tts engine isn't running and isn't managed)"));
}

}  // namespace
}  // namespace dozez::api::test
