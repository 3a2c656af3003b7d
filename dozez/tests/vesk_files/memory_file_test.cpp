#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/memory_file.hpp"
#include "support/temp_dir.hpp"
#include "vesk/keys.hpp"
#include "vesk/memory.hpp"

namespace fs = std::filesystem;

namespace dozez {

using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;
using ::testing::HasSubstr;
using vesk::memory::MemoryEntry;
using vesk::memory::MemoryKind;
using vesk::memory::MemoryLog;

namespace {

std::string length_bytes(std::size_t n) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

std::string record(const MemoryEntry& e) {
  const vesk::Bytes b = vesk::memory::encode_entry(e);
  return length_bytes(b.size()) + std::string(b.begin(), b.end());
}

class MemoryFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "memory.vmem"; }

  // A log of `n` entries, chained and signed, not yet on disk.
  MemoryLog make_log(int n) {
    MemoryLog log;
    for (int i = 0; i < n; ++i) {
      const std::string text = "entry " + std::to_string(i);
      EXPECT_TRUE(vesk::memory::append(log, keys, signer, MemoryKind::Knowledge,
                                       vesk::as_bytes(text), 1000 + i));
    }
    return log;
  }

  std::string file_bytes(const MemoryLog& log) const {
    std::string s = "VMEM1";
    for (const MemoryEntry& e : log) s += record(e);
    return s;
  }

  bool verifies(const MemoryLog& log) const {
    return vesk::memory::verify_chain(log, signer.public_key(), &keys).has_value();
  }

  // Loads with standard error captured.
  MemoryLog load(std::string& err) {
    ::testing::internal::CaptureStderr();
    MemoryLog log = store::load_memory(dir.path());
    err = ::testing::internal::GetCapturedStderr();
    return log;
  }

  TempDir dir;
  vesk::SecretKey signer = vesk::SecretKey::generate();
  vesk::memory::LaneKeys keys = vesk::memory::lane_keys(vesk::as_bytes("lane secret"));
};

}  // namespace

TEST_F(MemoryFileTest, AppendWritesMagicOnceThenOneRecordPerEntry) {
  const MemoryLog log = make_log(2);
  ASSERT_TRUE(store::append_memory(dir.path(), log[0]));
  EXPECT_EQ(read_text(file()), "VMEM1" + record(log[0]));
  ASSERT_TRUE(store::append_memory(dir.path(), log[1]));
  EXPECT_EQ(read_text(file()), "VMEM1" + record(log[0]) + record(log[1]));

  std::string err;
  EXPECT_EQ(load(err), log);
  EXPECT_EQ(err, "");
}

TEST_F(MemoryFileTest, AnExistingEmptyFileGetsItsMagic) {
  write_text(file(), "");
  const MemoryLog log = make_log(1);
  ASSERT_TRUE(store::append_memory(dir.path(), log[0]));
  EXPECT_EQ(read_text(file()), "VMEM1" + record(log[0]));
}

TEST_F(MemoryFileTest, MissingOrMagicOnlyFileIsAnEmptyLogWithoutMessage) {
  std::string err;
  EXPECT_TRUE(load(err).empty());
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(dir / "memory.vmem.damaged"));

  write_text(file(), "VMEM1");
  EXPECT_TRUE(load(err).empty());
  EXPECT_EQ(err, "");
  EXPECT_EQ(read_text(file()), "VMEM1");
  EXPECT_FALSE(fs::exists(dir / "memory.vmem.damaged"));
}

TEST_F(MemoryFileTest, BadStartIsQuarantinedAndTheNextAppendStartsAfresh) {
  const MemoryLog log = make_log(1);
  const std::string good = file_bytes(log);
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"zero bytes", ""},
      {"short magic", "VME"},
      {"wrong magic", "VMEM2" + good.substr(5)},
      {"lowercase magic", "vmem1" + good.substr(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_text(file(), c.bytes);
    std::string err;
    EXPECT_TRUE(load(err).empty());
    EXPECT_EQ(err, "dozez: memory.vmem corrupt — preserving as memory.vmem.damaged\n");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(read_text(dir / "memory.vmem.damaged"), c.bytes);

    ASSERT_TRUE(store::append_memory(dir.path(), log[0]));
    EXPECT_EQ(read_text(file()), good);
    fs::remove(dir / "memory.vmem.damaged");
  }
}

TEST_F(MemoryFileTest, ABadRecordInTheMiddleQuarantinesTheWholeFile) {
  const MemoryLog log = make_log(3);
  const std::string whole = file_bytes(log);
  const std::size_t first = vesk::memory::encode_entry(log[0]).size();
  const std::size_t second = vesk::memory::encode_entry(log[1]).size();
  // Shortened by one, the first record's entry no longer decodes, and the bytes after it are
  // not a torn tail.
  std::string shortened = whole;
  shortened.replace(5, 4, length_bytes(first - 1));
  // A whole record follows the damaged one.
  std::string zeroed = whole;
  zeroed.replace(5 + 4 + first + 4, second, std::string(second, '\0'));

  for (const std::string& bytes : {shortened, zeroed}) {
    write_text(file(), bytes);
    std::string err;
    EXPECT_TRUE(load(err).empty());
    EXPECT_EQ(err, "dozez: memory.vmem corrupt — preserving as memory.vmem.damaged\n");
    EXPECT_EQ(read_text(dir / "memory.vmem.damaged"), bytes);
    EXPECT_FALSE(fs::exists(file()));
    fs::remove(dir / "memory.vmem.damaged");
  }
}

