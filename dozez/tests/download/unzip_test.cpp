/*
 * Builds zip archives in a temporary folder, runs extract_zip on them and checks both the files
 * left on disk and the error text. The text sorts failures into kinds: "bad archive: " for an
 * archive refused for what it contains, "unpack failed: " for trouble met while writing, and
 * neither prefix for a missing archive or a target folder that can't be made. A refused archive
 * must leave no target folder behind, while a failed unpack may leave what it had already written.
 * Most tests go through the fixture's unpack; those that need their own limits or a doctored
 * archive call extract_zip directly.
 */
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
  // Has to stay the first member, since the paths below are built from it in declaration order.
  dozez::testing::TempDir temp;
  fs::path archive = temp / "pack.zip";
  fs::path target = temp / "box" / "sidecars";
  // Sits two levels above the inside of target, so a link in target pointing to "../../outside"
  // resolves to exactly this folder.
  fs::path outside = temp / "outside";

  // Creates outside but not target, so a test can tell from target's mere existence whether
  // extraction began.
  void SetUp() override { fs::create_directories(outside); }

  // Overwrites the archive and extracts it with the default limits. Target is not cleared, so what
  // an earlier call left there is still present for the next one.
  std::expected<void, std::string> unpack(const std::vector<ZipEntry>& entries) {
    write_text(archive, make_zip(entries));
    return extract_zip(archive, target);
  }
};

