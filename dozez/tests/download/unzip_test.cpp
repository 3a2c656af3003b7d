#include "download/unzip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_fixture.hpp"

namespace dozez::download {
namespace {

namespace fs = std::filesystem;
using dozez::testing::make_zip;
using dozez::testing::read_text;
using dozez::testing::symlink_entry;
using dozez::testing::tree;
using dozez::testing::write_text;
using dozez::testing::ZipEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class UnzipTest : public ::testing::Test {
 protected:
  dozez::testing::TempDir temp;
  fs::path archive = temp / "pack.zip";
  fs::path target = temp / "box" / "sidecars";
  fs::path outside = temp / "outside";

  void SetUp() override { fs::create_directories(outside); }

  std::expected<void, std::string> unpack(const std::vector<ZipEntry>& entries) {
    write_text(archive, make_zip(entries));
    return extract_zip(archive, target);
  }
};

TEST_F(UnzipTest, UnpacksFoldersFilesAndModesOverwritingWhatIsThere) {
  fs::create_directories(target / "tts");
  write_text(target / "tts" / "engine", "old and longer than the new one");
  write_text(target / "keep", "kept");
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 24);

  ASSERT_TRUE(unpack({{"tts/", ""},
                      {"tts/engine", "#!/bin/sh\n", S_IFREG | 0755},
                      {"asr/model/weights.bin", big},
                      {"./readme.txt", "hello"}}));
  EXPECT_THAT(tree(target), ElementsAre("asr", "asr/model", "asr/model/weights.bin", "keep", "readme.txt", "tts",
                                        "tts/engine"));
  EXPECT_EQ(read_text(target / "tts" / "engine"), "#!/bin/sh\n");
  EXPECT_EQ(read_text(target / "asr" / "model" / "weights.bin"), big);
  EXPECT_EQ(read_text(target / "keep"), "kept");
  EXPECT_NE(fs::status(target / "tts" / "engine").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(target / "readme.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(UnzipTest, AHostileEntryRefusesTheWholeArchiveBeforeAnythingIsWritten) {
  const ZipEntry good{"engine.txt", "fine"};
  const struct {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* entry;
  } cases[] = {
      {"parent", {good, {"../x", "escaped"}}, "../x"},
      {"deep parent", {good, {"a/../../x", "escaped"}}, "a/../../x"},
      {"absolute", {good, {"/abs", "escaped"}}, "/abs"},
      {"drive letter", {good, {"C:\\x", "escaped"}}, "C:\\x"},
      {"backslashes", {good, {"a\\..\\b", "escaped"}}, "a\\..\\b"},
      {"symbolic link", {good, symlink_entry("ln", "../../outside")}, "ln"},
      {"below a symbolic-link folder", {symlink_entry("ln", "../../outside"), {"ln/payload", "escaped"}}, "ln"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto unpacked = unpack(c.entries);
    if (unpacked) {
      ADD_FAILURE() << "unpacked";
    } else {
      EXPECT_THAT(unpacked.error(), StartsWith("bad archive: "));
      EXPECT_THAT(unpacked.error(), HasSubstr("\"" + std::string(c.entry) + "\""));
    }
    EXPECT_FALSE(fs::exists(target)) << "nothing inside";
    fs::remove_all(temp / "box");
    fs::remove_all(temp / "x");
    for (const auto& left : tree(outside)) fs::remove_all(outside / left);
    EXPECT_THAT(tree(outside), IsEmpty());
    EXPECT_THAT(tree(temp.path()), ElementsAre("outside", "pack.zip")) << "nothing outside";
  }
}

TEST_F(UnzipTest, ALinkAlreadyInTheFolderIsNotFollowed) {
  fs::create_directories(target);
  fs::create_directory_symlink(outside, target / "tts");
  fs::create_symlink(outside / "file", target / "engine");
  for (const char* name : {"tts/engine", "engine"}) {
    SCOPED_TRACE(name);
    const auto unpacked = unpack({{name, "escaped"}});
    ASSERT_FALSE(unpacked);
    EXPECT_THAT(unpacked.error(), StartsWith("unpack failed: "));
    EXPECT_THAT(tree(outside), IsEmpty());
  }
}

TEST_F(UnzipTest, EachFailureHasItsOwnText) {
  EXPECT_EQ(extract_zip(temp / "missing.zip", target), std::unexpected(std::string("No such file or directory")));

  write_text(archive, "not a zip at all");
  auto unpacked = extract_zip(archive, target);
  ASSERT_FALSE(unpacked);
  EXPECT_THAT(unpacked.error(), StartsWith("bad archive: "));

  write_text(temp / "box", "a file where the folder goes");
  unpacked = unpack({{"engine.txt", "fine"}});
  ASSERT_FALSE(unpacked);
  EXPECT_THAT(unpacked.error(), ::testing::Not(StartsWith("bad archive: ")));
  EXPECT_THAT(unpacked.error(), ::testing::Not(StartsWith("unpack failed: ")));
  fs::remove(temp / "box");

  // A file and a folder of one name: the second cannot be written.
  unpacked = unpack({{"tts", "a file"}, {"tts/engine", "below it"}});
  ASSERT_FALSE(unpacked);
  EXPECT_THAT(unpacked.error(), StartsWith("unpack failed: "));
  EXPECT_EQ(read_text(target / "tts"), "a file") << "what was written stays";
}

}  // namespace
}  // namespace dozez::download
