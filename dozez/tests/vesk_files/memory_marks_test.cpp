// memory.mark: reserved once, then written in place; the newest whole record counts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "store/memory_marks.hpp"
#include "support/temp_dir.hpp"

namespace dozez {
namespace {

namespace fs = std::filesystem;
using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;
using store::MarkRecord;
using store::MemoryMarks;

std::optional<MarkRecord> read(const fs::path& folder) {
  auto record = store::read_memory_marks(folder);
  EXPECT_TRUE(record.has_value());
  return record ? *record : std::nullopt;
}

ino_t inode(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_ino;
}

// Records written in turn are read back as written, each into the slot the one before it did not
// use, the file never replaced; a record that holds no marks (state.json's stand) reads as such.
TEST(MemoryMarks, EachRecordIsWrittenInPlaceAndTheNewestCounts) {
  TempDir dir;
  const fs::path file = dir / store::kMarkFile;
  EXPECT_EQ(read(dir.path()), std::nullopt) << "no file";
  ASSERT_TRUE(store::reserve_memory_marks(dir.path()));
  EXPECT_EQ(fs::file_size(file), store::kMarkFileSize);
  EXPECT_EQ(read(dir.path()), std::nullopt) << "reserved, nothing written";
  const ino_t reserved = inode(file);

  const MarkRecord records[] = {
      {1, MemoryMarks{0, std::nullopt, std::nullopt, 7}},
      {2, MemoryMarks{129, "No space left on device", 135, 7}},
      {3, std::nullopt},
      {4, MemoryMarks{1, "Input/output error", 3, std::nullopt}},
  };
  for (const MarkRecord& record : records) {
    SCOPED_TRACE(record.sequence);
    ASSERT_TRUE(store::write_memory_marks(dir.path(), record));
    EXPECT_EQ(read(dir.path()), record);
    EXPECT_EQ(inode(file), reserved);
    EXPECT_EQ(fs::file_size(file), store::kMarkFileSize);
  }
  ASSERT_TRUE(store::reserve_memory_marks(dir.path()));
  EXPECT_EQ(read(dir.path()), records[3]) << "a reserved file is left as it is";
}

// A write cut short spoils only its own slot: the record before it, in the other, counts. A file
// of another size, or something else in its place, holds no record and is reserved anew.
TEST(MemoryMarks, ATornSlotLeavesTheRecordBeforeItAndAFileOfAnotherSizeIsReservedAnew) {
  TempDir dir;
  const fs::path file = dir / store::kMarkFile;
  const MarkRecord older{5, MemoryMarks{2, "No space left on device", 10, 8}};
  ASSERT_TRUE(store::write_memory_marks(dir.path(), older));
  ASSERT_TRUE(store::write_memory_marks(dir.path(), {6, std::nullopt}));
  std::string bytes = read_text(file);
  bytes[store::kMarkSlotSize * 0 + 100] ^= 0x01;  // inside the slot of sequence 6
  write_text(file, bytes);
  EXPECT_EQ(read(dir.path()), older);

  write_text(file, bytes.substr(0, store::kMarkSlotSize));
  EXPECT_EQ(read(dir.path()), std::nullopt);
  const MarkRecord next{7, MemoryMarks{1, std::nullopt, 4, std::nullopt}};
  ASSERT_TRUE(store::write_memory_marks(dir.path(), next));
  EXPECT_EQ(fs::file_size(file), store::kMarkFileSize);
  EXPECT_EQ(read(dir.path()), next);

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(read(dir.path()), std::nullopt);
  EXPECT_FALSE(store::reserve_memory_marks(dir.path()));
  EXPECT_FALSE(store::write_memory_marks(dir.path(), next));
}

// The file's error is cut to fit its slot, never inside a character.
TEST(MemoryMarks, ALongReasonIsCutBetweenCharacters) {
  TempDir dir;
  std::string why;
  while (why.size() < 1000) why += "é";
  ASSERT_TRUE(store::write_memory_marks(dir.path(), {1, MemoryMarks{1, why, 2, std::nullopt}}));
  const auto record = read(dir.path());
  ASSERT_TRUE(record && record->marks && record->marks->lost_why);
  const std::string& kept = *record->marks->lost_why;
  EXPECT_GT(kept.size(), 400u);
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_EQ(kept, why.substr(0, kept.size()));
}

}  // namespace
}  // namespace dozez
