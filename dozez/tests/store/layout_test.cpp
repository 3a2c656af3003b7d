#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <optional>
#include <thread>

#include "store/files.hpp"
#include "store/graveyard.hpp"
#include "store/keystore_files.hpp"
#include "store/layout.hpp"
#include "store/registry.hpp"
#include "store/vesk_state.hpp"
#include "support/temp_dir.hpp"

using namespace dozez::store;
using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;

namespace {

void make_vesk(const TempDir& data, const std::string& id) {
  fs::create_directories(data / "vesks" / id);
  write_text(data / "vesks" / id / "state.json", "{}");
}

// When the keystores of these tests were sealed: any time will do, so long as it is known.
constexpr std::time_t kSealed = 1'700'000'000;

// Dates `file` to `when` and gives that time as the console gives a time of day.
std::string sealed_at(const fs::path& file, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%H:%M:%S", &local));
}

// The state of a Vesk minted at `when`.
PersistState minted(std::time_t when) {
  PersistState state;
  state.name = "Ada";
  state.ceremony_done = true;
  state.created_at = static_cast<std::uint64_t>(when);
  return state;
}

std::vector<std::string> ids(const std::vector<VeskEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

}  // namespace

TEST(Reconcile, CreatesTheDataDirectoryButNoRegistry) {
  TempDir root;
  const auto data = root / "nested" / "data";
  auto r = reconcile(data);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, data);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_FALSE(entry_exists(data / "vesks.json"));
}

TEST(Reconcile, FailsWhenTheDataDirectoryCannotBeMade) {
  TempDir root;
  write_text(root / "file", "x");
  EXPECT_FALSE(reconcile(root / "file" / "data"));
}

TEST(Reconcile, DataWideMarkerEmptiesEverything) {
  TempDir data;
  for (const char* f : {"keystore.vk", "daemon.json", "vesks.json", ".melt"}) write_text(data / f, "1");
  make_vesk(data, "a");
  fs::create_directories(data / "logs");
  ASSERT_TRUE(reconcile(data.path()));
  EXPECT_TRUE(fs::is_empty(data.path()));
}

TEST(Reconcile, VeskMarkerRemovesItsFolderAndItsRowOnly) {
  TempDir data;
  make_vesk(data, "a");
  make_vesk(data, "b");
  make_vesk(data, "unregistered");
  write_text(data / "vesks" / "b" / ".melt", "1");
  ASSERT_TRUE(save_registry(data.path(), {{"a", 0, false}, {"b", 1, false}}));
  write_text(data / "keystore.vk", "kept");

  ASSERT_TRUE(reconcile(data.path()));
  EXPECT_FALSE(entry_exists(data / "vesks" / "b"));
  EXPECT_TRUE(entry_exists(data / "vesks" / "a" / "state.json"));
  EXPECT_TRUE(entry_exists(data / "vesks" / "unregistered"));
  EXPECT_EQ(read_text(data / "keystore.vk"), "kept");
  EXPECT_EQ(ids(load_registry(data.path())), std::vector<std::string>{"a"});
}

// A create or first mint that drew a phrase and whose daemon ended before its answer went out
// used to leave its keystore.vk: the next start found a sealed vault whose words nobody had seen.
// Now its keystore waits as keystore.vk.unshown, and its newborn's folder is marked: the start
// removes both, and says so, with the time it was sealed and nothing it cannot know. Where
// keystore.vk stands (the daemon ended after the keystore took its place, before the marker
// went) the newborn stays and only the marker goes. An older Vesk, minted before the keystore was
// sealed, is none of its and stays.
TEST(Reconcile, WhatWasSealedForWordsNeverShownGoesAtTheStart) {
  struct Case {
    std::string what;
    bool shown;
  };
  for (const Case& c : {Case{"never shown", false}, Case{"shown", true}}) {
    SCOPED_TRACE(c.what);
    TempDir data;
    make_vesk(data, "older");
    make_vesk(data, "newborn");
    write_text(data / "vesks" / "newborn" / ".unshown", "1");
    ASSERT_TRUE(save_registry(data.path(), {{"older", 0, false}, {"newborn", 1, false}}));
    write_text(data / (c.shown ? "keystore.vk" : "keystore.vk.unshown"), "sealed");
    const std::string at = sealed_at(data / (c.shown ? "keystore.vk" : "keystore.vk.unshown"), kSealed);

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(reconcile(data.path()));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(entry_exists(data / "keystore.vk.unshown"));
    EXPECT_TRUE(entry_exists(data / "vesks" / "older" / "state.json"));
    if (c.shown) {
      EXPECT_EQ(printed, "");
      EXPECT_EQ(read_text(data / "keystore.vk"), "sealed");
      EXPECT_TRUE(entry_exists(data / "vesks" / "newborn" / "state.json"));
      EXPECT_FALSE(entry_exists(data / "vesks" / "newborn" / ".unshown"));
      EXPECT_EQ(ids(load_registry(data.path())), (std::vector<std::string>{"older", "newborn"}));
    } else {
      EXPECT_EQ(printed, "dozez: keystore.vk.unshown removed: it sealed a new recovery phrase at " + at +
                             " and never took its place as keystore.vk, so nothing under it is kept — if you were "
                             "shown words at " + at + " or soon after, they open nothing; create again\n");
      EXPECT_FALSE(entry_exists(data / "keystore.vk"));
      EXPECT_FALSE(entry_exists(data / "vesks" / "newborn"));
      EXPECT_EQ(ids(load_registry(data.path())), std::vector<std::string>{"older"});
    }
  }
}

