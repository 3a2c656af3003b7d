// The GPU memory view, its actions and the GPU statistics over a real connection: the stand-in
// NVML library, a lane registry of the test's own (a sleeping process, or the repository's tts
// engine), and a fake Ollama that the active Vesk's mind points at.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/vesk_api.hpp"
#include "fakes/fake_ollama.hpp"
#include "platform/process.hpp"
#include "platform/shared_library.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "support/engine_install.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::ScopedEnv;
using sidecar::SidecarLane;
using json = nlohmann::json;
using namespace std::chrono_literals;

using ::dozez::testing::closed_loopback_port;

const settings::LaneCfg kSleepingLane{{"/bin/sh", "-c", "sleep 30", "sh"}, "", 600};

class VramRoutes : public VeskApiTest {
 protected:
  void SetUp() override {
    VeskApiTest::SetUp();
    reset();
    fs::create_directories(sidecar::log_dir(data()));
    lanes_ = std::make_unique<sidecar::SidecarRegistry>(data(), settings::DaemonConfig{kSleepingLane, kSleepingLane},
                                                        runtime::steady_clock());
    lanes_->set_gpu_source([] { return vram::GpuStats{}; });
    world_ = open_vesk(0);
    // The temporary lock lasts to the end of this statement, so the assignment is made while it is
    // held.
    world_->state().lock()->settings.mind = llm::MindConfig{"ollama", ollama_.address() + "/v1", "", "m1"};
  }
  void TearDown() override {
    // Lane children are real processes and are ended here, while the registry that knows them
    // still exists.
    for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) rt_.block_on(sidecar::stop(*lanes_, lane));
    world_.reset();
    VeskApiTest::TearDown();
  }
  ApiOptions api_options() override {
    ApiOptions o = options();
    // The registry is looked up when the routes call this, not when the options are built, so
    // lanes_ may be filled in later.
    o.lanes = [this]() -> sidecar::SidecarRegistry& { return *lanes_; };
    o.vram.nvml = DOZEZ_FAKE_NVML;
    // Short enough for the tests with a silent Ollama to finish well inside their five-second
    // bounds.
    o.vram.ollama_limit = 500ms;
    return o;
  }

  int model_rows() {
    int n = 0;
    // at() throws on a missing key, so a view of another shape fails the test instead of counting
    // as no rows.
    const json view = json::parse(get("/v1/vram").body);
    for (const json& item : view.at("items")) n += item.at("role") == "llm" ? 1 : 0;
    return n;
  }

  Reply act(const std::string& id, const std::string& action) {
    return post_json("/v1/vram/" + id + "/" + action, "");
  }

  platform::SharedLibrary nvml_ = platform::SharedLibrary::open(DOZEZ_FAKE_NVML).value();
  // Initialised after nvml_, from which it comes, and usable only while that library stays open.
  void (*reset)() = nvml_.function<void (*)()>("fake_nvml_reset");

  fakes::FakeOllama ollama_;
  ::dozez::testing::TempDir hub_;
  // Nothing listens on this port, so a lane looks down until a test starts an engine there.
  unsigned short tts_port_ = closed_loopback_port();
  ScopedEnv data_env_{"VESKS_DATA_DIR", data().string()};
  ScopedEnv hub_env_{"VESKS_HF_HUB", hub_.path().string()};
  ScopedEnv tts_env_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(tts_port_)};
  ScopedEnv asr_env_{"VESKS_ASR", "127.0.0.1:" + std::to_string(closed_loopback_port())};
  std::unique_ptr<sidecar::SidecarRegistry> lanes_;
  world::WorldPtr world_;
};

TEST_F(VramRoutes, EveryRowAndAction) {
  struct Case {
    std::string id;
    std::string action;
    int status;
    std::string body;
  };
  // The row's id is matched first and exactly: "TTS" has no actions even for a valid verb, while
  // "tts" with "Load" fails on the action. A model row takes only unload, and what follows
  // "ollama:" is passed on as the model's name, even when it is empty. The asr load is refused
  // because no consent to the download is recorded.
  const Case cases[] = {
      {"ollama:m1", "load", 400, R"x({"error":"model rows only support unload (got load)"})x"},
      {"ollama:m1", "reload", 400, R"x({"error":"model rows only support unload (got reload)"})x"},
      {"tts", "Load", 400, R"({"error":"unknown action Load"})"},
      {"asr", "drop", 400, R"({"error":"unknown action drop"})"},
      {"TTS", "load", 400, R"({"error":"no VRAM action for TTS"})"},
      {"unattributed", "unload", 400, R"({"error":"no VRAM action for unattributed"})"},
      {"other:1", "unload", 400, R"({"error":"no VRAM action for other:1"})"},
      {"asr", "load", 400,
       R"({"error":"the asr engine needs a ~1.5 GB model download first — approve it in Settings → Voice"})"},
      {"tts", "unload", 202, ""},
      {"ollama:m1", "unload", 202, ""},
      {"ollama:", "unload", 202, ""},
  };
  for (const Case& c : cases) {
    const Reply r = act(c.id, c.action);
    EXPECT_EQ(r.status, c.status) << c.id << "/" << c.action;
    EXPECT_EQ(r.body, c.body) << c.id << "/" << c.action;
  }
  // The unload is remembered as the owner's wish although the lane had never been started.
  EXPECT_TRUE(lanes_->state(SidecarLane::tts).owner_stopped);
  EXPECT_FALSE(lanes_->state(SidecarLane::asr).child);
  // Both unloads went to the active Vesk's own runtime, at its root.
  const auto unloads = ollama_.requests_to("/api/generate");
  // Only the accepted model unloads reach Ollama; the refused load and reload of the same row send
  // nothing.
  ASSERT_EQ(unloads.size(), 2u);
  // A keep_alive of 0 makes Ollama drop the model from memory at once.
  EXPECT_EQ(unloads[0].body, R"({"keep_alive":0,"model":"m1","prompt":""})");
  EXPECT_EQ(unloads[1].body, R"({"keep_alive":0,"model":"","prompt":""})");
}