// After the last complete record, what an append cut short leaves is cut off in place, nothing
// set aside; a last record that may be damaged data (a body of its full length that does not
// decode, or a length past the end over a whole entry) goes aside with the file. Either way the
// complete records before it are kept and the Vesk carries on.
TEST_F(MemoryFileTest, ATornTailIsCutOffAndADamagedLastRecordSetAsideKeepingTheCompleteRecords) {
  const MemoryLog log = make_log(3);
  const std::string whole = file_bytes(log);
  const std::string two = file_bytes(MemoryLog(log.begin(), log.begin() + 2));
  const vesk::Bytes third_entry = vesk::memory::encode_entry(log[2]);
  const std::size_t third = third_entry.size();
  std::string garbage;
  for (std::size_t i = 0; i < third; ++i) garbage += static_cast<char>((i * 167 + 13) & 0xFF);
  struct Case {
    const char* label;
    std::string bytes;
    std::size_t kept;
    bool cut;  // in place; otherwise set aside
  };
  const Case cases[] = {
      {"last record lacks its final byte", whole.substr(0, whole.size() - 1), 2, true},
      {"only part of the last length", two + length_bytes(300).substr(0, 2), 2, true},
      {"a length but no entry bytes", two + length_bytes(300), 2, true},
      // The length landed, the body did not.
      {"the last record's body zeroed", two + length_bytes(third) + std::string(third, '\0'), 2, true},
      {"a tail of zero bytes", whole + std::string(40, '\0'), 3, true},
      {"the first record torn", whole.substr(0, 5 + 4 + 20), 0, true},
      {"the last record's body garbage", two + length_bytes(third) + garbage, 2, false},
      {"a length past the end over a whole entry",
       two + length_bytes(third + 100) + std::string(third_entry.begin(), third_entry.end()), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_text(file(), c.bytes);
    std::string err;
    const MemoryLog loaded = load(err);
    EXPECT_EQ(loaded, MemoryLog(log.begin(), log.begin() + static_cast<long>(c.kept)));
    if (c.cut) {
      EXPECT_EQ(err, "dozez: memory.vmem: kept " + std::to_string(c.kept) + " complete entries and cut off the " +
                         std::to_string(c.bytes.size() - file_bytes(loaded).size()) +
                         " bytes an append left unfinished after them\n");
      EXPECT_FALSE(fs::exists(dir / "memory.vmem.damaged"));
    } else {
      EXPECT_THAT(err, HasSubstr("dozez: memory.vmem has a damaged last record — preserving as "
                                 "memory.vmem.damaged\n"));
      EXPECT_THAT(err, HasSubstr("kept " + std::to_string(c.kept) + " complete entries"));
      // The original is kept untouched.
      EXPECT_EQ(read_text(dir / "memory.vmem.damaged"), c.bytes);
    }
    // The live file holds exactly what was loaded.
    EXPECT_EQ(read_text(file()), file_bytes(loaded));

    // The Vesk carries on: a new entry chains onto what was kept and everything reloads whole.
    MemoryLog live = loaded;
    ASSERT_TRUE(store::append_to_memory(dir.path(), live, keys, signer, MemoryKind::Quest,
                                        vesk::as_bytes("after the crash"), 9000));
    EXPECT_EQ(load(err), live);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(verifies(live));

    fs::remove(dir / "memory.vmem.damaged");
  }
}

TEST_F(MemoryFileTest, ASecondDamagedFileNeverOverwritesTheFirst) {
  write_text(file(), "first damage");
  std::string err;
  load(err);
  write_text(file(), "second damage");
  load(err);
  EXPECT_EQ(err, "dozez: memory.vmem corrupt — preserving as memory.vmem.damaged.1\n");
  write_text(file(), "third damage");
  load(err);

  EXPECT_EQ(read_text(dir / "memory.vmem.damaged"), "first damage");
  EXPECT_EQ(read_text(dir / "memory.vmem.damaged.1"), "second damage");
  EXPECT_EQ(read_text(dir / "memory.vmem.damaged.2"), "third damage");
}

TEST_F(MemoryFileTest, AFailedAppendIsReportedAndTheLogDoesNotAdvance) {
  MemoryLog log = make_log(2);
  for (const MemoryEntry& e : log) ASSERT_TRUE(store::append_memory(dir.path(), e));
  const MemoryLog before = log;

  // The file cannot be opened for appending: something else stands in its place.
  fs::rename(file(), dir / "saved");
  fs::create_directory(file());
  ::testing::internal::CaptureStderr();
  auto failed = store::append_to_memory(dir.path(), log, keys, signer, MemoryKind::Conversation,
                                        vesk::as_bytes("lost?"), 5000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<std::error_code>(failed.error()));
  EXPECT_THAT(err, HasSubstr("dozez: FAILED to persist memory block: "));
  EXPECT_EQ(log, before);

  // Once the file is back, the next entry chains onto what the file holds.
  fs::remove(file());
  fs::rename(dir / "saved", file());
  ASSERT_TRUE(store::append_to_memory(dir.path(), log, keys, signer, MemoryKind::Conversation,
                                      vesk::as_bytes("kept"), 6000));
  std::string load_err;
  const MemoryLog loaded = load(load_err);
  EXPECT_EQ(loaded, log);
  EXPECT_EQ(loaded.size(), 3u);
  EXPECT_TRUE(verifies(loaded));
}

TEST_F(MemoryFileTest, AppendIntoAMissingFolderFailsAndCreatesNothing) {
  const MemoryLog log = make_log(1);
  ::testing::internal::CaptureStderr();
  auto failed = store::append_memory(dir / "gone", log[0]);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(err, "dozez: FAILED to persist memory block: " + failed.error().message() + "\n");
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST_F(MemoryFileTest, ALogThatCannotSealLeavesTheFileAlone) {
  MemoryLog log;
  vesk::memory::LaneKeys no_sealed;
  no_sealed.conveyable = keys.conveyable;
  auto refused = store::append_to_memory(dir.path(), log, no_sealed, signer,
                                         MemoryKind::Conversation, vesk::as_bytes("x"), 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<vesk::memory::MemoryError>(refused.error()));
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace dozez

namespace dozez {

// What the file holds past the log's records: the whole records that decode, each with its end,
// and where the log's own end; nothing when the file is short of the log, missing or no regular
// file. A look from where an earlier one found part of the log to end reads the same, and one
// from past the file's end is not trusted.
TEST_F(MemoryFileTest, TheTailPastTheLogIsItsWholeRecordsThatDecode) {
  const MemoryLog log = make_log(4);
  const std::string two = file_bytes(MemoryLog(log.begin(), log.begin() + 2));
  const std::uint64_t two_end = two.size();
  const std::uint64_t three_end = two_end + record(log[2]).size();
  const std::uint64_t four_end = three_end + record(log[3]).size();
  struct Case {
    std::string what;
    std::string bytes;
    std::size_t known;
    store::RecordsEnd from;
    store::MemoryTail tail;
  };
  const std::vector<Case> cases = {
      {"no record past the log", two, 2, {}, {two_end, two_end, true, {}}},
      {"two records past it", file_bytes(log), 2, {}, {two_end, four_end, true, {{log[2], three_end}, {log[3], four_end}}}},
      {"a record and one cut short", file_bytes(log).substr(0, four_end - 3), 2, {},
       {two_end, four_end - 3, true, {{log[2], three_end}}}},
      {"a record and garbage", two + record(log[2]) + length_bytes(3) + "abc", 2, {},
       {two_end, three_end + 7, true, {{log[2], three_end}}}},
      {"looked from the first record's end", file_bytes(log), 2, {1, 5 + record(log[0]).size()},
       {two_end, four_end, true, {{log[2], three_end}, {log[3], four_end}}}},
      {"looked from past the end", two, 2, {3, four_end}, {two_end, two_end, true, {}}},
      {"short of the log", two, 3, {}, {two_end, two_end, false, {}}},
      {"the magic alone", "VMEM1", 0, {}, {5, 5, true, {}}},
      // Nothing of a log of no records: a first append cut short in its magic.
      {"part of the magic", "VME", 0, {}, {0, 3, true, {}}},
      {"no magic", "garbage!", 0, {}, {0, 8, true, {}}},
  };
  const auto records_of = [](const store::MemoryTail& tail) {
    std::vector<std::pair<MemoryEntry, std::uint64_t>> out;
    for (const auto& r : tail.records) out.emplace_back(r.entry, r.end);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(file(), c.bytes);
    const auto tail = store::memory_tail(dir.path(), c.known, c.from);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->known_end, c.tail.known_end);
    EXPECT_EQ(tail->size, c.tail.size);
    EXPECT_EQ(tail->holds_known, c.tail.holds_known);
    EXPECT_EQ(records_of(*tail), records_of(c.tail));
    // Ending where the log's records were found to end, the file holds nothing past them.
    EXPECT_EQ(store::memory_ends_at(dir.path(), c.known, {c.known, c.tail.known_end}),
              c.tail.known_end == c.tail.size);
  }
  EXPECT_FALSE(store::memory_ends_at(dir.path(), 3, {2, two_end})) << "a log grown since is not in step";

  fs::remove(file());
  EXPECT_TRUE(store::memory_ends_at(dir.path(), 0, {}));
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "no file");
    if (folder) fs::create_directory(file());
    const auto tail = store::memory_tail(dir.path(), 2);
    ASSERT_TRUE(tail);
    EXPECT_FALSE(tail->holds_known);
    EXPECT_EQ(tail->size, 0u);
    EXPECT_TRUE(tail->records.empty());
  }
}

}  // namespace dozez
