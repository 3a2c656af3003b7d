/*
 * Runs the store's file helpers against real files in temporary folders and checks both what a
 * call returns and what is left on disk. The usual path is to lay out a starting state with
 * write_text or a link, make one call, then read the folder back, so a failure that damages old
 * data or leaves a stray file shows up. Failures are forced with real obstacles where one exists,
 * such as a folder in the way, and by failing file calls for late write errors. Tests share no
 * files, so they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/file_lock.hpp"
#include "store/files.hpp"
#include "store/path.hpp"
#include "support/failing_file_calls.hpp"
#include "support/not_a_file.hpp"
#include "support/temp_dir.hpp"

using namespace dozez::store;
using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;

namespace {
// Hidden names are listed too, so a leftover temporary file, which starts with a dot, fails a
// comparison. A directory is iterated in no fixed order, hence the sort.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(WriteAtomic, CreatesAndReplacesWholeFilesLeavingNoTemporaryBehind) {
  TempDir dir;
  const auto file = dir / "daemon.json";
  ASSERT_TRUE(write_atomic(file, "first version, longer"));
  // The second text is shorter on purpose: 6 bytes over 21 would leave the tail of the first if
  // the file were overwritten in place without being cut.
  ASSERT_TRUE(write_atomic(file, "second"));
  EXPECT_EQ(read_text(file), "second");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"daemon.json"});
}

TEST(WriteAtomic, FailsInAMissingFolderAndCreatesNothing) {
  TempDir dir;
  auto r = write_atomic(dir / "missing" / "state.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAtomic, FailedReplaceKeepsTheOldFile) {
  TempDir dir;
  const auto target = dir / "keystore.vk";
  fs::create_directory(target / "");  // a folder where the file should go: rename must fail
  // Something inside the folder shows whether the failed call emptied or replaced it.
  write_text(target / "inside", "kept");
  ASSERT_FALSE(write_atomic(target, "new"));
  EXPECT_EQ(read_text(target / "inside"), "kept");
  // The temporary file has to go on the failure path as well, not just after a successful rename.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keystore.vk"});
}

TEST(AtomicTemp, NamesAWritersTemporaryFileAndNothingElse) {
  EXPECT_EQ(atomic_temp_path(fs::path("data") / "vesks.json", 4242, 7),
            fs::path("data") / ".vesks.json.tmp-4242-7");
  // The target's own leading dot must not confuse the parser. A last number of 0 is valid, while a
  // writer of 0 is refused below.
  EXPECT_EQ(atomic_temp_writer(atomic_temp_path("x/.melt", 12, 0).filename().string()), 12);
  EXPECT_EQ(atomic_temp_writer(".state.json.tmp-99-3"), 99);
  // Each name breaks one part of the pattern: no leading dot, no target name, a number missing,
  // negative, not numeric or zero, text after the end, and a writer too large for a 64-bit
  // integer.
  for (const char* other : {"state.json", "state.json.tmp-1-2", ".tmp-1-2", ".a.tmp-1", ".a.tmp--2",
                            ".a.tmp-1-", ".a.tmp-x-2", ".a.tmp-0-2", ".a.tmp-1-2x",
                            ".a.tmp-99999999999999999999-1"}) {
    EXPECT_EQ(atomic_temp_writer(other), std::nullopt) << other;
  }
}

TEST(WriteAtomic, NewFilesTakeTheGivenMode) {
  TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "key", "secret", 0600));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "key").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AppendRecord, AddsWholeRecordsAndReportsFailure) {
  TempDir dir;
  const auto log = dir / "memory.vmem";
  // The first append creates the file. The result is the total length, not the record's: 8 here,
  // then 8 + 3 = 11.
  EXPECT_EQ(append_record(log, "VMEM1abc"), 8u);
  EXPECT_EQ(append_record(log, "def"), 11u) << "the file's length after the record";
  EXPECT_EQ(read_text(log), "VMEM1abcdef");
  auto failed = append_record(dir / "no-such-folder" / "memory.vmem", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
}

// A file system that tells a write error late, at the flush or at the close: a record flushed
// counts as written whatever the close says after it (an append said to fail is made again); one
// whose flush failed is cut back, or stays when the cut fails too, and then the failure is still
// the flush's.
TEST(AppendRecord, OnlyAFailedWriteOrFlushIsAFailure) {
  using dozez::testing::FailingCalls;
  struct Case {
    std::string what;
    FailingCalls calls;
    bool appended;
    std::string left;
  };
  // The file holds 8 bytes before the append and 11 after the write. A failed flush cuts it back
  // to 8; when the cut fails too, all 11 stay although the append reports failure.
  const std::vector<Case> cases = {
      {"the close", {.close = true}, true, "VMEM1abcdef"},
      {"the flush", {.fdatasync = true}, false, "VMEM1abc"},
      {"the flush and the cut", {.fdatasync = true, .ftruncate = true}, false, "VMEM1abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto log = dir / "memory.vmem";
    ASSERT_TRUE(append_record(log, "VMEM1abc"));
    // Set up after the first append, so that one succeeds and gives the cut a length to return to.
    dozez::testing::FailingFileCalls failing(log, c.calls);
    const auto appended = append_record(log, "def");
    // Without this the close case would pass even if no call had been made to fail, since its
    // expected result is that of a normal append.
    EXPECT_GE(failing.failed(), 1);
    EXPECT_EQ(appended.has_value(), c.appended);
    if (!appended) {
      EXPECT_EQ(appended.error(), std::errc::io_error);
    }
    EXPECT_EQ(read_text(log), c.left);
  }
}

TEST(ReadFile, ReadsARegularFileUpToItsCap) {
  TempDir dir;
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a".
  write_text(dir / "f", std::string("a\0b", 3));
  // The cap is inclusive: 3 bytes pass a cap of 3.
  EXPECT_EQ(read_file(dir / "f", 3), std::string("a\0b", 3));
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(read_file(dir / "link", 3), std::string("a\0b", 3)) << "a link is followed";
  const auto secret = read_secret_file(dir / "f", 3);
  ASSERT_TRUE(secret);
  EXPECT_EQ(std::string(secret->begin(), secret->end()), std::string("a\0b", 3));
  write_text(dir / "empty", "");
  EXPECT_EQ(read_file(dir / "empty", 0), "");

  // One byte over is refused unread, with the cap in its plainest unit.
  for (const auto& [cap, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {2, "2 bytes"}, {1000, "1000 bytes"}, {64 * 1024, "64 KiB"}, {3 << 20, "3 MiB"}}) {
    write_text(dir / "f", std::string(cap + 1, 'x'));
    const auto over = read_file(dir / "f", cap);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ReadError::Kind::too_large);
    // A unit is used when it divides the cap evenly: 65536 is 64 KiB, but 1000 stays in bytes.
    EXPECT_EQ(over.error().why, "is larger than " + text);
    EXPECT_FALSE(read_secret_file(dir / "f", cap));
    EXPECT_EQ(read_file(dir / "f", cap + 1), std::string(cap + 1, 'x'));
  }
}

// Nothing there is no fault; anything else that is no regular file is named, and none of it is
// waited on.
TEST(ReadFile, NamesWhyWhatIsThereIsNoFileAndNeverWaits) {
  TempDir dir;
  using enum ReadError::Kind;
  write_text(dir / "plain", "x");
  EXPECT_EQ(read_file(dir / "none", 10).error().kind, missing);
  // The system reports "not a directory" here rather than "no such file", and both must count as
  // missing.
  EXPECT_EQ(read_file(dir / "plain" / "under", 10).error().kind, missing) << "under a file, nothing is";
  fs::create_symlink(dir / "gone", dir / "dangling");
  // Following the link gives the same system error as a missing path, so the kind depends on the
  // link itself being there.
  const auto dangling = read_file(dir / "dangling", 10);
  EXPECT_EQ(dangling.error().kind, failed) << "a link to nothing is there, and broken";
  EXPECT_EQ(dangling.error().why, "cannot be read (No such file or directory)");
  fs::create_symlink("/dev/null", dir / "device");
  // Reading the null device would yield no bytes and pass for an empty file, so the type has to be
  // checked.
  EXPECT_EQ(read_file(dir / "device", 10).error().why, "is a device, not a regular file");

  const fs::path socket_path = dir / "socket";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the zero byte that strcpy adds.
  ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(read_file(socket_path, 10).error().why, "is a socket, not a regular file");
  ::close(sock);

  for (const auto& c : dozez::testing::not_files(1024)) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir / c.what;
    c.put(file);
    // Opening a FIFO for reading normally blocks until a writer comes. The watch starts before
    // both reads, so the one check at the end covers the plain and the secret reader.
    dozez::testing::FifoWatch watch(file);
    const auto read = read_file(file, 1024);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().refused());
    EXPECT_THAT(read.error().why, ::testing::StartsWith(c.why));
    EXPECT_FALSE(read_secret_file(file, 1024));
    EXPECT_FALSE(watch.waited()) << "a read waited on the FIFO";
  }
}

TEST(MoveAside, NeverOverwritesAnEarlierCopyAndSaysWhereItWent) {
  TempDir dir;
  const auto file = dir / "memory.vmem";
  for (const char* content : {"one", "two", "three"}) {
    // The previous round moved the file away, so each round creates it anew and finds one more
    // damaged copy in its way.
    write_text(file, content);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(move_aside(file, "corrupt"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (std::string(content) == "one") {
      EXPECT_EQ(err, "dozez: memory.vmem corrupt — preserving as memory.vmem.damaged\n");
    }
  }
  EXPECT_FALSE(entry_exists(file));
  EXPECT_EQ(read_text(dir / "memory.vmem.damaged"), "one");
  EXPECT_EQ(read_text(dir / "memory.vmem.damaged.1"), "two");
  EXPECT_EQ(read_text(dir / "memory.vmem.damaged.2"), "three");
}

TEST(MoveAside, FailsForAMissingFile) {
  TempDir dir;
  EXPECT_FALSE(move_aside(dir / "absent", "corrupt"));
}

TEST(RenameNoReplace, RefusesAnOccupiedTarget) {
  TempDir dir;
  write_text(dir / "a", "a");
  write_text(dir / "b", "b");
  // A plain POSIX rename would silently replace b.
  auto r = rename_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(read_text(dir / "b"), "b");
  // This also shows that the refused call left a in place.
  ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c"));
  EXPECT_EQ(read_text(dir / "c"), "a");
}

TEST(EntryExists, CountsDanglingLinks) {
  TempDir dir;
  fs::create_symlink(dir / "nowhere", dir / "link");
  // The link itself is what counts; a check that follows links, as fs::exists does, would say no.
  EXPECT_TRUE(entry_exists(dir / "link"));
  EXPECT_FALSE(entry_exists(dir / "nowhere"));
}

TEST(SafeComponent, AcceptsPlainNamesOnly) {
  for (const char* ok : {"3fa8c21b", "7", "voice 1.wav", "a..b", ".melt", "n\xC3\xA9"}) {
    EXPECT_TRUE(is_safe_component(ok)) << ok;
  }
  // One byte over the usual 255-byte limit for a file name.
  const std::string long_name(256, 'a');
  // Backslash, colon, star and a trailing dot or space are legal in Linux names but refused all
  // the same.
  for (std::string bad : {std::string(), std::string("."), std::string(".."),
                          std::string("../x"), std::string("a/b"), std::string("a\\b"),
                          std::string("/abs"), std::string("c:x"), std::string("a\nb"),
                          std::string("a\0b", 3), std::string("a*"), std::string("end."),
                          std::string("end "), long_name}) {
    EXPECT_FALSE(is_safe_component(bad)) << bad;
  }
}

TEST(FileMutex, OneMutexPerFileWhateverTheSpelling) {
  TempDir dir;
  auto& a = file_mutex(dir / "daemon.json");
  // Neither the file nor "sub" exists, so the spellings must be matched without looking the path
  // up on disk.
  auto& b = file_mutex(dir / "sub" / ".." / "daemon.json");
  auto& c = file_mutex(dir / "vesks.json");
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
}
