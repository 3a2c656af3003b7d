#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/absolute_path.hpp"
#include "store/avatar.hpp"
#include "store/voices.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace dozez {

using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;
using store::VoiceEntry;

namespace {

class VoicesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(vesk); }

  fs::path manifest() const { return vesk / "voices" / "manifest.json"; }
  void write_manifest(std::string_view text) {
    fs::create_directories(vesk / "voices");
    write_text(manifest(), text);
  }
  std::string canonical(const fs::path& p) const { return fs::canonical(p).string(); }

  TempDir dir;
  fs::path vesk = dir / "vesks" / "v1";
};

}  // namespace

TEST_F(VoicesTest, AddStoresClipsAndWritesTheCompactManifest) {
  auto first = store::add_voice(vesk, "  Morning  ", "RIFF-one", true);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id, "1");
  EXPECT_EQ(first->path, canonical(vesk / "voices" / "1.wav"));
  EXPECT_EQ(read_text(vesk / "voices" / "1.wav"), "RIFF-one");

  auto second = store::add_voice(vesk, std::nullopt, "RIFF-two", false);
  ASSERT_TRUE(second);
  auto third = store::add_voice(vesk, " \t ", "RIFF-three", false);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, "3");

  EXPECT_EQ(read_text(manifest()),
            R"([{"id":"1","name":"Morning","genesis":true},)"
            R"({"id":"2","name":"Voice 2","genesis":false},)"
            R"({"id":"3","name":"Voice 3","genesis":false}])");
  EXPECT_EQ(store::voice_path(vesk, "2"), second->path);
  EXPECT_EQ(store::voice_path(vesk, "4"), std::nullopt);
}

TEST_F(VoicesTest, ALibraryHoldsOneGenesisVoiceAtMost) {
  ASSERT_TRUE(store::add_voice(vesk, "owner's", "clip", false));
  ASSERT_TRUE(store::add_voice(vesk, "grown", "clip", true));
  ASSERT_TRUE(store::add_voice(vesk, "grown again", "clip", true));
  EXPECT_EQ(read_text(manifest()),
            R"([{"id":"1","name":"owner's","genesis":false},{"id":"2","name":"grown","genesis":true},)"
            R"({"id":"3","name":"grown again","genesis":false}])");
  EXPECT_TRUE(store::forget_voice(vesk, "1"));
  EXPECT_TRUE(store::forget_voice(vesk, "3"));
  EXPECT_FALSE(store::forget_voice(vesk, "2"));
}

TEST_F(VoicesTest, AddCreatesTheVoicesFolderAndReportsWhatItCannotWrite) {
  write_text(dir / "file", "x");
  auto failed = store::add_voice(dir / "file" / "v", "n", "clip", false);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message.empty());
}

TEST_F(VoicesTest, NextIdIsOneMoreThanTheLargestNumericId) {
  struct Case {
    const char* manifest;
    const char* next;
  };
  const Case cases[] = {
      {R"([{"id":"1","name":"a"},{"id":"2","name":"b"},{"id":"7","name":"c"},{"id":"x","name":"d"}])",
       "8"},
      {R"([{"id":"x","name":"a"}])", "1"},
      {R"([{"id":"+5","name":"a"}])", "6"},
      {R"([{"id":"-5","name":"a"},{"id":"18446744073709551616","name":"b"}])", "1"},
      {R"([{"id":"009","name":"a"}])", "10"},
      {"[]", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    write_manifest(c.manifest);
    auto added = store::add_voice(vesk, "new", "clip", false);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->id, c.next);
    fs::remove_all(vesk / "voices");
  }
}

TEST_F(VoicesTest, TheLastPossibleIdLeavesNoRoomAndWritesNothing) {
  const std::string text = R"([{"id":"18446744073709551615","name":"a"}])";
  write_manifest(text);
  EXPECT_FALSE(store::add_voice(vesk, "new", "clip", false));
  EXPECT_EQ(read_text(manifest()), text);
}