TEST_F(UnzipTest, UnpacksFoldersFilesAndModesOverwritingWhatIsThere) {
  fs::create_directories(target / "tts");
  // The old text is longer than the 10 bytes that replace it, so a write that didn't truncate
  // would leave a tail behind.
  write_text(target / "tts" / "engine", "old and longer than the new one");
  write_text(target / "keep", "kept");
  std::string big(3 << 20, '\0');
  // The multiplication binds before the shift, so each byte is bits 24 to 31 of the product: 0 for
  // i = 0, 0x9E for i = 1. The varied bytes make a lost or misplaced block show up in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 24);

  ASSERT_TRUE(unpack({{"tts/", ""},
                      {"tts/engine", "#!/bin/sh\n", S_IFREG | 0755},
                      {"asr/model/weights.bin", big},
                      {"./readme.txt", "hello"}}));
  // The archive has no entries for "asr" and "asr/model", so they must be made as parents of the
  // file; "./readme.txt" loses its "./", and "keep", which the archive doesn't mention, survives.
  EXPECT_THAT(tree(target), ElementsAre("asr", "asr/model", "asr/model/weights.bin", "keep", "readme.txt", "tts",
                                        "tts/engine"));
  EXPECT_EQ(read_text(target / "tts" / "engine"), "#!/bin/sh\n");
  EXPECT_EQ(read_text(target / "asr" / "model" / "weights.bin"), big);
  EXPECT_EQ(read_text(target / "keep"), "kept");
  // The owner's execute bit follows the mode stored with the entry; readme.txt was given none and
  // must not become executable.
  EXPECT_NE(fs::status(target / "tts" / "engine").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(target / "readme.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(UnzipTest, AHostileEntryRefusesTheWholeArchiveBeforeAnythingIsWritten) {
  // Comes before the bad entry in most cases, so an extractor that checked entries while writing
  // would already have created target and engine.txt.
  const ZipEntry good{"engine.txt", "fine"};
  const struct {
    const char* name;
    std::vector<ZipEntry> entries;
    // The name the error must quote. For the payload below a link it is "ln", because the link
    // itself is what gets refused.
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
    // A plain branch instead of an ASSERT, which would return from the test and skip the remaining
    // cases.
    if (unpacked) {
      ADD_FAILURE() << "unpacked";
    } else {
      EXPECT_THAT(unpacked.error(), StartsWith("bad archive: "));
      EXPECT_THAT(unpacked.error(), HasSubstr("\"" + std::string(c.entry) + "\""));
    }
    EXPECT_FALSE(fs::exists(target)) << "nothing inside";
    // Resets the layout, so that what one case left behind can't change the outcome of the next.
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
  // The link's destination doesn't exist yet, so following it would create outside/file.
  fs::create_symlink(outside / "file", target / "engine");
  // The first name goes through a link as its parent folder, the second ends on a link. The
  // archive itself is sound in both, hence "unpack failed: " and not "bad archive: ".
  for (const char* name : {"tts/engine", "engine"}) {
    SCOPED_TRACE(name);
    const auto unpacked = unpack({{name, "escaped"}});
    ASSERT_FALSE(unpacked);
    EXPECT_THAT(unpacked.error(), StartsWith("unpack failed: "));
    EXPECT_THAT(tree(outside), IsEmpty());
  }
}

// The archive with the unpacked size of every entry, in its local header and its directory
// record, set to `declared`: an archive that lies about what it holds.
std::string declaring(std::string zip, std::uint32_t declared) {
  auto patch = [&](std::string_view signature, std::size_t at) {
    // Searches the raw bytes, so the entries' names and data must not happen to contain a
    // signature.
    for (std::size_t pos = zip.find(signature); pos != std::string::npos; pos = zip.find(signature, pos + 4)) {
      // Zip numbers are little-endian: 10 is stored as 0A 00 00 00.
      for (int i = 0; i < 4; ++i) zip[pos + at + i] = static_cast<char>(declared >> (8 * i));
    }
  };
  // The unpacked size lies 22 bytes into a local header and 24 bytes into a directory record.
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
  return zip;
}

TEST_F(UnzipTest, AnArchivePastItsLimitsIsRefusedBeforeAnythingIsWritten) {
  // Adds up to 600 + 400 = 1000 bytes in three entries, the folder included, so {1000, 3} fits
  // exactly and one less of either is refused.
  const std::vector<ZipEntry> three{{"a/", ""}, {"a/one", std::string(600, '1')}, {"two", std::string(400, '2')}};
  struct Case {
    const char* what;
    UnpackLimits limits;
    std::string refusal;  // empty: unpacked
  };
  const Case cases[] = {
      {"at both limits", {1000, 3}, ""},
      {"one entry too many (a folder counts)", {1000, 2}, "bad archive: it holds 3 entries, more than the 2 allowed"},
      {"one byte too many", {999, 3}, "bad archive: it would unpack to more than the 999 bytes allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case does unpack, and its folder would make the later check for an absent target
    // fail.
    fs::remove_all(temp / "box");
    write_text(archive, make_zip(three));
    const auto unpacked = extract_zip(archive, target, c.limits);
    if (c.refusal.empty()) {
      ASSERT_TRUE(unpacked) << unpacked.error();
      EXPECT_THAT(tree(target), ElementsAre("a", "a/one", "two"));
    } else {
      EXPECT_EQ(unpacked, std::unexpected(c.refusal));
      EXPECT_FALSE(fs::exists(target)) << "nothing written, not even the folder";
    }
  }

  // What counts is what the entries declare, however small the archive: three of nearly 4 GiB.
  write_text(archive, declaring(make_zip({{"x", "1"}, {"y", "2"}, {"z", "3"}}), 0xfffffff0u));
  // Two entries declare 8589934560 bytes, 32 short of the limit, and the third goes past it. A sum
  // kept in 32 bits would wrap to 4294967248 and wrongly pass.
  const auto lied = extract_zip(archive, target, {std::uint64_t{8} << 30, 10});
  ASSERT_FALSE(lied);
  EXPECT_EQ(lied.error(), "bad archive: it would unpack to more than the 8589934592 bytes allowed");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(UnzipTest, AnEntryThatHoldsMoreThanItDeclaresIsStopped) {
  // 1 MiB of zeros deflates to about a kilobyte; the archive says the entry holds 10 bytes.
  const std::string bomb = declaring(make_zip({{"zeros.bin", std::string(1 << 20, '\0')}}), 10);
  write_text(archive, bomb);
  // The declared 10 bytes are within the limit of 100, so the check made up front passes and the
  // stop has to come during inflation.
  const auto unpacked = extract_zip(archive, target, {100, 10});
  ASSERT_FALSE(unpacked);
  EXPECT_THAT(unpacked.error(), StartsWith("unpack failed: "));
  std::error_code ec;
  // On failure this overload returns the largest uintmax_t instead of throwing, so a missing file
  // fails the check too.
  EXPECT_LE(fs::file_size(target / "zeros.bin", ec), 10u) << "no more than it declared reaches the disk";
}

TEST_F(UnzipTest, EachFailureHasItsOwnText) {
  EXPECT_EQ(extract_zip(temp / "missing.zip", target), std::unexpected(std::string("No such file or directory")));

  write_text(archive, "not a zip at all");
  auto unpacked = extract_zip(archive, target);
  ASSERT_FALSE(unpacked);
  EXPECT_THAT(unpacked.error(), StartsWith("bad archive: "));

  // With a plain file at "box", the folder "box/sidecars" can't be created. That is neither the
  // archive's fault nor a failed entry, so neither prefix may appear.
  write_text(temp / "box", "a file where the folder goes");
  unpacked = unpack({{"engine.txt", "fine"}});
  ASSERT_FALSE(unpacked);
  EXPECT_THAT(unpacked.error(), ::testing::Not(StartsWith("bad archive: ")));
  EXPECT_THAT(unpacked.error(), ::testing::Not(StartsWith("unpack failed: ")));
  // Frees the name again, as the next unpack needs "box" to be a folder.
  fs::remove(temp / "box");

  // A file and a folder of one name: the second cannot be written.
  unpacked = unpack({{"tts", "a file"}, {"tts/engine", "below it"}});
  ASSERT_FALSE(unpacked);
  EXPECT_THAT(unpacked.error(), StartsWith("unpack failed: "));
  // Entries are written in archive order, and a failure part of the way through doesn't roll back
  // the earlier ones.
  EXPECT_EQ(read_text(target / "tts"), "a file") << "what was written stays";
}

}  // namespace
}  // namespace dozez::download
