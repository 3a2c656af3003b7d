// The engine search over fixture folder trees, the lane ports and the app directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/registry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// <root>/Apps/vesks/data: the app directory is <root>/Apps/vesks, the sibling <root>/Apps/Pellan Desk.
struct Tree {
  // Comes first because the paths below are built from it in declaration order.
  TempDir dir;
  fs::path apps = dir / "Apps";
  fs::path app = apps / "vesks";
  fs::path data = app / "data";
  fs::path sibling = apps / "Pellan Desk";
  Tree() { fs::create_directories(data); }

  // An empty file is enough: these tests look at where files lie and never run an engine.
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    write_text(p, "");
  }
  // Folder and program share the engine's name, so the tts program lies at
  // sidecars/tts/vesks-tts-sidecar/vesks-tts-sidecar, or one level deeper under "dist".
  void packaged(SidecarLane lane, bool dist) const {
    const std::string name = engine_name(lane);
    fs::path folder = app / "sidecars" / lane_dir_name(lane);
    if (dist) folder /= "dist";
    touch(folder / name / name);
  }
  // This file is what makes `python -m sidecar` work from the root folder.
  void source_tree(const fs::path& root) const { touch(root / "sidecar" / "__main__.py"); }
  void venv(const fs::path& root) const { touch(root / ".venv" / "bin" / "python"); }
  fs::path app_lane(SidecarLane lane) const { return app / "sidecars" / lane_dir_name(lane); }
  fs::path sibling_lane(SidecarLane lane) const { return sibling / "backend" / lane_dir_name(lane); }
  static std::string lane_dir_name(SidecarLane lane) { return lane == SidecarLane::tts ? "tts" : "asr"; }
  // The arguments expected for a packaged engine. The port is fixed, so a test comparing against
  // this must ask for 7070.
  std::vector<std::string> base(const std::string& program) const {
    return {program, "--port", "7070", "--host", "127.0.0.1", "--logs-dir", (data / "logs").string()};
  }
};

TEST(DiscoverLane, PackagedEngineWinsOverASourceTree) {
  Tree t;
  t.source_tree(t.app_lane(SidecarLane::tts));
  t.venv(t.app_lane(SidecarLane::tts));
  // From here on both ways to run the lane are complete, so the result shows preference and not
  // mere availability.
  t.packaged(SidecarLane::tts, /*dist=*/true);
  auto found = discover_lane(t.data, SidecarLane::tts, 7070, 42);
  ASSERT_TRUE(found);
  const fs::path folder = t.app_lane(SidecarLane::tts) / "dist" / "vesks-tts-sidecar";
  EXPECT_EQ(found->cmd, t.base((folder / "vesks-tts-sidecar").string()));
  // The engine runs from its own folder, not from the app's.
  EXPECT_EQ(found->cwd, folder.string());
  // The last argument of discover_lane is passed on unchanged as the idle time.
  EXPECT_EQ(found->idle_secs, 42u);

  t.packaged(SidecarLane::tts, /*dist=*/false);  // the plain layout comes before "dist"
  // Both packaged layouts now exist side by side, along with the source tree.
  found = discover_lane(t.data, SidecarLane::tts, 7070, 42);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->cwd, (t.app_lane(SidecarLane::tts) / "vesks-tts-sidecar").string());
}

