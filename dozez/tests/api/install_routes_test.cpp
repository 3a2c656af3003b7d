// The engine pack, update and Ollama routes over a real connection, with job records and fakes of
// the test's own: the release server refused, a fake Ollama, this machine's installer platform.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "api/install_routes.hpp"
#include "api_fixture.hpp"
#include "enginepack/pack.hpp"
#include "fakes/fake_electrum.hpp"
#include "fakes/fake_ollama.hpp"
#include "ollama/job.hpp"
#include "platform/installer.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;

using ::dozez::testing::closed_loopback_port;

// Checks the install-related routes by reading their JSON and by putting job records straight into
// the state a case needs, so no real download has to run. The fixture shares its update and Ollama
// job records with the API through api_options, and a test writes to the same record that the
// route reports from. The engine pack state has no such object: it is set through a free function,
// so SetUp and TearDown both put it back to none. The lane registry is built from tts_cfg_ before
// the base SetUp, and a derived fixture has to change that config earlier still.
class InstallRoutes : public ApiTest {
 protected:
  void SetUp() override {
    fs::create_directories(data() / "logs");
    lanes_ = std::make_unique<sidecar::SidecarRegistry>(data(), settings::DaemonConfig{tts_cfg_, std::nullopt},
                                                        runtime::steady_clock());
    // Default-constructed stats replace the GPU reading, so results do not depend on this
    // machine's hardware.
    lanes_->set_gpu_source([] { return vram::GpuStats{}; });
    ApiTest::SetUp();
    enginepack::set_state(enginepack::EnginePackState::none);
  }
  void TearDown() override {
    // Members of this class are destroyed before the ApiTest base, so the base is torn down here,
    // while the lanes, job records and fake that the options refer to still exist.
    ApiTest::TearDown();
    enginepack::set_state(enginepack::EnginePackState::none);
  }
  ApiOptions api_options() override {
    ApiOptions o = options();
    // The registry is looked up through this at call time, so lanes_ must stay set for as long as
    // the API may call it.
    o.lanes = [this]() -> sidecar::SidecarRegistry& { return *lanes_; };
    o.update.job = update_job_;
    o.update.manifest_url = [] { return fakes::refused_address().insert(0, "http://") + "/version.json"; };
    o.update.app_dir = [this]() -> std::optional<fs::path> { return data().parent_path() / "app"; };
    o.ollama.job = ollama_job_;
    o.ollama.address = ollama_.address();
    return o;
  }

  // With sh -c, the word after the script becomes $0, so the last "sh" is a name and not a further
  // command.
  std::optional<settings::LaneCfg> tts_cfg_ = settings::LaneCfg{{"/bin/sh", "-c", "sleep 30", "sh"}, "", 600};
  std::unique_ptr<sidecar::SidecarRegistry> lanes_;
  std::shared_ptr<update::UpdateJob> update_job_ = std::make_shared<update::UpdateJob>();
  std::shared_ptr<ollama::OllamaJob> ollama_job_ = std::make_shared<ollama::OllamaJob>();
  fakes::FakeOllama ollama_;
  // Both variables are set while the fixture is constructed, before SetUp builds the registry, and
  // point at ports where nothing listens.
  ScopedEnv tts_env_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(closed_loopback_port())};
  ScopedEnv asr_env_{"VESKS_ASR", "127.0.0.1:" + std::to_string(closed_loopback_port())};
};

// SetUp leaves the pack state at none, so "installed" has to come from the configured TTS lane.
// Reading the status also removes a leftover partial download.
TEST_F(InstallRoutes, TheEnginePackReadsInstalledWhenTheTtsLaneKnowsAnEngine) {
  const fs::path part = data().parent_path() / "voice-engines.zip.part";
  ::dozez::testing::write_text(part, "stale");
  const Reply r = get("/v1/enginepack");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"state":"installed","gotBytes":0,"totalBytes":5966914533,"error":null})");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(InstallRoutes, AnInstallWhileOneRunsChangesNothing) {
  // No worker runs behind this state, so if it still reads unpacking afterwards, the install
  // request did not restart or reset it.
  enginepack::set_state(enginepack::EnginePackState::unpacking);
  const Reply r = post_json("/v1/enginepack/install", "");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(nlohmann::json::parse(get("/v1/enginepack").body)["state"], "unpacking");
}

class InstallRoutesWithoutEngine : public InstallRoutes {
 protected:
  void SetUp() override {
    // The config must go before the base SetUp, which copies it into the registry's settings; a
    // reset afterwards would leave the lane configured.
    tts_cfg_.reset();
    InstallRoutes::SetUp();
  }
};

TEST_F(InstallRoutesWithoutEngine, NoEngineAndNoInstallReadsNone) {
  const fs::path part = data().parent_path() / "voice-engines.zip.part";
  ::dozez::testing::write_text(part, "partial");
  EXPECT_EQ(get("/v1/enginepack").body, R"({"state":"none","gotBytes":0,"totalBytes":5966914533,"error":null})");
  EXPECT_TRUE(fs::exists(part));  // a resumable download stays
}