TEST_F(VramRoutes, OllamaFailuresAreNamed) {
  ollama_.set_warm(fakes::FakeOllama::Warm::fail);
  // Ollama's own 500 is passed on as a 400 that names the status.
  Reply r = act("ollama:m1", "unload");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"ollama unload returned 500 Internal Server Error"})");

  ollama_.set_ps_body(R"({"models":[{"name":"m1","size_vram":1}]})");
  // Shows that the row is there while "/api/ps" answers, so the zeros further down mean that the
  // view dropped it.
  EXPECT_EQ(model_rows(), 1);

  // A runtime that takes the request and never answers: the time limit, not a hang.
  ollama_.set_warm(fakes::FakeOllama::Warm::never);
  const auto start = std::chrono::steady_clock::now();
  r = act("ollama:m1", "unload");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(json::parse(r.body).at("error").get<std::string>(), StartsWith("cannot reach ollama: "));
  // A silent "/api/ps": no model rows, in time.
  ollama_.http().on("/api/ps", [](const auto&) { return fakes::Reply::hang(); });
  const auto view_start = std::chrono::steady_clock::now();
  // The view leaves the models out when Ollama is silent; it does not fail as a whole.
  EXPECT_EQ(model_rows(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - view_start, 5s);
  ollama_.stop();
  r = act("ollama:m1", "unload");
  EXPECT_EQ(r.status, 400);
  // A refused connection gives the same opening words as a request that ran out of time.
  EXPECT_THAT(json::parse(r.body).at("error").get<std::string>(), StartsWith("cannot reach ollama: "));
  EXPECT_EQ(model_rows(), 0);
}

TEST_F(VramRoutes, OtherRowsKillNothing) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 30"};
  // A real process, so that an action which did use the id in "other:<pid>" as a process to end
  // would be noticed.
  auto sleeper = platform::spawn(std::move(options));
  ASSERT_TRUE(sleeper) << sleeper.error();
  for (const std::string action : {"unload", "reload", "load"}) {
    EXPECT_EQ(act("other:" + std::to_string(sleeper->pid()), action).status, 400);
  }
  EXPECT_TRUE(platform::process_exists(sleeper->pid()));
  // The process outlives the requests, so the test ends it instead of leaving it to sleep out its
  // 30 seconds.
  platform::end_process_tree(sleeper->pid());
  sleeper->wait_for(dozez::testing::kGenerousWait);
}

TEST_F(VramRoutes, TheViewShowsLanesModelsAndTotals) {
  // m0 has no size_vram, which the view shows as 0 bytes.
  ollama_.set_ps_body(R"({"models":[{"name":"m1","size_vram":2147483648},{"name":"m0"}]})");
  sidecar::record_download_consent(data(), SidecarLane::tts);
  ASSERT_EQ(act("tts", "load").status, 202);  // a sleeping process: warming
  const Reply r = get("/v1/vram");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The last row is the remainder: 3221225472 bytes used, less 2147483648 for m1 and 0 for m0 and
  // both lanes, leaves 1073741824. The tts lane is still warming and offers only a reload; the asr
  // lane is down and offers only a load. The text is compared exactly, so the order of rows and
  // keys counts too.
  EXPECT_EQ(r.body,
            R"({"totalUsedBytes":3221225472,"totalCapacityBytes":25769803776,"items":[)"
            R"({"id":"ollama:m1","name":"m1","role":"llm","bytes":2147483648,"unloaded":false,"canUnload":true,"canLoad":false,"canReload":false},)"
            R"({"id":"ollama:m0","name":"m0","role":"llm","bytes":0,"unloaded":false,"canUnload":true,"canLoad":false,"canReload":false},)"
            R"({"id":"tts","name":"TTS","role":"tts","bytes":0,"unloaded":false,"canUnload":false,"canLoad":false,"canReload":true},)"
            R"({"id":"asr","name":"ASR","role":"asr","bytes":0,"unloaded":true,"canUnload":false,"canLoad":true,"canReload":false},)"
            R"({"id":"unattributed","name":"CUDA pool / driver overhead","role":"unattributed","bytes":1073741824,"unloaded":false,"canUnload":false,"canLoad":false,"canReload":false}]})");
}

