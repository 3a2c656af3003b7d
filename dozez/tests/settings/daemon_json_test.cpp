/*
 * Exercises daemon.json as a store shared by several settings: the owner's name is read and
 * written through the settings functions, other sections through modify, read_section and
 * read_root. Most tests put a file into a fresh folder, make a change, then compare the result,
 * the error and the bytes left on disk. Reads give none or an empty root for damaged content,
 * while a write sets that content aside first; a file that cannot be read, or whose root is no
 * object, makes the write fail and stays as it was. The last tests change a process-wide
 * environment variable, which their fixture puts back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "settings/daemon_json.hpp"
#include "settings/settings.hpp"
#include "store/files.hpp"
#include "support/descriptor_limit.hpp"
#include "support/temp_dir.hpp"

namespace dozez {

using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;

namespace {
// Success value for the change callbacks. It has the full expected type because a lambda's return
// statements must all deduce the same one, and the failing branches return that type too.
std::expected<void, std::string> ok() { return {}; }
}  // namespace

TEST(OwnerSettings, FirstWriteCreatesTheFileTrimmedAndPretty) {
  TempDir data;
  EXPECT_FALSE(settings::owner_username(data.path()));
  // Outer blanks go and inner ones stay: the spaces and the tab around "night owl" are cut, the
  // space between the words is kept.
  ASSERT_TRUE(settings::set_owner_username(data.path(), "  night owl \t"));
  EXPECT_EQ(read_text(data / "daemon.json"),
            "{\n"
            "  \"owner\": {\n"
            "    \"username\": \"night owl\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(settings::owner_username(data.path()), "night owl");
}

TEST(OwnerSettings, BlankNameRemovesItButKeepsTheSection) {
  TempDir data;
  ASSERT_TRUE(settings::set_owner_username(data.path(), "owl"));
  // The three bytes are U+3000, the ideographic space in UTF-8, so trimming has to know more than
  // ASCII blanks for this name to count as blank.
  ASSERT_TRUE(settings::set_owner_username(data.path(), " \xE3\x80\x80 "));
  EXPECT_EQ(read_text(data / "daemon.json"), "{\n  \"owner\": {}\n}");
  EXPECT_FALSE(settings::owner_username(data.path()));
}

TEST(OwnerSettings, StoredEmptyOrMistypedNamesReadAsNone) {
  // In turn: an empty name, a number as the name, no name, a section that is a string, and no
  // section. A reader gets none for each and no error.
  for (const char* text : {R"({"owner": {"username": ""}})", R"({"owner": {"username": 5}})",
                           R"({"owner": {}})", R"({"owner": "owl"})", R"({"other": 1})"}) {
    TempDir data;
    write_text(data / "daemon.json", text);
    EXPECT_FALSE(settings::owner_username(data.path())) << text;
  }
}

TEST(DaemonJson, NonObjectRootRefusesEveryWriteAndStaysUnchanged) {
  TempDir data;
  const std::string text = "[1, 2]";
  write_text(data / "daemon.json", text);
  auto r = settings::set_owner_username(data.path(), "owl");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "daemon.json is not an object");
  auto m = daemon_json::modify(data.path(), [](nlohmann::json& root) {
    // A string key on a JSON array throws in nlohmann::json, so the root has to be checked before
    // this callback runs.
    root["mirrorDir"] = "x";
    return ok();
  });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "daemon.json is not an object");
  EXPECT_EQ(read_text(data / "daemon.json"), text);
  // The section reader folds this case into none; read_root below is the one that reports why.
  EXPECT_FALSE(daemon_json::read_section(data.path(), "owner"));
  EXPECT_EQ(daemon_json::read_root(data.path()).error(), "daemon.json is not an object");
}

TEST(DaemonJson, MistypedObjectSectionRefusesItsWriteOnly) {
  TempDir data;
  const std::string text = R"({"owner": "owl", "mining": 3})";
  write_text(data / "daemon.json", text);
  auto r = settings::set_owner_username(data.path(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "daemon.json owner is not an object");
  auto mining = daemon_json::modify(data.path(), [](nlohmann::json& root) {
    auto section = daemon_json::object_section(root, "mining");
    // object_section's success value is a pointer to the section, so its result can't be returned
    // as it is: the error is wrapped again in the callback's own type.
    if (!section) return std::expected<void, std::string>(std::unexpected(section.error()));
    return ok();
  });
  EXPECT_EQ(mining.error(), "daemon.json mining is not an object");
  // Neither refused write touched the file, not even its spacing.
  EXPECT_EQ(read_text(data / "daemon.json"), text);
}

TEST(DaemonJson, DamagedFileGivesDefaultsAndIsKeptAsideWhenReplaced) {
  // The first text breaks off inside a string; the second is complete, but its 0xFF byte is not
  // valid UTF-8, which the JSON parser rejects as well.
  for (const std::string& text : {std::string("{\"owner\": {\"username\": \"ow"),
                                 std::string("{\"owner\": {\"username\": \"o\xFF\"}}")}) {
    TempDir data;
    write_text(data / "daemon.json", text);
    EXPECT_FALSE(settings::owner_username(data.path()));
    EXPECT_FALSE(daemon_json::read_section(data.path(), "owner"));
    // Damaged text reads as an empty object and not as an error, unlike a valid root of another
    // type, so a write can start afresh from it.
    EXPECT_EQ(*daemon_json::read_root(data.path()), nlohmann::json::object());

    ::testing::internal::CaptureStderr();
    // Capture starts after the reads above, so the notice compared below comes from the write,
    // which moves the old bytes aside before the new file takes their place.
    ASSERT_TRUE(settings::set_owner_username(data.path(), "owl"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "dozez: daemon.json is not valid JSON — preserving as daemon.json.damaged\n");
    EXPECT_EQ(settings::owner_username(data.path()), "owl");
    EXPECT_EQ(read_text(data / "daemon.json.damaged"), text);
  }
}

// A file that could not be read is no damaged file: set aside, it would be replaced by one
// holding the writer's section alone, and every other setting lost.
TEST(DaemonJson, ShortOfDescriptorsAWriteFailsAndTheFileStaysWhole) {
  TempDir data;
  const std::string text = R"({"announceBlocks": false, "chainWindow": {"mode": "electrum"},
    "mining": {"enabled": true, "intensity": 0.3}, "owner": {"username": "old"}})";
  write_text(data / "daemon.json", text);

  ::testing::internal::CaptureStderr();
  std::expected<void, daemon_json::Failure> r;
  {
    // The limit lasts for this block alone: the checks after it open files themselves and need
    // descriptors again.
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    r = settings::set_owner_username(data.path(), "owl");
  }
  // Silence shows that the write did not take the unreadable file for a damaged one, which would
  // have printed the notice about preserving it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  // The code lets a caller tell a passing shortage from other failures without parsing the text.
  EXPECT_TRUE(store::shortage(r.error().code)) << r.error();
  EXPECT_EQ(r.error().text(), "cannot read daemon.json: Too many open files");
  EXPECT_EQ(read_text(data / "daemon.json"), text);
  EXPECT_FALSE(store::entry_exists(data / "daemon.json.damaged"));

  // The same write goes through once descriptors are back, and changes the owner's name alone.
  ASSERT_TRUE(settings::set_owner_username(data.path(), "owl"));
  auto root = daemon_json::read_root(data.path());
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, nlohmann::json::parse(R"({"announceBlocks": false, "chainWindow": {"mode": "electrum"},
    "mining": {"enabled": true, "intensity": 0.3}, "owner": {"username": "owl"}})"));
}

// A link to nothing is no file the daemon wrote, but nor is it damaged content: it stays for the
// owner to mend, and no write goes through it.
TEST(DaemonJson, ALinkToNothingFailsTheWriteAndStays) {
  TempDir data;
  std::filesystem::create_symlink(data / "elsewhere.json", data / "daemon.json");
  ::testing::internal::CaptureStderr();
  auto r = settings::set_owner_username(data.path(), "owl");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  // The system error is the one an absent file gives, yet an absent file is simply created. The
  // link's own presence has to decide between the two.
  EXPECT_EQ(r.error(), "cannot read daemon.json: No such file or directory");
  EXPECT_TRUE(std::filesystem::is_symlink(data / "daemon.json"));
  // Writing through the link would have created this target.
  EXPECT_FALSE(store::entry_exists(data / "elsewhere.json"));
  EXPECT_FALSE(store::entry_exists(data / "daemon.json.damaged"));
}

TEST(DaemonJson, WritingASectionKeepsTheOthersSortedAndRenumbered) {
  TempDir data;
  // Input chosen to show what a rewrite alters: keys come out sorted at every depth, arrays keep
  // their order, and numbers are printed anew from their values, so 2.50 becomes 2.5 and 1.0e16
  // becomes 1e16. The owner's "note" shows that a write replaces one member and not the whole
  // section.
  write_text(data / "daemon.json", R"({
    "zExtra": [1, 2.50, {"b": 1, "a": 2}],
    "mining": {"intensity": 1.0e16, "enabled": true, "beneficiary": "x"},
    "owner": {"username": "old", "note": "kept"},
    "chainWindow": {"mode": "electrum", "electrumServer": "127.0.0.1:50001"},
    "announceBlocks": false,
    "asrModelSize": "small"
  })");
  ASSERT_TRUE(settings::set_owner_username(data.path(), "owl"));
  EXPECT_EQ(read_text(data / "daemon.json"),
            "{\n"
            "  \"announceBlocks\": false,\n"
            "  \"asrModelSize\": \"small\",\n"
            "  \"chainWindow\": {\n"
            "    \"electrumServer\": \"127.0.0.1:50001\",\n"
            "    \"mode\": \"electrum\"\n"
            "  },\n"
            "  \"mining\": {\n"
            "    \"beneficiary\": \"x\",\n"
            "    \"enabled\": true,\n"
            "    \"intensity\": 1e16\n"
            "  },\n"
            "  \"owner\": {\n"
            "    \"note\": \"kept\",\n"
            "    \"username\": \"owl\"\n"
            "  },\n"
            "  \"zExtra\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {\n"
            "      \"a\": 2,\n"
            "      \"b\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(DaemonJson, WriteFailureNamesTheOsError) {
  TempDir root;
  // With the folder absent the file counts as not there yet, so reading passes and the write is
  // the step that fails. The folder is not created on the way.
  auto r = settings::set_owner_username(root / "missing", "owl");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot write daemon.json: No such file or directory");
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
}

TEST(DaemonJson, FailedChangeWritesNothing) {
  TempDir data;
  auto r = daemon_json::modify(data.path(), [](nlohmann::json& root) {
    // The change is made before the callback fails, so it must be dropped with the in-memory root;
    // the file is not even created.
    root["x"] = 1;
    return std::expected<void, std::string>(std::unexpected("no"));
  });
  EXPECT_EQ(r.error(), "no");
  EXPECT_FALSE(store::entry_exists(data / "daemon.json"));
}

TEST(DaemonJson, SectionReaderReturnsTheMemberAsStored) {
  TempDir data;
  write_text(data / "daemon.json", R"({"announceBlocks": true, "mirrorDir": 5})");
  // No type is checked here: a bool and a number come back as they stand, and judging them is left
  // to the caller.
  EXPECT_EQ(daemon_json::read_section(data.path(), "announceBlocks"), nlohmann::json(true));
  EXPECT_EQ(daemon_json::read_section(data.path(), "mirrorDir"), nlohmann::json(5));
  EXPECT_FALSE(daemon_json::read_section(data.path(), "mining"));
}

// Writers of different sections run on different threads (handlers, the miner); each
// read-modify-write must see the other's last change.
TEST(DaemonJson, ConcurrentWritersOfDifferentSectionsLoseNothing) {
  TempDir data;
  constexpr int kRounds = 200;
  std::thread miner([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Reading, changing and writing must form one step. If both threads read the same state, the
      // later write would put back the other section's older value.
      auto r = daemon_json::modify(data.path(), [&](nlohmann::json& root) {
        auto section = daemon_json::object_section(root, "mining");
        if (!section) return std::expected<void, std::string>(std::unexpected(section.error()));
        (**section)["intensity"] = i;
        return ok();
      });
      // A failed ASSERT returns from this lambda alone and ends this thread's loop; both joins
      // below are still reached.
      ASSERT_TRUE(r) << r.error();
    }
  });
  std::thread owner([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto r = settings::set_owner_username(data.path(), "owner " + std::to_string(i));
      ASSERT_TRUE(r) << r.error();
    }
  });
  miner.join();
  owner.join();
  auto mining = daemon_json::read_section(data.path(), "mining");
  ASSERT_TRUE(mining);
  // Each section has one writer counting upwards, so the value left must be that of its last
  // round, 199.
  EXPECT_EQ((*mining)["intensity"], kRounds - 1);
  EXPECT_EQ(settings::owner_username(data.path()), "owner " + std::to_string(kRounds - 1));
}

// The environment belongs to the whole process, so the value found before a test is put back after
// it, whether the test passed or failed.
class DataDirVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since the pointer from getenv may not outlive the next setenv.
    if (const char* v = std::getenv("VESKS_DATA_DIR")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("VESKS_DATA_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("VESKS_DATA_DIR");
    }
  }
  // None means the variable was unset, which differs from set but empty: the first is restored by
  // unsetenv, the second by setenv.
  std::optional<std::string> saved_;
};

TEST_F(DataDirVariable, TakenExactlyAsSetElseData) {
  ::unsetenv("VESKS_DATA_DIR");
  EXPECT_EQ(settings::data_dir(), "data");
  ::setenv("VESKS_DATA_DIR", "", 1);
  // Set but empty is taken at its word and does not fall back to "data".
  EXPECT_EQ(settings::data_dir(), "");
  ::setenv("VESKS_DATA_DIR", " my data ", 1);
  EXPECT_EQ(settings::data_dir(), " my data ");
  ::setenv("VESKS_DATA_DIR", "bad\xFF", 1);
  // The 0xFF byte makes the value invalid UTF-8, and such a value counts as if none were set.
  EXPECT_EQ(settings::data_dir(), "data");
}

TEST_F(DataDirVariable, OwnerOperationsFindTheFileThroughIt) {
  TempDir data;
  ::setenv("VESKS_DATA_DIR", data.path().c_str(), 1);
  // The overloads without a folder look it up through the variable, so they must meet the same
  // file as the explicit path below.
  ASSERT_TRUE(settings::set_owner_username("owl"));
  EXPECT_EQ(settings::owner_username(), "owl");
  EXPECT_EQ(daemon_json::path(), data / "daemon.json");
  EXPECT_TRUE(store::entry_exists(data / "daemon.json"));
}

}  // namespace dozez
