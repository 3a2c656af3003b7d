// The model sizes, the recognition model setting and the model cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sidecar/models.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Points the settings at a temporary folder and clears the variables that can name a model cache,
// so neither the machine's models nor its settings reach the tests. A test sets a variable again
// where it wants a cache.
struct ModelsFixture : ::testing::Test {
  TempDir data;
  TempDir cache;
  ScopedEnv data_dir{"VESKS_DATA_DIR", data.path().string()};
  ScopedEnv hub{"VESKS_HF_HUB", std::nullopt};
  ScopedEnv hf_home{"HF_HOME", std::nullopt};
  ScopedEnv home{"HOME", std::nullopt};

  // An empty snapshots folder is enough: the model counts as downloaded without any file in it.
  void snapshots(std::string_view folder) { fs::create_directories(cache / folder / "snapshots"); }
};

// Without a place to look nothing can be found, so the full sizes count. The tts lane needs two
// models, 4750 and 75 MB, together 4825.
TEST_F(ModelsFixture, NoCacheRootCountsEveryModel) {
  EXPECT_EQ(model_cache_root(), std::nullopt);
  EXPECT_EQ(missing_model_mb(SidecarLane::tts), 4825u);
  EXPECT_EQ(missing_model_mb(SidecarLane::asr), 1550u);
}

// Each variable is added while the earlier ones stay set, so each step shows that the new one
// wins: VESKS_HF_HUB before HF_HOME before HOME. The first is taken as it stands; the others get
// their subfolders appended.
TEST_F(ModelsFixture, CacheRootRules) {
  ScopedEnv profile("HOME", "/home/o");
  EXPECT_EQ(model_cache_root(), fs::path("/home/o/.cache/huggingface/hub"));
  ScopedEnv hf("HF_HOME", "/hf");
  EXPECT_EQ(model_cache_root(), fs::path("/hf/hub"));
  ScopedEnv direct("VESKS_HF_HUB", "/models");
  EXPECT_EQ(model_cache_root(), fs::path("/models"));
}

TEST_F(ModelsFixture, SnapshotsOnDiskAreNotMissing) {
  ScopedEnv root("VESKS_HF_HUB", cache.path().string());
  // A cache that exists but is empty counts the same as no cache at all.
  EXPECT_EQ(missing_model_mb(SidecarLane::tts), 4825u);
  snapshots("models--openbmb--VoxCPM2");
  // 4825 less the 4750 of the model now present leaves 75 for the small one.
  EXPECT_EQ(missing_model_mb(SidecarLane::tts), 75u);
  fs::create_directories(cache / "models--Systran--faster-whisper-tiny");  // no snapshots yet
  EXPECT_EQ(missing_model_mb(SidecarLane::tts), 75u);
  // The check asks whether the name exists and not whether it is a folder.
  write_text(cache / "models--Systran--faster-whisper-tiny" / "snapshots", "");  // a file counts too
  EXPECT_EQ(missing_model_mb(SidecarLane::tts), 0u);
}

// downloads_models has three states: unset and true both count as fetching, and false alone rules
// a download out. Without a configuration there is no engine to download for, so the need is 0.
TEST_F(ModelsFixture, OnlyAnEngineThatFetchesModelsNeedsADownload) {
  settings::LaneCfg by_hand{{"python", "-m", "sidecar"}, "", 600};
  settings::LaneCfg brings_its_own = by_hand;
  brings_its_own.downloads_models = false;
  settings::LaneCfg declared_fetching = by_hand;
  declared_fetching.downloads_models = true;
  struct Case {
    const char* what;
    std::optional<settings::LaneCfg> cfg;
    std::uint64_t tts_mb;
    std::uint64_t asr_mb;
  };
  const Case cases[] = {
      {"set by hand", by_hand, 4825, 1550},
      {"declared fetching", declared_fetching, 4825, 1550},
      {"brings its own", brings_its_own, 0, 0},
      {"no engine", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_needed_mb(SidecarLane::tts, c.cfg), c.tts_mb) << c.what;
    EXPECT_EQ(download_needed_mb(SidecarLane::asr, c.cfg), c.asr_mb) << c.what;
  }
  // Even an engine that fetches needs nothing once its model is in the cache.
  ScopedEnv root("VESKS_HF_HUB", cache.path().string());
  snapshots("models--mobiuslabsgmbh--faster-whisper-large-v3-turbo");
  EXPECT_EQ(download_needed_mb(SidecarLane::asr, by_hand), 0u);
}

TEST_F(ModelsFixture, AsrSizeSelectsItsModel) {
  struct Case {
    const char* size;
    std::string_view folder;
    std::uint64_t mb;
  };
  const Case cases[] = {
      {"small", "models--Systran--faster-whisper-small", 484},
      {"medium", "models--Systran--faster-whisper-medium", 1530},
      {"large-v3-turbo", "models--mobiuslabsgmbh--faster-whisper-large-v3-turbo", 1550},
  };
  for (const auto& c : cases) {
    // The choice is written to daemon.json, and the three checks below read it back from there.
    ASSERT_TRUE(set_asr_model(c.size));
    EXPECT_EQ(asr_model_size(), c.size);
    EXPECT_EQ(lane_models(SidecarLane::asr), (std::vector<LaneModel>{{c.folder, c.mb}}));
    // The fixture leaves no cache root, so the whole size of the chosen model is missing.
    EXPECT_EQ(missing_model_mb(SidecarLane::asr), c.mb);
  }
}

TEST_F(ModelsFixture, InvalidSizesReadAsTheDefault) {
  // In turn: wrong case, wrong type, not an object, not JSON, and no such key. A damaged file must
  // not stop the lane, so all of them read as the default.
  for (const char* text : {R"({"asrModelSize":"Small"})", R"({"asrModelSize":5})", "[1]", "not json", "{}"}) {
    write_text(daemon_json_path(), text);
    EXPECT_EQ(asr_model_size(), "large-v3-turbo") << text;
  }
  fs::remove(daemon_json_path());
  EXPECT_EQ(asr_model_size(), "large-v3-turbo");
}

TEST_F(ModelsFixture, SetAsrModelKeepsOtherKeysAndRefusesUnknownSizes) {
  const std::string text = R"({"mining":{"on":true},"asrModelSize":"small"})";
  write_text(daemon_json_path(), text);
  EXPECT_EQ(set_asr_model("Small"), std::unexpected(std::string("unknown ASR model Small")));
  // The text is unchanged to the byte, so an unknown size is refused before anything is written.
  EXPECT_EQ(read_text(daemon_json_path()), text);

  ASSERT_TRUE(set_asr_model("medium"));
  // The file is written anew with sorted keys and an indent of two, so its layout changes, but the
  // foreign key "mining" keeps its value.
  EXPECT_EQ(read_text(daemon_json_path()),
            "{\n  \"asrModelSize\": \"medium\",\n  \"mining\": {\n    \"on\": true\n  }\n}");

  write_text(daemon_json_path(), "[1]");
  // A file that holds something else is refused and not replaced by a new object. Reading is more
  // lenient: the same text gives the default size above.
  EXPECT_EQ(set_asr_model("small"), std::unexpected(std::string("daemon.json is not an object")));
  EXPECT_EQ(daemon_json_path(), data.path() / "daemon.json");
}

}  // namespace
}  // namespace dozez::sidecar
