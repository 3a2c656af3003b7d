// An engine's declaration that is there but is no declaration: named with the file and why at
// every start, in the lane's status and in the refusal of its start, with no download asked; a
// repaired one lets the lane start. Nothing there keeps its old meaning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/manual_clock.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "sidecar/registry.hpp"
#include "support/loopback.hpp"
#include "support/not_a_file.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::sidecar::declaration_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FifoWatch;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;
using namespace std::chrono_literals;

// A complete declaration that fetches nothing and uses no GPU, so a lane with it can start without
// download consent.
constexpr std::string_view kValid = R"({"engine":"stand-in","downloadsModels":false,"usesGpu":false})";

struct Printed {
  std::string out;
  std::string err;
};

// Runs the body with both output streams redirected. GoogleTest allows one capture per stream at a
// time, so a body must not call capture again, nor boot, which uses it. Results other than text
// leave the body through variables it captures by reference.
Printed capture(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  body();
  Printed p;
  p.out = ::testing::internal::GetCapturedStdout();
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The stand-in engine in a folder of its own, its tts lane configured in daemon.json as discovery
// writes it, no download consent, no model on disk.
class Declarations : public ::testing::Test {
 protected:
  Declarations() {
    fs::create_directories(data_ / "logs");
    fs::create_directories(program_.parent_path());
    // A link under the engine's expected name, so that the declaration beside it lies in the
    // temporary folder and can be damaged freely.
    fs::create_symlink(DOZEZ_FAKE_SPEECH_ENGINE, program_);
    write_text(file_, kValid);
  }
  ~Declarations() override {
    // A started engine is a process of its own and has to be stopped while the registry and the
    // runtime still exist. The registry is null if the test never booted.
    if (registry_) fakes::run_for(rt_, stop(*registry_, SidecarLane::tts));
  }

  settings::LaneCfg configured() const {
    settings::LaneCfg cfg{base_command(port_, data_, program_.string()), "", 600};
    // These three repeat kValid, so daemon.json and an intact declaration agree.
    cfg.engine = "stand-in";
    cfg.downloads_models = false;
    cfg.uses_gpu = false;
    return cfg;
  }

  // A start of the daemon: the lanes settled from daemon.json, a registry over them.
  Printed boot() {
    Printed p = capture([&] {
      // The old registry's engine is stopped before that registry is replaced; the next one is
      // configured for the same port.
      if (registry_) fakes::run_for(rt_, stop(*registry_, SidecarLane::tts));
      const settings::DaemonConfig settled = settle_lanes(data_);
      registry_ = std::make_unique<SidecarRegistry>(data_, settled, clock_);
      // Empty figures in place of a reading, so the result does not depend on the GPU of the
      // machine running the tests.
      registry_->set_gpu_source([] { return vram::GpuStats{}; });
    });
    return p;
  }

  // Declaration order matters: the paths are built from dir_, and the variables from the paths and
  // the port. Destruction runs backwards, so the registry goes before the runtime and clock, and
  // the folders go last.
  TempDir dir_;
  TempDir hub_;
  fs::path data_ = dir_ / "data";
  fs::path program_ = dir_ / "engine" / "vesks-tts-sidecar";
  fs::path file_ = dir_ / "engine" / "vesks-tts-sidecar.engine.json";
  unsigned short port_ = testing::closed_loopback_port();
  ScopedEnv data_env_{"VESKS_DATA_DIR", data_.string()};
  ScopedEnv hub_env_{"VESKS_HF_HUB", hub_.path().string()};
  ScopedEnv tts_env_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(port_)};
  ScopedEnv asr_env_{"VESKS_ASR", "127.0.0.1:" + std::to_string(testing::closed_loopback_port())};
  std::shared_ptr<fakes::ManualClock> clock_ = std::make_shared<fakes::ManualClock>();
  runtime::Runtime rt_{2};
  std::unique_ptr<SidecarRegistry> registry_;
};