TEST_F(InstallRoutes, UpdateWithoutAReleaseServer) {
  const Reply status = get("/v1/update");
  EXPECT_EQ(status.status, 200);
  // The failed check says why; nothing is offered.
  const std::string error = nlohmann::json::parse(status.body)["error"];
  // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of the
  // text depends on how the connection failed and is left open.
  EXPECT_EQ(error.rfind("cannot reach the update manifest: ", 0), 0u) << error;
  // The error goes back in through dump(), which quotes and escapes it as JSON, so the whole body
  // can be compared, key order included.
  EXPECT_EQ(status.body,
            R"({"current":"2.0.0-beta.11","latest":null,"notes":"","available":false,"canSelfUpdate":false,)"
            R"("installerRequired":false,"state":"none","gotBytes":0,"totalBytes":0,"error":)" +
                nlohmann::json(error).dump() + "}");
  // The same unreachable manifest is a plain-text 400 here, whereas the status route reports it
  // inside a 200.
  const Reply install = post_json("/v1/update/install", "");
  EXPECT_EQ(install.status, 400);
  EXPECT_EQ(install.body, "cannot reach the update manifest — check the connection and try again");
}

TEST_F(InstallRoutes, UpdateInstallWhileDownloadingIsAccepted) {
  update::set_state(*update_job_, update::UpdateState::downloading);
  // A made-up count: reading 12 back shows that the status comes from this record and that the
  // install request did not start over from zero.
  update_job_->got_bytes = 12;
  const Reply install = post_json("/v1/update/install", "");
  EXPECT_EQ(install.status, 202);
  EXPECT_EQ(install.body, "");
  const auto status = nlohmann::json::parse(get("/v1/update").body);
  EXPECT_EQ(status["state"], "downloading");
  EXPECT_EQ(status["gotBytes"], 12);
}

TEST_F(InstallRoutes, OllamaStatusAndModels) {
  // A runtime that is down is a normal answer for both routes: running is false and the lists are
  // empty.
  ollama_.stop();
  EXPECT_EQ(get("/v1/ollama").body,
            R"({"running":false,"models":[],"state":"none","gotBytes":0,"totalBytes":0,"detail":"","error":null})");
  EXPECT_EQ(get("/v1/ollama-models").body, "[]");
}

TEST_F(InstallRoutes, OllamaModelsSortedAndUnnamedLeftOut) {
  // Four entries go in and two come out: one has no name, one has a number for a name, and the
  // other two arrive in reverse order.
  ollama_.set_tags_body(R"({"models":[{"name":"zeta:1b"},{"model":"no-name"},{"name":7},{"name":"alpha:7b"}]})");
  EXPECT_EQ(get("/v1/ollama-models").body, R"(["alpha:7b","zeta:1b"])");
  const auto status = nlohmann::json::parse(get("/v1/ollama").body);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["models"], nlohmann::json({"alpha:7b", "zeta:1b"}));
  ollama_.set_tags_body(R"({"models":[]})");
  EXPECT_EQ(get("/v1/ollama").body,
            R"({"running":true,"models":[],"state":"none","gotBytes":0,"totalBytes":0,"detail":"","error":null})");
}

TEST_F(InstallRoutes, ASilentRuntimeIsListedAsNothingWithinThreeSeconds) {
  ollama_.http().on("/api/tags", [](const fakes::RecordedRequest&) { return fakes::Reply::hang(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/v1/ollama-models").body, "[]");
  // Four seconds leave one second of slack over the three in the test's name.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(InstallRoutes, OllamaInstallOnThisMachineEndsInErrorAndAPullMeanwhileStartsNothing) {
  const auto unavailable = platform::installer_unavailable();
  // Without a reason for being unavailable, the POST below could start a real installer, so the
  // test stops here.
  ASSERT_TRUE(unavailable) << "this machine runs installers";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(post_json("/v1/ollama/install", "").status, 202);
  // The 202 comes before the outcome is known, so the failure has to be polled for in the job
  // record.
  ASSERT_TRUE(::dozez::testing::eventually([&] { return ollama::job_fields(*ollama_job_).state == ollama::OllamaState::error; }));
  ::testing::internal::GetCapturedStderr();
  const auto status = nlohmann::json::parse(get("/v1/ollama").body);
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["error"], "cannot run the installer: " + *unavailable);

  // While a job is busy a pull is accepted and starts nothing.
  ASSERT_TRUE(ollama::begin_job(*ollama_job_, ollama::OllamaState::downloading));
  EXPECT_EQ(post_json("/v1/ollama/pull", R"({"model":"llama3.2:1b"})").status, 202);
  // A pull that does not start gives no signal to wait for, so a stray one gets 100 ms to show
  // itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ollama::job_fields(*ollama_job_).state, ollama::OllamaState::downloading);
  EXPECT_TRUE(ollama_.requests_to("/api/pull").empty());
  // The body is checked even while a job is busy: without "model" the answer is 422 and not the
  // 202 above.
  EXPECT_EQ(post_json("/v1/ollama/pull", R"({"name":"x"})").status, 422);
}

}  // namespace
}  // namespace dozez::api::test