TEST_F(VoicesTest, ManifestReadFormAndGenesisRule) {
  // Keys in any order, unknown keys ignored, no genesis flag anywhere: id "1" is the genesis.
  write_manifest(R"([{"name":"B","id":"2","extra":1},{"id":"1","name":"A"}])");
  const std::vector<VoiceEntry> expected{{"2", "B", false}, {"1", "A", true}};
  EXPECT_EQ(store::list_voices(vesk), expected);

  // A flag anywhere switches the rule off, also a false one: this daemon always writes the key.
  write_manifest(R"([{"id":"1","name":"A"},{"id":"2","name":"B","genesis":true}])");
  EXPECT_FALSE(store::list_voices(vesk)[0].genesis);
  write_manifest(R"([{"id":"1","name":"A","genesis":false},{"id":"2","name":"B"}])");
  EXPECT_FALSE(store::list_voices(vesk)[0].genesis);

  for (const char* bad : {R"([{"id":"1"}])", R"([{"id":1,"name":"A"}])", R"({"id":"1"})",
                          "not json", R"([{"id":"1","name":"A"}] x)"}) {
    SCOPED_TRACE(bad);
    write_manifest(bad);
    EXPECT_TRUE(store::list_voices(vesk).empty());
  }
}

TEST_F(VoicesTest, TheImpliedGenesisVoiceCannotBeForgottenAndReachesTheFileAtTheNextWrite) {
  write_manifest(R"([{"id":"1","name":"First"}])");
  write_text(vesk / "voices" / "1.wav", "clip");
  auto refused = store::forget_voice(vesk, "1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the genesis voice is part of the soul — it cannot be forgotten");
  EXPECT_TRUE(fs::exists(vesk / "voices" / "1.wav"));

  ASSERT_TRUE(store::add_voice(vesk, "Second", "clip2", false));
  EXPECT_EQ(read_text(manifest()),
            R"([{"id":"1","name":"First","genesis":true},{"id":"2","name":"Second","genesis":false}])");
}

TEST_F(VoicesTest, RenameKeepsTheNameAsGivenAndRefusesUnknownIds) {
  ASSERT_TRUE(store::add_voice(vesk, "a", "clip", false));
  ASSERT_TRUE(store::rename_voice(vesk, "1", "  spaced  "));
  EXPECT_EQ(store::list_voices(vesk)[0].name, "  spaced  ");

  const std::string before = read_text(manifest());
  auto unknown = store::rename_voice(vesk, "9", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no such voice");
  EXPECT_EQ(unknown.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_text(manifest()), before);
}

TEST_F(VoicesTest, ForgetRemovesClipAndRowAndAnUnknownIdSucceeds) {
  ASSERT_TRUE(store::add_voice(vesk, "soul", "clip1", true));
  ASSERT_TRUE(store::add_voice(vesk, "drop", "clip2", false));
  ASSERT_TRUE(store::add_voice(vesk, "keep", "clip3", false));
  ASSERT_TRUE(store::forget_voice(vesk, "2"));
  EXPECT_FALSE(fs::exists(vesk / "voices" / "2.wav"));
  EXPECT_TRUE(fs::exists(vesk / "voices" / "3.wav"));
  const std::string kept =
      R"([{"id":"1","name":"soul","genesis":true},{"id":"3","name":"keep","genesis":false}])";
  EXPECT_EQ(read_text(manifest()), kept);

  EXPECT_TRUE(store::forget_voice(vesk, "42"));
  EXPECT_EQ(read_text(manifest()), kept);
}

TEST_F(VoicesTest, IdsThatAreNotDigitsNeverReachAPath) {
  // Files a crafted id would reach from <vesk>/voices.
  write_text(dir / "victim.wav", "outside");
  write_text(vesk / "victim.wav", "vesk folder");
  fs::create_directories(vesk / "voices");
  write_text(vesk / "voices" / "1.wav", "clip");
  write_manifest(R"([{"id":"../../../victim","name":"evil"},{"id":"../victim","name":"evil"}])");

  for (const char* id : {"../../../victim", "../victim", "..", ".", "", "1/../1", "/etc/passwd",
                         "a", "1.wav", "+1", " 1", "1 ", "-1", "123456789012345678901"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(store::voice_path(vesk, id), std::nullopt);
    auto refused = store::forget_voice(vesk, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not a voice id");
  }
  EXPECT_EQ(read_text(dir / "victim.wav"), "outside");
  EXPECT_EQ(read_text(vesk / "victim.wav"), "vesk folder");
  EXPECT_EQ(store::list_voices(vesk).size(), 2u);
  EXPECT_TRUE(store::voice_path(vesk, "1"));
}

TEST_F(VoicesTest, AddsAtTheSameTimeLoseNoRow) {
  constexpr int kThreads = 6;
  constexpr int kEach = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(store::add_voice(vesk, "v", "clip", false));
    });
  }
  for (auto& t : threads) t.join();
  const auto voices = store::list_voices(vesk);
  std::set<std::string> ids;
  for (const VoiceEntry& v : voices) ids.insert(v.id);
  EXPECT_EQ(voices.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kEach});
}