TEST_F(Declarations, ADamagedOneIsNamedAtEveryStartAndRefusesTheLaneUntilRepaired) {
  struct Case {
    std::string what;
    // Called with nothing at the path, as making a folder, a FIFO or a link needs.
    std::function<void(const fs::path&)> damage;
    std::string why;  // after "<file>: "
  };
  // The first four are regular files with bad content, and the rest must be turned away before the
  // content is parsed. Opening a FIFO to read can block until a writer comes, and /dev/zero never
  // ends. The oversized text is valid JSON, as leading spaces are allowed, so its size alone rules
  // it out: 65536 spaces plus kValid.
  const std::vector<Case> cases = {
      {"cut off", [](const fs::path& f) { write_text(f, R"({"engine":"stand-in","downloadsModels":false,)"); },
       "syntax error while parsing object key - unexpected end of input"},
      {"random bytes", [](const fs::path& f) { write_text(f, std::string("\x8f\x01\xfe\x7f{]\xc3", 7)); },
       "syntax error while parsing value"},
      {"a key missing", [](const fs::path& f) { write_text(f, R"({"engine":"stand-in","downloadsModels":false})"); },
       "missing field `usesGpu`"},
      {"a key of the wrong type",
       [](const fs::path& f) { write_text(f, R"({"engine":"stand-in","downloadsModels":"no","usesGpu":false})"); },
       "downloadsModels: invalid type"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "is a folder, not a file"},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "is a FIFO, not a regular file"},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "is a device, not a regular file"},
      {"too large", [](const fs::path& f) { write_text(f, std::string(64 * 1024, ' ') + std::string(kValid)); },
       "is larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(data_ / "daemon.json", nlohmann::json{{"tts", configured().to_json()}, {"asr", nullptr}}.dump());
    // Consent recorded in the case before would otherwise carry over into this one.
    fs::remove(consent_marker_path(data_, SidecarLane::tts));
    // remove_all and not remove, which would fail on a folder with content.
    fs::remove_all(file_);
    c.damage(file_);
    // Compared as a substring below, because some messages go on after this part, for instance
    // with the place in the text.
    const std::string fault = file_.string() + ": " + c.why;
    std::optional<FifoWatch> watch;
    // Made after the damage, since the FIFO has to exist before it can be watched.
    if (c.what == "a FIFO") watch.emplace(file_);

    // One line at every start while it stays damaged; daemon.json keeps what it said.
    const std::string in_file = testing::read_text(data_ / "daemon.json");
    // The second start shows that the notice is not a one-time matter and that the first one
    // stored nothing that hides it.
    for (int start = 0; start < 2; ++start) {
      const Printed p = boot();
      EXPECT_THAT(p.err, HasSubstr("dozez: the tts engine's declaration is damaged — " + fault));
      EXPECT_EQ(count(p.err, "declaration is damaged"), 1u) << p.err;
      EXPECT_THAT(p.err + p.out, Not(HasSubstr("declare themselves differently")));
    }
    EXPECT_EQ(testing::read_text(data_ / "daemon.json"), in_file);

    const nlohmann::json status = fakes::run_for(rt_, engines_status(*registry_))["tts"];
    ASSERT_TRUE(status["declarationError"].is_string()) << status.dump();
    EXPECT_THAT(status["declarationError"].get<std::string>(), HasSubstr(fault));
    // Null even without consent: while the declaration is damaged, no size is offered for
    // approval.
    EXPECT_EQ(status["needsDownloadMb"], nullptr);

    // Refused for the declaration, whatever was consented.
    for (const bool consent : {false, true}) {
      // The marker stays for the rest of this case, so the second pass runs with consent and must
      // be refused in the same words.
      if (consent) record_download_consent(data_, SidecarLane::tts);
      RunAnswer answer;
      const Printed p = capture([&] { answer = fakes::run_for(rt_, ensure_running(*registry_, SidecarLane::tts)); });
      ASSERT_EQ(answer.kind, RunAnswer::Kind::refused);
      EXPECT_THAT(answer.refusal, HasSubstr("the tts engine can't start: its declaration is damaged — " + fault));
      EXPECT_THAT(answer.refusal, Not(HasSubstr("model download")));
      // A start prints a line about the spawned sidecar to stdout, so empty output shows that no
      // process was launched.
      EXPECT_EQ(p.out, "");
    }
    if (watch) {
      EXPECT_FALSE(watch->waited()) << "a read waited on the FIFO";
    }
    // The watch is released before the FIFO it was made for is removed.
    watch.reset();

    // Repaired: the next start takes it, and the lane starts.
    fs::remove_all(file_);
    write_text(file_, kValid);
    // Consent is withdrawn again, so the start below rests on the repaired declaration, which says
    // that nothing is downloaded.
    fs::remove(consent_marker_path(data_, SidecarLane::tts));
    const Printed repaired = boot();
    EXPECT_THAT(repaired.err, Not(HasSubstr("declaration")));
    EXPECT_EQ(fakes::run_for(rt_, engines_status(*registry_))["tts"]["declarationError"], nullptr);
    RunAnswer answer;
    const Printed started =
        capture([&] { answer = fakes::run_for(rt_, ensure_running(*registry_, SidecarLane::tts)); });
    // The process has been spawned but does not answer yet, which is neither a refusal nor
    // readiness.
    EXPECT_EQ(answer, RunAnswer::not_ready_yet()) << answer.refusal;
    EXPECT_THAT(started.out, HasSubstr("dozez: spawned tts sidecar"));
  }
}