// A keystore whose words went out but that could not take its place (an earlier daemon's rename
// refused) used to be removed by the next start as if its words were never shown, while a Vesk
// minted under it afterwards stayed registered: that Vesk was orphaned. A registered Vesk minted
// since the keystore was sealed, and not a newborn still marked, shows that its words went out:
// the keystore is put in place (or kept under its name when that too is refused: the vault routes'
// tests), never removed; and so is it while the registry does not read.
TEST(Reconcile, AKeystoreThatVesksLiveUnderIsPutInPlaceNeverRemoved) {
  for (const bool unread : {false, true}) {
    SCOPED_TRACE(unread ? "the registry unread" : "the registry read");
    TempDir data;
    const fs::path unshown = data / "keystore.vk.unshown";
    write_text(unshown, "sealed");
    const std::string at = sealed_at(unshown, kSealed);
    make_vesk(data, "older");
    ASSERT_TRUE(save_state(data / "vesks" / "older", minted(kSealed - 3600)));
    fs::create_directories(data / "vesks" / "sibling");
    ASSERT_TRUE(save_state(data / "vesks" / "sibling", minted(kSealed + 60)));
    ASSERT_TRUE(save_registry(data.path(), {{"older", 0, false}, {"sibling", 1, false}}));
    if (unread) write_text(data / "vesks.json", "[{\"id\":");

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(reconcile(data.path()));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(entry_exists(data / "vesks" / "older" / "state.json"));
    EXPECT_TRUE(entry_exists(data / "vesks" / "sibling" / "state.json"));
    if (unread) {
      EXPECT_EQ(read_text(unshown), "sealed");
      EXPECT_FALSE(entry_exists(data / "keystore.vk"));
      EXPECT_EQ(printed.find("dozez: keystore.vk.unshown kept: vesks.json does not read, so Vesks registered here "
                             "may live under the recovery phrase it sealed at " + at + "\n"),
                0u)
          << printed;
    } else {
      EXPECT_FALSE(entry_exists(unshown));
      EXPECT_EQ(read_text(data / "keystore.vk"), "sealed");
      EXPECT_EQ(printed, "dozez: keystore.vk.unshown put in place as keystore.vk: Vesks registered here live under "
                         "the recovery phrase it sealed at " + at + " — unlock with your passphrase\n");
      EXPECT_EQ(ids(load_registry(data.path())), (std::vector<std::string>{"older", "sibling"}));
    }
  }
}

// A mint ended between making its newborn's folder and writing into it (the first mint's marker,
// a sibling's first file) used to leave an empty vesks/<id> with no registry row that no start
// removed. The start removes such a folder and says so; a registered one, one with anything in it
// (a sibling's first files, which its retry completes), and all of them while the registry does
// not read, stay.
TEST(Reconcile, AnEmptyFolderNoVeskIsRegisteredUnderGoes) {
  for (const bool unread : {false, true}) {
    SCOPED_TRACE(unread ? "the registry unread" : "the registry read");
    TempDir data;
    fs::create_directories(data / "vesks" / "cut");
    fs::create_directories(data / "vesks" / "cut-while-marking");
    write_text(atomic_temp_path(data / "vesks" / "cut-while-marking" / ".unshown", INT_MAX, 0), "1");
    fs::create_directories(data / "vesks" / "registered");
    make_vesk(data, "sibling-files");
    ASSERT_TRUE(save_registry(data.path(), {{"registered", 0, false}}));
    if (unread) write_text(data / "vesks.json", "[{\"id\":");

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(reconcile(data.path()));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(entry_exists(data / "vesks" / "registered"));
    EXPECT_TRUE(entry_exists(data / "vesks" / "sibling-files" / "state.json"));
    EXPECT_EQ(entry_exists(data / "vesks" / "cut"), unread);
    EXPECT_EQ(entry_exists(data / "vesks" / "cut-while-marking"), unread);
    if (!unread) {
      // One line each, in the order the folder lists them.
      const std::string cut = "dozez: vesks/cut removed: an empty folder that no Vesk is registered under\n";
      const std::string marking =
          "dozez: vesks/cut-while-marking removed: an empty folder that no Vesk is registered under\n";
      EXPECT_TRUE(printed == cut + marking || printed == marking + cut) << printed;
    }
  }
}

