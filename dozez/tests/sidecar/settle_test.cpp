// Boot-time settling of daemon.json's lanes, over temporary data folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/fatal.hpp"
#include "settings/daemon_json.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/registry.hpp"
#include "support/temp_dir.hpp"

namespace dozez::sidecar::settle_test {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// <root>/app/data, so that <root>/app is the app directory.
struct AppTree {
  // Declared first because app and data are built from it, and removed last.
  TempDir dir;
  fs::path app = dir / "app";
  fs::path data = app / "data";
  // Makes only the data folder; daemon.json is absent until a test or settle_lanes writes it.
  AppTree() { fs::create_directories(data); }
  fs::path daemon_json() const { return data / "daemon.json"; }
  // A packaged engine of the lane.
  void package(std::string_view lane) const {
    // For "tts" this gives sidecars/tts/vesks-tts-sidecar/vesks-tts-sidecar: folder and program
    // share one name.
    const std::string name = "vesks-" + std::string(lane) + "-sidecar";
    fs::create_directories(app / "sidecars" / lane / name);
    // A stub is enough, as these tests look at the command found and start no engine.
    write_text(app / "sidecars" / lane / name / name, "#!/bin/sh\n");
  }
};

// The streams are kept apart because the tests also check which one a message goes to.
struct Printed {
  std::string out;
  std::string err;
};

// GoogleTest allows one capture per stream at a time, so calls must not be nested. Results leave
// run through what its lambda captures by reference.
Printed capture(const std::function<void()>& run) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run();
  Printed p;
  p.out = ::testing::internal::GetCapturedStdout();
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

// A complete lane entry. Its 90 idle seconds differ from the 180 a discovered asr lane gets, so a
// lane kept from the file can be told from a searched one.
const std::string kLane = R"({"cmd":["engine","--port","7071"],"cwd":"","idleSecs":90})";

TEST(SettleLanes, NoFileNoEngineWritesBothLanesNull) {
  AppTree tree;
  settings::DaemonConfig settled;
  const Printed p = capture([&] { settled = settle_lanes(tree.data); });
  EXPECT_FALSE(settled.tts);
  EXPECT_FALSE(settled.asr);
  EXPECT_EQ(p.out, "dozez: wrote " + tree.daemon_json().string() +
                       " (tts: not found — unmanaged, asr: not found — unmanaged)\n");
  // Both keys are written even when nothing is found, indented by two and without a final newline.
  EXPECT_EQ(read_text(tree.daemon_json()), "{\n  \"asr\": null,\n  \"tts\": null\n}");
  // settle_lanes made this folder, since AppTree creates only data.
  EXPECT_TRUE(fs::is_directory(tree.data / "logs"));
}

TEST(SettleLanes, NoFileWithPackagedEngineWritesItsCommand) {
  AppTree tree;
  tree.package("asr");
  settings::DaemonConfig settled;
  const Printed p = capture([&] { settled = settle_lanes(tree.data); });
  ASSERT_TRUE(settled.asr);
  // The idle time settle_lanes gives an asr lane it finds itself.
  EXPECT_EQ(settled.asr->idle_secs, 180u);
  // The port is the third element of the command; at() throws if the command is shorter, which
  // fails the test.
  EXPECT_EQ(settled.asr->cmd.at(2), "7071");
  EXPECT_NE(p.out.find("(tts: not found — unmanaged, asr: managed)"), std::string::npos);
  auto written = settings::DaemonConfig::deserialize(read_text(tree.daemon_json()));
  ASSERT_TRUE(written);
  // Reading the file back gives the same settings, so the next start sees what this one used.
  EXPECT_EQ(*written, settled);
}

TEST(SettleLanes, MalformedFileIsLeftAndBothLanesUnmanaged) {
  AppTree tree;
  tree.package("tts");
  // Only the tts entry is faulty, lacking cwd. The asr entry is valid and a tts engine is
  // packaged, yet neither lane is used: one bad entry rules out the whole file.
  const std::string text = R"({"tts":{"cmd":["x"],"idleSecs":5},"asr":)" + kLane + R"(,"mining":{"on":true}})";
  write_text(tree.daemon_json(), text);
  settings::DaemonConfig settled;
  const Printed p = capture([&] { settled = settle_lanes(tree.data); });
  EXPECT_FALSE(settled.tts);
  EXPECT_FALSE(settled.asr);
  EXPECT_EQ(read_text(tree.daemon_json()), text);
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(p.err.starts_with("dozez: daemon.json is malformed (")) << p.err;
  // The parser's detail is checked only for the missing key's name; the fixed text around it is
  // checked exactly.
  EXPECT_NE(p.err.find("cwd"), std::string::npos) << p.err;
  EXPECT_TRUE(p.err.ends_with(") — sidecars unmanaged until fixed\n")) << p.err;
}

TEST(SettleLanes, NullLaneIsHealedAndOtherKeysKept) {
  AppTree tree;
  tree.package("tts");
  // Keys stand out of order and two of them are not lanes, so the checks below can tell sorting
  // from copying and see that foreign keys survive.
  write_text(tree.daemon_json(), R"({"zeta":1,"tts":null,"mining":{"on":true},"asr":)" + kLane + "}");
  settings::DaemonConfig settled;
  const Printed p = capture([&] { settled = settle_lanes(tree.data); });
  ASSERT_TRUE(settled.tts);
  ASSERT_TRUE(settled.asr);
  EXPECT_EQ(settled.asr->cmd.at(0), "engine");  // the file's own, not searched
  EXPECT_EQ(p.out, "dozez: engines discovered on boot — lanes healed into daemon.json\n");

  const std::string written = read_text(tree.daemon_json());
  const auto root = nlohmann::json::parse(written);
  EXPECT_EQ(root["mining"], nlohmann::json::parse(R"({"on":true})"));
  EXPECT_EQ(root["zeta"], 1);
  EXPECT_EQ(root["asr"]["idleSecs"], 90);
  // The healed lane's command starts with the full path of the packaged program.
  EXPECT_EQ(root["tts"]["cmd"][0], (tree.app / "sidecars/tts/vesks-tts-sidecar/vesks-tts-sidecar").string());
  // Pretty, keys in byte order.
  EXPECT_EQ(written, root.dump(2));
  // The quotes belong to the search, so the "tts" within the engine's path is not taken for the
  // key.
  EXPECT_LT(written.find("\"asr\""), written.find("\"mining\""));
  EXPECT_LT(written.find("\"mining\""), written.find("\"tts\""));
}

TEST(SettleLanes, NothingFoundLeavesTheFileUntouched) {
  AppTree tree;
  // The asr key is missing altogether and stays so: with nothing to heal, no null is added and the
  // compact text is not reformatted.
  const std::string text = R"({"tts":null,"mirrorDir":"/m"})";
  write_text(tree.daemon_json(), text);
  settings::DaemonConfig settled;
  const Printed p = capture([&] { settled = settle_lanes(tree.data); });
  EXPECT_FALSE(settled.tts);
  EXPECT_EQ(read_text(tree.daemon_json()), text);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
}

TEST(SettleLanes, UnreadableFileIsKeptAndFoundLanesStayInMemory) {
  AppTree tree;
  tree.package("tts");
  // Creating a folder inside turns daemon.json itself into a folder that is not empty, so it can
  // be neither read as a file nor simply replaced.
  fs::create_directories(tree.daemon_json() / "inside");
  settings::DaemonConfig settled;
  const Printed p = capture([&] { settled = settle_lanes(tree.data); });
  // The engine found is still used for this run, though nothing was saved.
  EXPECT_TRUE(settled.tts);
  EXPECT_TRUE(fs::is_directory(tree.daemon_json() / "inside"));
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err,
            "dozez: daemon.json is a folder, not a file — leaving it as it is; engines found now stay in memory\n");
}