TEST(DiscoverLane, APackagedEnginesDeclarationGoesIntoItsConfiguration) {
  struct Case {
    std::string what;
    std::optional<std::string> declaration;  // none: no file
    std::optional<std::string> engine;
    std::optional<bool> downloads_models;
    std::optional<bool> uses_gpu;
  };
  // A declaration counts as a whole or not at all: with one key missing or mistyped, even the
  // valid engine name is dropped. Unknown keys and another key order do no harm.
  const std::vector<Case> cases = {
      {"declared", R"({"engine":"espeak-ng","downloadsModels":false,"usesGpu":false})", "espeak-ng", false, false},
      {"a GPU engine that fetches", R"({"usesGpu":true,"engine":"VoxCPM2","downloadsModels":true,"x":1})", "VoxCPM2",
       true, true},
      {"no file", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a key missing", R"({"engine":"espeak-ng","downloadsModels":false})", std::nullopt, std::nullopt, std::nullopt},
      {"a wrong type", R"({"engine":"e","downloadsModels":"no","usesGpu":false})", std::nullopt, std::nullopt,
       std::nullopt},
      {"not JSON", "downloadsModels=false", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Tree t;
    t.packaged(SidecarLane::tts, /*dist=*/false);
    const fs::path folder = t.app_lane(SidecarLane::tts) / "vesks-tts-sidecar";
    if (c.declaration) write_text(folder / "vesks-tts-sidecar.engine.json", *c.declaration);
    // The other lane's declaration is not this engine's.
    write_text(folder / "vesks-asr-sidecar.engine.json", R"({"engine":"x","downloadsModels":false,"usesGpu":false})");
    auto found = discover_lane(t.data, SidecarLane::tts, 7070, 180);
    // A bad declaration does not hide the engine: the lane is still found, just with nothing
    // declared.
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->engine, c.engine) << c.what;
    EXPECT_EQ(found->downloads_models, c.downloads_models) << c.what;
    EXPECT_EQ(found->uses_gpu, c.uses_gpu) << c.what;
    // Undeclared means yes here and in the next check, so the last four cases expect true.
    EXPECT_EQ(found->fetches_models(), c.downloads_models.value_or(true)) << c.what;
    EXPECT_EQ(found->holds_gpu_memory(), c.uses_gpu.value_or(true)) << c.what;
  }
}

TEST(DiscoverLane, SourceTreeUsesTheSiblingsInterpreterWithoutVoicesDir) {
  Tree t;
  t.source_tree(t.app_lane(SidecarLane::asr));
  // The app has the source but no interpreter, and the sibling has an interpreter but no source,
  // so the command must combine them.
  t.venv(t.sibling_lane(SidecarLane::asr));
  auto found = discover_lane(t.data, SidecarLane::asr, 7071, 180);
  ASSERT_TRUE(found);
  const std::vector<std::string> want{(t.sibling_lane(SidecarLane::asr) / ".venv/bin/python").string(),
                                      "-m", "sidecar", "--port", "7071", "--host", "127.0.0.1", "--logs-dir",
                                      (t.data / "logs").string()};
  EXPECT_EQ(found->cmd, want);
  // `-m sidecar` looks the module up from the working folder, so this has to be the tree with the
  // source and not the one with the interpreter.
  EXPECT_EQ(found->cwd, t.app_lane(SidecarLane::asr).string());
}

TEST(DiscoverLane, SiblingOnlyTreeAddsVoicesDir) {
  for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
    Tree t;
    t.source_tree(t.sibling_lane(lane));
    t.venv(t.sibling_lane(lane));
    auto found = discover_lane(t.data, lane, 7070, 180);
    ASSERT_TRUE(found);
    // The source command has 9 parts, from the interpreter to the logs folder, and the voices
    // option adds 2. Checked first, as the lines below index up to 10.
    ASSERT_EQ(found->cmd.size(), 11u);
    EXPECT_EQ(found->cmd[0], (t.sibling_lane(lane) / ".venv/bin/python").string());
    EXPECT_EQ(found->cmd[9], "--voices-dir");
    // This folder is not created in the fixture, so the path is passed on without being required
    // to exist.
    EXPECT_EQ(found->cmd[10], (t.sibling / "app" / "voices").string());
    EXPECT_EQ(found->cwd, t.sibling_lane(lane).string());
  }
}

TEST(DiscoverLane, NothingWithoutAnInterpreterOrATree) {
  Tree t;
  EXPECT_FALSE(discover_lane(t.data, SidecarLane::tts, 7070, 180));
  // Each step adds one piece to the same tree, and the lane stays incomplete to the end: first
  // nothing, then source without an interpreter, then an interpreter under the wrong lane.
  t.source_tree(t.app_lane(SidecarLane::tts));
  EXPECT_FALSE(discover_lane(t.data, SidecarLane::tts, 7070, 180));
  t.venv(t.app_lane(SidecarLane::asr));  // the other lane's interpreter does not count
  EXPECT_FALSE(discover_lane(t.data, SidecarLane::tts, 7070, 180));
}