TEST(Reconcile, DropsFolderlessRowsKeepingOrder) {
  TempDir data;
  make_vesk(data, "first");
  make_vesk(data, "third");
  ASSERT_TRUE(save_registry(data.path(), {{"first", 0, false}, {"second", 1, false}, {"third", 2, true}}));
  ASSERT_TRUE(reconcile(data.path()));
  EXPECT_EQ(read_text(data / "vesks.json"),
            "[\n"
            "  {\n"
            "    \"id\": \"first\",\n"
            "    \"index\": 0,\n"
            "    \"legacy_oracle\": false\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"third\",\n"
            "    \"index\": 2,\n"
            "    \"legacy_oracle\": true\n"
            "  }\n"
            "]");
}

TEST(Reconcile, LeavesACompleteRegistryAlone) {
  TempDir data;
  make_vesk(data, "a");
  const std::string text = "[{\"id\": \"a\", \"index\": 0}]";  // not our layout: a rewrite would show
  write_text(data / "vesks.json", text);
  const auto before = fs::last_write_time(data / "vesks.json");
  ASSERT_TRUE(reconcile(data.path()));
  EXPECT_EQ(read_text(data / "vesks.json"), text);
  EXPECT_EQ(fs::last_write_time(data / "vesks.json"), before);
}

TEST(Reconcile, ReportsADamagedRegistryAndLeavesItUntouched) {
  TempDir data;
  const std::string text = "[{\"id\": \"gone\"}]";
  write_text(data / "vesks.json", text);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(reconcile(data.path()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "dozez: vesks.json is damaged: missing field `[0].index` at line 1 column 15 — left "
            "untouched\n");
  EXPECT_EQ(read_text(data / "vesks.json"), text);
}

// A crash between write_atomic's write and its rename used to leave the temporary file for ever.
TEST(Reconcile, RemovesTheTemporaryFilesACrashLeftInEveryWritersFolder) {
  TempDir root;
  const fs::path data = root / "data";
  const fs::path home = data / "vesks" / "a";
  fs::create_directories(home / "voices");
  fs::create_directories(graveyard_folder(data));
  write_text(data / "vesks.json", "[{\"id\": \"a\", \"index\": 0}]");
  const fs::path files[] = {keystore_path(data),        data / "vesks.json",
                            data / "daemon.json",       home / "state.json",
                            home / "settings.json",     home / "memory.vmem",
                            home / ".melt",             home / "voices" / "manifest.json",
                            home / "voices" / "1.wav",  graveyard_folder(data) / "b.json"};
  // Left by this very process id (an earlier daemon's, used again) and by one that has ended.
  std::vector<fs::path> leftovers;
  for (const fs::path& f : files) {
    leftovers.push_back(atomic_temp_path(f, static_cast<int>(::getpid()), 3));
    leftovers.push_back(atomic_temp_path(f, INT_MAX, 0));
  }
  for (const fs::path& t : leftovers) write_text(t, "half written");
  // Another live process may be writing this one right now; other names are not the writer's.
  const fs::path in_use = atomic_temp_path(data / "daemon.json", static_cast<int>(::getppid()), 1);
  write_text(in_use, "being written");
  write_text(home / "notes.tmp-1-2", "kept");

  ASSERT_TRUE(reconcile(data));
  for (const fs::path& t : leftovers) EXPECT_FALSE(entry_exists(t)) << t;
  EXPECT_TRUE(entry_exists(in_use));
  EXPECT_TRUE(entry_exists(home / "notes.tmp-1-2"));
  EXPECT_TRUE(entry_exists(home / "voices"));
  EXPECT_EQ(load_registry(data), (std::vector<VeskEntry>{{"a", 0, false}}));
}

TEST(VeskDir, CreatesTheFolderAndRefusesUnsafeIds) {
  TempDir data;
  auto dir = vesk_dir(data.path(), "3fa8c21b");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, data / "vesks" / "3fa8c21b");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_TRUE(vesk_dir(data.path(), "3fa8c21b"));  // again: fine

  for (const char* bad : {"..", "../x", "", "a/b"}) {
    auto r = vesk_dir(data.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::errc::invalid_argument);
  }
  EXPECT_FALSE(entry_exists(data / "x"));
}