TEST(SettleLanes, FailedHealingWriteIsReportedNotAnnounced) {
  // Root is not held back by permission bits, so the write would succeed and there would be no
  // failure to test.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  AppTree tree;
  tree.package("tts");
  write_text(tree.daemon_json(), R"({"tts":null})");
  // Without write permission nothing can be created or renamed in the folder, while daemon.json
  // can still be read.
  fs::permissions(tree.data, fs::perms::owner_read | fs::perms::owner_exec);
  settings::DaemonConfig settled;
  const Printed p = capture([&] { settled = settle_lanes(tree.data); });
  // Restored before any check, so that the temporary folder can be deleted afterwards.
  fs::permissions(tree.data, fs::perms::owner_all);
  EXPECT_TRUE(settled.tts);
  // The healing message must not appear when the file was not changed.
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(p.err.starts_with("dozez: could not write daemon.json: ")) << p.err;
  EXPECT_EQ(read_text(tree.daemon_json()), R"({"tts":null})");
}

TEST(SettleLanes, AConfiguredLaneTakesWhatItsEngineDeclaresAtEachStart) {
  AppTree tree;
  tree.package("tts");
  // The declaration lies beside the program and carries its name plus .engine.json.
  const fs::path declaration = tree.app / "sidecars/tts/vesks-tts-sidecar/vesks-tts-sidecar.engine.json";
  write_text(declaration, R"({"engine":"espeak-ng","downloadsModels":false,"usesGpu":false})");
  // This first pass fills the lane, so every later pass meets a configured lane and not a null
  // one.
  capture([&] { settle_lanes(tree.data); });
  auto root = nlohmann::json::parse(read_text(tree.daemon_json()));
  ASSERT_EQ(root["tts"]["engine"], "espeak-ng");
  // A foreign key, to see that each rewrite keeps it.
  root["zeta"] = 1;
  write_text(tree.daemon_json(), root.dump(2));

  const std::string changed = "dozez: engines declare themselves differently now — lanes updated in daemon.json\n";
  // An empty optional is itself an expectation: the settings must then hold no value for that
  // field.
  struct Case {
    std::string what;
    std::optional<std::string> declaration;  // none: removed
    std::optional<std::string> engine;
    std::optional<bool> downloads_models;
    std::optional<bool> uses_gpu;
    std::string said;
  };
  // The rows depend on their order, since each starts from the file the previous one left. "still
  // gone" is silent only because the row before has already dropped the declared values.
  const Case cases[] = {
      {"unchanged", R"({"engine":"espeak-ng","downloadsModels":false,"usesGpu":false})", "espeak-ng", false, false,
       ""},
      {"replaced by one that fetches its model and holds GPU memory",
       R"({"engine":"VoxCPM2","downloadsModels":true,"usesGpu":true})", "VoxCPM2", true, true, changed},
      {"replaced by one that brings its model and holds GPU memory",
       R"({"engine":"VoxCPM2-int8","downloadsModels":false,"usesGpu":true})", "VoxCPM2-int8", false, true, changed},
      {"declaration gone", std::nullopt, std::nullopt, std::nullopt, std::nullopt, changed},
      {"still gone", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.declaration) {
      write_text(declaration, *c.declaration);
    } else {
      fs::remove(declaration);
    }
    // Taken after the declaration changed but before settling, so any difference is the work of
    // settle_lanes.
    const std::string before = read_text(tree.daemon_json());
    settings::DaemonConfig settled;
    const Printed p = capture([&] { settled = settle_lanes(tree.data); });
    EXPECT_EQ(p.out + p.err, c.said);
    ASSERT_TRUE(settled.tts);
    EXPECT_EQ(settled.tts->engine, c.engine);
    EXPECT_EQ(settled.tts->downloads_models, c.downloads_models);
    EXPECT_EQ(settled.tts->uses_gpu, c.uses_gpu);
    // Nothing declared: an engine that fetches its models and holds GPU memory.
    EXPECT_EQ(settled.tts->fetches_models(), c.downloads_models.value_or(true));
    EXPECT_EQ(settled.tts->holds_gpu_memory(), c.uses_gpu.value_or(true));
    const std::string after = read_text(tree.daemon_json());
    // Memory and file must agree after each pass, whether or not it wrote.
    EXPECT_EQ(settings::DaemonConfig::deserialize(after)->tts, settled.tts);
    EXPECT_EQ(nlohmann::json::parse(after)["zeta"], 1);
    if (c.said.empty()) {
      EXPECT_EQ(after, before) << "rewritten without a change";
    }
  }
}