TEST_F(VramRoutes, WithoutAVeskTheDefaultAddressAndNo423) {
  unload(world_);
  const Reply r = get("/v1/vram");
  EXPECT_EQ(r.status, 200);
  // The fake's address was known only from the Vesk's mind, so with the Vesk unloaded it is not
  // asked.
  EXPECT_TRUE(ollama_.requests_to("/api/ps").empty());
}

TEST_F(VramRoutes, GpuStatistics) {
  Reply r = get("/v1/gpu");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"available":true,"name":"Fake GPU 4090","utilPct":37,"tempC":64,"powerW":215.5,"fanPct":55,)"
            R"("coreMhz":2520,"memMhz":10501,"pcieRxMbps":1.234,"pcieTxMbps":0.567,"vramUsedBytes":3221225472,)"
            R"("vramTotalBytes":25769803776})");
  // One failing NVML call costs only its own reading: the fan goes from 55 to 0 while the
  // temperature stays at 64.
  nvml_.function<void (*)(const char*)>("fake_nvml_fail")("nvmlDeviceGetFanSpeed_v2");
  EXPECT_EQ(json::parse(get("/v1/gpu").body)["fanPct"], 0);
  EXPECT_EQ(json::parse(get("/v1/gpu").body)["tempC"], 64);
}

class NoNvml : public VramRoutes {
  ApiOptions api_options() override {
    ApiOptions o = VramRoutes::api_options();
    // Only the library's path differs; the lanes and the Ollama limit stay as in VramRoutes.
    o.vram.nvml = "/no/such/libnvidia-ml.so.1";
    return o;
  }
};

TEST_F(NoNvml, GpuStatisticsAreEmpty) {
  const Reply r = get("/v1/gpu");
  EXPECT_EQ(r.status, 200);
  // A missing library is not an error: the answer is 200 with the same keys, all empty or zero.
  EXPECT_EQ(r.body,
            R"({"available":false,"name":"","utilPct":0,"tempC":0,"powerW":0.0,"fanPct":0,"coreMhz":0,"memMhz":0,)"
            R"("pcieRxMbps":0.0,"pcieTxMbps":0.0,"vramUsedBytes":0,"vramTotalBytes":0})");
  const json view = json::parse(get("/v1/vram").body);
  EXPECT_EQ(view["totalUsedBytes"], 0);
  // With a total of 0 there is no remainder, so no unattributed row is added to the two.
  EXPECT_EQ(view["items"].size(), 2u);
}

#ifdef DOZEZ_TTS_ENGINE
// The repository's tts engine as the lane's child: a reload ends it and starts a new one at once,
// which comes back warm; the engine reports 0 and is charged its process tree.
TEST_F(VramRoutes, AReloadComesBackWarm) {
  // Installed together with its declaration, so unlike the sleeping lane in the view test it loads
  // without a recorded consent.
  testing::install_engine(data().parent_path(), SidecarLane::tts, DOZEZ_TTS_ENGINE);
  testing::install_engine(data().parent_path(), SidecarLane::asr, DOZEZ_ASR_ENGINE);
  // Replaces the sleeping command. The port is the one VESKS_VOICE already names, so the engine
  // listens where the lane looks for it.
  lanes_->state(SidecarLane::tts).cfg = sidecar::discover_lane(data(), SidecarLane::tts, tts_port_, 600);
  lanes_->state(SidecarLane::asr).cfg = sidecar::discover_lane(data(), SidecarLane::asr, closed_loopback_port(), 300);
  ASSERT_TRUE(lanes_->state(SidecarLane::tts).cfg);

  auto warm = [this] {
    return rt_.block_on(sidecar::lane_state(*lanes_, SidecarLane::tts)) == sidecar::WarmState::warm;
  };
  ASSERT_EQ(act("tts", "load").status, 202);
  // The load answers before the engine is ready, so the state is polled until it is warm.
  ASSERT_TRUE(::dozez::testing::eventually(warm));
  const int first = lanes_->state(SidecarLane::tts).child->pid();
  const json rows = json::parse(get("/v1/vram").body)["items"];
  // No model is loaded in the fake, so the lanes come first and tts is row 0.
  json tts = rows[0];
  EXPECT_EQ(tts["id"], "tts");
  // The running engine names itself; the lane that is down by what its engine declares.
  EXPECT_EQ(tts["name"], "TTS \u00b7 espeak-ng");
  EXPECT_EQ(rows[1]["name"], "ASR \u00b7 PocketSphinx");
  EXPECT_EQ(tts["canReload"], true);
  EXPECT_EQ(tts["bytes"], 0);

  const Reply r = act("tts", "reload");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(lanes_->state(SidecarLane::tts).child) << "the reload started the lane itself";
  EXPECT_NE(lanes_->state(SidecarLane::tts).child->pid(), first);
  // The old process is already gone when the reload answers, so the two engines do not compete for
  // the port.
  EXPECT_FALSE(platform::process_exists(first));
  EXPECT_TRUE(::dozez::testing::eventually(warm));
}
#endif

}  // namespace
}  // namespace dozez::api::test