TEST_F(Declarations, NoneThereKeepsItsMeaning) {
  // An engine that says nothing of itself is one that fetches its models: the download is asked.
  write_text(data_ / "daemon.json", nlohmann::json{{"tts", configured().to_json()}, {"asr", nullptr}}.dump());
  // daemon.json still says that nothing is downloaded, but without the file that stored answer no
  // longer holds.
  fs::remove(file_);
  const Printed p = boot();
  EXPECT_THAT(p.err, Not(HasSubstr("declaration")));
  const nlohmann::json status = fakes::run_for(rt_, engines_status(*registry_))["tts"];
  EXPECT_EQ(status["declarationError"], nullptr);
  // In MB; the refusal below shows the same size in GB, 4825 / 1024 = 4.71, cut to ~4.7.
  EXPECT_EQ(status["needsDownloadMb"], 4825);
  const RunAnswer answer = fakes::run_for(rt_, ensure_running(*registry_, SidecarLane::tts));
  EXPECT_EQ(answer, RunAnswer::refused("the tts engine needs a ~4.7 GB model download first — approve it in "
                                       "Settings → Voice"));
}

TEST(ReadDeclaration, NamesTheKeyAndThePlace) {
  TempDir dir;
  const fs::path file = dir / "vesks-asr-sidecar.engine.json";
  const auto none = read_declaration(file);  // nothing there
  // Two layers: the outer one holds a value because nothing went wrong, the inner one is empty
  // because there is no declaration.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  write_text(file, R"({"engine":"e","usesGpu":false,
  "downloadsModels":1})");
  // The second line starts with two spaces, the quoted key fills columns 3 to 19 and the colon is
  // 20, which puts the `1` at 21.
  EXPECT_EQ(read_declaration(file).error(),
            file.string() + ": downloadsModels: invalid type: integer `1`, expected a boolean at line 2 column 21");
  // A link to nothing is there, and broken.
  fs::remove(file);
  fs::create_symlink(dir / "gone", file);
  EXPECT_THAT(read_declaration(file).error(), HasSubstr(file.string() + ": cannot be read"));
  // Exactly the limit is still a declaration.
  fs::remove(file);
  // Padding goes in front, so the closing brace is the very last byte allowed; reading one byte
  // less would break the JSON.
  write_text(file, std::string(kDeclarationLimit - kValid.size(), ' ') + std::string(kValid));
  const auto read = read_declaration(file);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->engine, "stand-in");
}

}  // namespace
}  // namespace dozez::sidecar::declaration_test