// The only test here that builds the process-wide registry.
TEST(SidecarRegistry, FatalBeforeInitAndBuiltOnce) {
  // Holds only while nothing in the process has called init, so another test that does so earlier
  // would break it.
  EXPECT_THROW(registry(), runtime::FatalError);
  AppTree first;
  AppTree second;
  first.package("asr");
  capture([&] { init(first.data); });
  // Kept to compare addresses after the second init.
  SidecarRegistry& r = registry();
  EXPECT_EQ(r.data_dir(), first.data);
  EXPECT_EQ(r.state(SidecarLane::tts).log_path, first.data / "logs" / "tts-sidecar.log");
  EXPECT_EQ(r.state(SidecarLane::asr).log_path, first.data / "logs" / "asr-sidecar.log");
  EXPECT_FALSE(r.state(SidecarLane::tts).cfg);
  EXPECT_TRUE(r.state(SidecarLane::asr).cfg);
  // Having a configuration does not make the state managed; init has settled the lanes, but
  // nothing has been started.
  EXPECT_FALSE(r.state(SidecarLane::asr).managed);

  // The second init does nothing at all: same object, same folder, no daemon.json in the new one
  // and no output.
  const Printed p = capture([&] { init(second.data); });
  EXPECT_EQ(&registry(), &r);
  EXPECT_EQ(registry().data_dir(), first.data);
  EXPECT_FALSE(fs::exists(second.daemon_json()));
  EXPECT_EQ(p.out + p.err, "");

  EXPECT_FALSE(has_download_consent(r, SidecarLane::tts));
  // Consent belongs to one lane: recording it for tts leaves asr without, and it is kept as a file
  // named after the lane in the data folder.
  record_download_consent(r, SidecarLane::tts);
  EXPECT_TRUE(has_download_consent(r, SidecarLane::tts));
  EXPECT_FALSE(has_download_consent(r, SidecarLane::asr));
  EXPECT_EQ(read_text(first.data / "voice-download-consent-tts"), "1");
}

}  // namespace
}  // namespace dozez::sidecar::settle_test