TEST(AppDirectory, LexicalParentAndSibling) {
  struct Case {
    fs::path data;
    std::optional<fs::path> app;
    std::optional<fs::path> sibling;
  };
  // Worked on the path text alone, as these folders need not exist. "data" gives an empty app
  // path, meaning the working folder, which has no parent to hold a sibling. The trailing slash in
  // "data/" must not count as another level. "/data" has the root as its app, and above the root
  // there is nothing, so no sibling either.
  const Case cases[] = {
      {"data", fs::path(), std::nullopt},
      {"data/", fs::path(), std::nullopt},
      {"a/data", fs::path("a"), fs::path("Pellan Desk")},
      {"/opt/vesks/data", fs::path("/opt/vesks"), fs::path("/opt/Pellan Desk")},
      {"/data", fs::path("/"), std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_dir(c.data), c.app) << c.data;
    EXPECT_EQ(sibling_dir(c.data), c.sibling) << c.data;
  }
}

TEST(DiscoverLane, DefaultDataFolderSearchesTheWorkingFolder) {
  Tree t;
  // The working folder is shared by the whole process and has to be put back.
  const fs::path before = fs::current_path();
  fs::current_path(t.app);
  t.packaged(SidecarLane::tts, /*dist=*/false);
  auto found = discover_lane("data", SidecarLane::tts, 7070, 180);
  // Restored before the first assertion: a failed ASSERT returns at once and would leave the
  // process in a folder that is about to be deleted.
  fs::current_path(before);
  ASSERT_TRUE(found);
  // The app path for "data" is empty, so the command stays relative to the working folder.
  EXPECT_EQ(found->cmd[0], "sidecars/tts/vesks-tts-sidecar/vesks-tts-sidecar");
  EXPECT_EQ(found->cmd.back(), "data/logs");
}

TEST(LaneConfig, FileWinsWhenItNamesTheLane) {
  TempDir data;
  // Built with no lanes configured; the configuration in memory is handed to lane_config as an
  // argument.
  SidecarRegistry registry(data.path(), {}, runtime::steady_clock());
  const settings::LaneCfg current{{"memory"}, "", 600};
  const settings::LaneCfg in_file{{"from-file", "--x"}, "/w", 30};
  struct Case {
    std::optional<std::string> file;
    std::optional<settings::LaneCfg> want;
  };
  // Memory gives way in one case, a file with a well-formed asr lane. A null lane does not switch
  // the lane off here, and a file that names the other lane alone changes nothing.
  const Case cases[] = {
      {std::nullopt, current},
      {R"({"asr":{"cmd":["from-file","--x"],"cwd":"/w","idleSecs":30}})", in_file},
      {R"({"asr":null,"tts":{"cmd":[],"cwd":"","idleSecs":1}})", current},
      {R"({"asr":{"cmd":["from-file"],"cwd":"/w"}})", current},  // malformed: memory stays in force
      {"not json", current},
  };
  for (const auto& c : cases) {
    // Clears the file of the case before; removing one that is not there is no error.
    std::filesystem::remove(data / "daemon.json");
    if (c.file) write_text(data / "daemon.json", *c.file);
    EXPECT_EQ(lane_config(registry, SidecarLane::asr, current), c.want) << c.file.value_or("(no file)");
  }
  // The unparsable text of the last case is still on disk, so with nothing in memory either the
  // answer is none.
  EXPECT_EQ(lane_config(registry, SidecarLane::tts, std::nullopt), std::nullopt);
}

TEST(LanePort, EndpointTailOrDefault) {
  struct Case {
    const char* endpoint;
    std::uint16_t port;
  };
  // The port is what follows the last colon, as "[::1]:8080" shows. A leading plus is accepted,
  // but a sign without digits, a minus, trailing letters or a number above 65535 give the default:
  // 70000 becomes 7071 and not a wrapped 4464.
  const Case cases[] = {
      {"localhost", 7071}, {"127.0.0.1:+7072", 7072}, {"[::1]:8080", 8080}, {"h:70000", 7071},
      {"h:", 7071},        {"h:65535", 65535},        {"h:+", 7071},        {"h:-1", 7071},
      {"h:80a", 7071},     {"", 7071},
  };
  for (const auto& c : cases) {
    ScopedEnv asr("VESKS_ASR", c.endpoint);
    EXPECT_EQ(lane_port(SidecarLane::asr), c.port) << c.endpoint;
  }
  // Unset rather than empty; the tts lane has a default of its own.
  ScopedEnv voice("VESKS_VOICE", std::nullopt);
  EXPECT_EQ(lane_port(SidecarLane::tts), 7070);
}

}  // namespace
}  // namespace dozez::sidecar