TEST(RemoveVeskDir, RemovesTheFolderAndNothingElse) {
  TempDir data;
  make_vesk(data, "a");
  make_vesk(data, "b");
  EXPECT_TRUE(remove_vesk_dir(data.path(), "a"));
  EXPECT_FALSE(entry_exists(data / "vesks" / "a"));
  EXPECT_TRUE(entry_exists(data / "vesks" / "b"));
  EXPECT_TRUE(remove_vesk_dir(data.path(), "never-was"));
  EXPECT_FALSE(remove_vesk_dir(data.path(), ".."));
  EXPECT_TRUE(entry_exists(data / "vesks" / "b"));
}

TEST(RemoveVeskDir, GivesUpAfterFiveAttemptsAndFiveWaits) {
  TempDir data;
  make_vesk(data, "stuck");
  int removes = 0;
  std::vector<std::chrono::milliseconds> waits;
  const bool gone = detail::remove_dir_retrying(
      data / "vesks" / "stuck",
      {[&](const fs::path&) { ++removes; }, [&](std::chrono::milliseconds ms) { waits.push_back(ms); }});
  EXPECT_FALSE(gone);
  EXPECT_EQ(removes, 5);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(120)));
}

TEST(RemoveVeskDir, SucceedsOnTheAttemptThatRemovesIt) {
  TempDir data;
  make_vesk(data, "slow");
  int removes = 0, waits = 0;
  const bool gone = detail::remove_dir_retrying(
      data / "vesks" / "slow",
      {[&](const fs::path& p) {
         if (++removes == 3) fs::remove_all(p);
       },
       [&](std::chrono::milliseconds) { ++waits; }});
  EXPECT_TRUE(gone);
  EXPECT_EQ(removes, 3);
  EXPECT_EQ(waits, 2);
}

TEST(MarkMelting, WritesTheMarkerThatReconcileHonours) {
  TempDir data;
  make_vesk(data, "a");
  mark_melting(data / "vesks" / "a");
  EXPECT_EQ(read_text(data / "vesks" / "a" / ".melt"), "1");
  ASSERT_TRUE(reconcile(data.path()));
  EXPECT_FALSE(entry_exists(data / "vesks" / "a"));
}

TEST(FlatLayout, StateOrMemoryMakeAFlatLayout) {
  struct Case {
    const char* file;
    bool flat;
  } cases[] = {{"state.json", true},   {"memory.vmem", true},  {"memory.vmem.damaged", false},
               {"settings.json", false}, {"avatar.dat", false}};
  for (const auto& c : cases) {
    TempDir data;
    write_text(data / c.file, "x");
    EXPECT_EQ(has_flat_files(data.path()), c.flat) << c.file;
  }
}

TEST(FlatLayout, MigrationMovesTheFilesAndVoiceFoldersOnly) {
  TempDir data;
  for (const char* f : {"state.json", "memory.vmem", "settings.json", "avatar.dat", "keystore.vk"}) {
    write_text(data / f, f);
  }
  fs::create_directories(data / "voice");
  write_text(data / "voice" / "x.wav", "w");
  write_text(data / "voices", "a file, not the folder");

  auto folder = migrate_flat_layout(data.path(), "3fa8c21b");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, data / "vesks" / "3fa8c21b");
  for (const char* f : {"state.json", "memory.vmem", "settings.json", "avatar.dat"}) {
    EXPECT_EQ(read_text(*folder / f), f);
    EXPECT_FALSE(entry_exists(data / f));
  }
  EXPECT_EQ(read_text(*folder / "voice" / "x.wav"), "w");
  EXPECT_EQ(read_text(data / "voices"), "a file, not the folder");
  EXPECT_FALSE(entry_exists(*folder / "voices"));
  EXPECT_EQ(read_text(data / "keystore.vk"), "keystore.vk");
  EXPECT_FALSE(has_flat_files(data.path()));
}

TEST(FlatLayout, MigrationNeverOverwritesTheVeskFolder) {
  TempDir data;
  write_text(data / "memory.vmem", "flat");
  fs::create_directories(data / "vesks" / "a");
  write_text(data / "vesks" / "a" / "memory.vmem", "newer");
  ASSERT_TRUE(migrate_flat_layout(data.path(), "a"));
  EXPECT_EQ(read_text(data / "vesks" / "a" / "memory.vmem"), "newer");
  EXPECT_EQ(read_text(data / "memory.vmem"), "flat");
}

TEST(FlatLayout, MigrationRefusesAnUnsafeId) {
  TempDir data;
  write_text(data / "state.json", "x");
  EXPECT_FALSE(migrate_flat_layout(data.path(), "../elsewhere"));
  EXPECT_EQ(read_text(data / "state.json"), "x");
}