TEST_F(VoicesTest, AClipThatIsALinkIsNotFollowed) {
  write_text(dir / "elsewhere.wav", "outside");
  fs::create_directories(vesk / "voices");
  fs::create_symlink(dir / "elsewhere.wav", vesk / "voices" / "5.wav");
  EXPECT_EQ(store::voice_path(vesk, "5"), std::nullopt);
}

TEST_F(VoicesTest, ADamagedManifestIsKeptAsideBeforeItIsReplaced) {
  write_manifest("[{\"id\":\"1\",");
  ASSERT_TRUE(store::add_voice(vesk, "fresh", "clip", false));
  EXPECT_EQ(read_text(vesk / "voices" / "manifest.json.damaged"), "[{\"id\":\"1\",");
  EXPECT_EQ(read_text(manifest()), R"([{"id":"1","name":"fresh","genesis":false}])");
}

TEST_F(VoicesTest, AStoredSelectionResolvesOnlyToThisVesksClips) {
  auto added = store::add_voice(vesk, "mine", "clip", false);
  ASSERT_TRUE(added);
  EXPECT_EQ(store::resolve_voice_path(vesk, added->path), added->path);
  EXPECT_EQ(store::resolve_voice_path(vesk, ""), std::nullopt);

  // A path from before the folder moved finds the clip by its id.
  EXPECT_EQ(store::resolve_voice_path(vesk, "/old/data/vesks/x/voices/1.wav"), added->path);
  EXPECT_EQ(store::resolve_voice_path(vesk, "/old/data/voices/7.wav"), std::nullopt);

  // An existing file elsewhere is never taken, whatever its name.
  write_text(dir / "1.wav", "outside");
  write_text(dir / "secret.txt", "outside");
  EXPECT_EQ(store::resolve_voice_path(vesk, (dir / "1.wav").string()), added->path);
  EXPECT_EQ(store::resolve_voice_path(vesk, (dir / "secret.txt").string()), std::nullopt);
}

TEST(Avatar, ReadsOnlyImageDataUrls) {
  TempDir dir;
  struct Case {
    std::string bytes;
    bool image;
  };
  const Case cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", true},
      {"data:text/plain;base64,aGk=", false},
      {"DATA:IMAGE/png;base64,AA==", false},
      {std::string("data:image/png;base64,\xff\xfe"), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    write_text(dir / "avatar.dat", c.bytes);
    auto read = store::read_avatar(dir.path());
    EXPECT_EQ(read.has_value(), c.image);
    if (c.image) {
      EXPECT_EQ(*read, c.bytes);
    }
  }

  store::remove_avatar(dir.path());
  EXPECT_FALSE(fs::exists(dir / "avatar.dat"));
  EXPECT_EQ(store::read_avatar(dir.path()), std::nullopt);
  store::remove_avatar(dir.path());  // nothing there: no error
}

TEST(AbsolutePath, ResolvesLinksAndKeepsWhatItCannotResolve) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  write_text(dir / "real" / "f", "x");
  EXPECT_EQ(store::absolute_path(dir / "link" / "." / "f"),
            fs::canonical(dir / "real" / "f").string());
  EXPECT_EQ(store::absolute_path("no/such/file"), "no/such/file");
  EXPECT_EQ(store::absolute_path(std::string("missing-\xff")), "missing-\xEF\xBF\xBD");
}

}  // namespace dozez
