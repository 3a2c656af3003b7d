// One mirror pass over temporary folders: what is copied, skipped and kept, the folder setting,
// folders that would copy themselves, and failures part-way through a copy.
#include <gmock/gmock.h>

#include "settings/daemon_json.hpp"
#include "support.hpp"

namespace dozez::mirror::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fixture holds one mirror over the temporary data folder, with a copy function that a test
// can make fail for a chosen file. The function is handed only two open descriptors, so fd_path
// turns the source's descriptor back into a path to learn which file is being copied.
class MirrorPass : public MirrorFolders {
 protected:
  // Fails, part-way, the copy of the file whose name is fail_name_; copies the rest.
  MirrorState mirror_{data(), [this](int from, int to) {
                        // An empty fail_name_ means no failure. Only the last path component is
                        // compared, so a file of that name fails in whichever folder it stands.
                        if (!fail_name_.empty() && fd_path(from).filename() == fail_name_) {
                          return half_then_full_disk(from, to);
                        }
                        return store::copy_bytes(from, to);
                      }};
  // Read at each copy rather than captured by value, so a test can set it before one pass and
  // clear it before the next on the same mirror_.
  std::string fail_name_;
};

TEST_F(MirrorPass, WithoutAUsableFolderAPassOnlyClearsTheFolder) {
  write_file(data() / "a", "x");
  // In order: no settings file, a value that is not a string, a blank one, JSON that is not an
  // object, and JSON cut short. The empty string is the loop's sign for removing the file.
  for (const std::string setting : {"", R"({"mirrorDir": 5})", R"({"mirrorDir": "  \t "})", "[1]", "{"}) {
    SCOPED_TRACE(setting);
    if (setting.empty()) {
      fs::remove(data() / "daemon.json");
    } else {
      write_text(data() / "daemon.json", setting);
    }
    EXPECT_EQ(mirror_.sync_once(), 0u);
    // Equality with a default status also demands that there is no error and no time of a last
    // pass, so an unusable setting counts as the mirror being off, not as a failure.
    EXPECT_EQ(mirror_.status(), MirrorStatus{});
  }
  // daemon.json is here because the last setting wrote it. Listing from the root shows that no
  // mirror folder was made anywhere beside the data.
  EXPECT_THAT(files_under(root_.path()), ElementsAre("home/data/a", "home/data/daemon.json"));
}

TEST_F(MirrorPass, SetDirTrimsTheFolderAndABlankOneRemovesTheKey) {
  write_text(data() / "daemon.json", R"({"owner": {"username": "ada"}})");
  ASSERT_TRUE(mirror_.set_dir("  " + target().string() + "\n"));
  EXPECT_EQ(daemon_json::read_section(data(), "mirrorDir"), nlohmann::json(target().string()));

  ASSERT_TRUE(mirror_.set_dir(" \t "));
  // The key has to be gone, not stored as blank text, while the other sections of the same file
  // survive the rewrite.
  EXPECT_EQ(daemon_json::read_section(data(), "mirrorDir"), std::nullopt);
  EXPECT_EQ(daemon_json::read_section(data(), "owner"), nlohmann::json::parse(R"({"username": "ada"})"));
  EXPECT_FALSE(fs::exists(target())) << "the folder is neither created nor tested";

  // An array has no place for a key, so set_dir must report this and not replace the file with a
  // fresh object.
  write_text(data() / "daemon.json", "[]");
  EXPECT_EQ(mirror_.set_dir(target().string()), std::unexpected(std::string("daemon.json is not an object")));
}

TEST_F(MirrorPass, CopiesTheDataAndTheGraveyardAndSkipsLogsAndWritersTemporaries) {
  write_file(data() / "vesks.json", "[]");
  write_file(data() / "logs/fulcrum.log", "noise");
  // The skipped name applies to a plain file at any depth as well as to the top folder, so this
  // one is missing from the expected list. The match is case-sensitive, which is why Logs/kept is
  // copied.
  write_file(data() / "vesks/x/logs", "a file named logs");
  write_file(data() / "vesks/x/state.json", "{}");
  write_file(data() / "Logs/kept", "capital L");
  // The name comes from the store's own function, so the test follows the writer's naming of
  // temporaries and does not repeat the pattern.
  write_file(store::atomic_temp_path(data() / "vesks/x/state.json", 4242, 0), "half a write");
  write_file(graveyard() / "x.json", "{}");
  store_dir(target().string());

  // Five: vesks.json, vesks/x/state.json, Logs/kept, the graveyard's x.json and daemon.json, which
  // store_dir wrote into the data folder.
  EXPECT_EQ(mirror_.sync_once(), 5u);
  EXPECT_THAT(files_under(target()),
              ElementsAre("data/Logs/kept", "data/daemon.json", "data/vesks.json",
                          "data/vesks/x/state.json", "graveyard/x.json"));
  EXPECT_EQ(read_text(target() / "data/Logs/kept"), "capital L");
  const MirrorStatus s = mirror_.status();
  EXPECT_EQ(s.dir, target().string());
  ASSERT_TRUE(s.last_sync_unix.has_value());
  // The pass stamps the wall clock in whole seconds, so the check allows five seconds either way.
  EXPECT_NEAR(static_cast<double>(*s.last_sync_unix),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              5.0);
  EXPECT_EQ(s.last_copied, 5u);
  EXPECT_EQ(s.total_copied, 5u);
  EXPECT_EQ(s.error, std::nullopt);
}

// The recovery phrase and the oracle key in plain text (written by the owner for a restore, or
// left by an older installation) never reach the mirror, wherever they stand; a copy an earlier
// release made there is removed at the next pass, and everything else is copied as before.
TEST_F(MirrorPass, NeverCopiesThePlaintextKeyFilesAndRemovesCopiesLeftThere) {
  write_file(data() / "seed.phrase", "abandon abandon art");
  write_file(data() / "oracle.devkey", std::string(32, '\x01'));
  write_file(data() / "vesks/x/seed.phrase", "written in the wrong folder");
  write_file(data() / "vesks/x/state.json", "{}");
  write_file(graveyard() / "y/oracle.devkey", "key");
  write_file(graveyard() / "y.json", "{}");
  store_dir(target().string());

  EXPECT_EQ(mirror_.sync_once(), 3u);
  EXPECT_THAT(files_under(target()),
              ElementsAre("data/daemon.json", "data/vesks/x/state.json", "graveyard/y.json"));
  EXPECT_EQ(mirror_.status().error, std::nullopt);

  // An earlier release's copies, and a folder of the name, go at the next pass.
  for (const char* left : {"data/seed.phrase", "data/oracle.devkey", "data/vesks/x/seed.phrase",
                           "graveyard/y/oracle.devkey", "data/vesks/x/oracle.devkey/inside"}) {
    // The last entry makes oracle.devkey a folder with a file in it, so the removal has to take a
    // whole tree and not just a single file.
    write_file(target() / left, "an old copy");
  }
  // With its source gone, the copy of seed.phrase must still be removed: the clean-up cannot
  // depend on finding the key file in the data folder.
  fs::remove(data() / "seed.phrase");
  // Removals are not counted as copies, and the three permitted files are unchanged, so the result
  // is zero.
  EXPECT_EQ(mirror_.sync_once(), 0u);
  EXPECT_THAT(files_under(target()),
              ElementsAre("data/daemon.json", "data/vesks/x/state.json", "graveyard/y.json"));
  EXPECT_EQ(mirror_.status().error, std::nullopt);
}

// An editor's or an owner's copy keeps the key file's name in its own; a link or a hard link of
// another name is the same file. None reaches the mirror, and earlier copies of them go.
TEST_F(MirrorPass, NeverCopiesACopyOfAKeyFileUnderAnyName) {
  write_file(data() / "seed.phrase", "abandon abandon art");
  write_file(data() / "oracle.devkey", std::string(32, '\x01'));
  write_file(data() / "vesks/x/state.json", "{}");
  const char* copies[] = {"seed.phrase~", ".seed.phrase.swp", "#seed.phrase#", ".#seed.phrase",
                          "seed.phrase.bak", ".seed.phrase.un~", "Seed.Phrase.txt", "oracle.devkey.orig",
                          "vesks/x/.oracle.devkey.swp", "vesks/x/seed.phrase.damaged"};
  for (const char* copy : copies) write_file(data() / copy, "abandon abandon art");
  // Neither the name "words" nor "notes" hints at a key, so only the identity of the file behind
  // the name can give these two away.
  fs::create_hard_link(data() / "seed.phrase", data() / "words");
  fs::create_hard_link(data() / "oracle.devkey", data() / "vesks/x/notes");
  fs::create_symlink(data() / "seed.phrase", data() / "vesks/x/phrase-link");
  write_file(root_ / "stick/seed.phrase", "abandon abandon art");
  // This link's own name is harmless and its target is a separate file outside the data folder, so
  // it is recognised only by following it to a file named seed.phrase.
  fs::create_symlink(root_ / "stick/seed.phrase", data() / "on-the-stick");
  store_dir(target().string());

  // Copies an earlier release made of some of them.
  for (const char* left : {"data/seed.phrase~", "data/words", "data/vesks/x/notes", "data/vesks/x/phrase-link"}) {
    // These are ordinary files, not links, so nothing in the mirrored words or notes ties them to
    // a key. What marks them for removal is the source at the same relative path.
    write_file(target() / left, "an old copy");
  }
  EXPECT_EQ(mirror_.sync_once(), 2u);
  EXPECT_THAT(files_under(target()), ElementsAre("data/daemon.json", "data/vesks/x/state.json"));
  EXPECT_EQ(mirror_.status().error, std::nullopt);
  // The clean-up works on the mirror alone; the owner's files in the data folder stay as they
  // were.
  EXPECT_EQ(read_text(data() / "words"), "abandon abandon art");
}

TEST_F(MirrorPass, CopiesWhatIsNewerOrOfAnotherSizeAndNothingElse) {
  write_file(data() / "f", "1111");
  store_dir(target().string());
  ASSERT_EQ(mirror_.sync_once(), 2u);  // f and daemon.json

  struct Case {
    const char* what;
    std::string content;
    std::chrono::seconds source_age;  // relative to now; the copy was just made
    bool copied;
  };
  // The cases run in sequence on one file. The second changes the content but not the size, under
  // an older time, and is not copied: contents are never compared. The third is just as old, but
  // grows from 4 to 5 bytes, and size alone is enough.
  const Case cases[] = {
      {"same size, source newer", "2222", std::chrono::seconds(-60), true},
      {"same size, copy newer", "3333", std::chrono::seconds(3600), false},
      {"grown, copy newer", "44444", std::chrono::seconds(3600), true},
      {"unchanged", "44444", std::chrono::seconds(3600), false},
  };
  // What the mirror should hold, carried from case to case: 1111, then 2222, still 2222 after the
  // skipped 3333, then 44444 twice.
  std::string expected = "1111";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(data() / "f", c.content);
    set_age(data() / "f", c.source_age);
    const std::uint64_t before = mirror_.status().total_copied;
    EXPECT_EQ(mirror_.sync_once(), c.copied ? 1u : 0u);
    if (c.copied) expected = c.content;
    EXPECT_EQ(read_text(target() / "data/f"), expected);
    EXPECT_EQ(mirror_.status().last_copied, c.copied ? 1u : 0u);
    EXPECT_EQ(mirror_.status().total_copied, before + (c.copied ? 1u : 0u));
  }
}

TEST_F(MirrorPass, ACopyFailingPartWayKeepsTheEarlierCopyAndTheGraveyardStillRuns) {
  write_file(data() / "big", std::string(4096, 'a'));
  store_dir(target().string());
  ASSERT_EQ(mirror_.sync_once(), 2u);

  // Another size makes the file due for copying whatever its time, so the pass is sure to reach
  // the failing copy.
  write_file(data() / "big", std::string(8192, 'b'));
  write_file(graveyard() / "gone.json", "{}");
  fail_name_ = "big";
  EXPECT_EQ(mirror_.sync_once(), 1u);  // the graveyard's file

  // The old content survives only if the new bytes are written elsewhere and take the file's place
  // once complete.
  EXPECT_EQ(read_text(target() / "data/big"), std::string(4096, 'a'));
  EXPECT_EQ(read_text(target() / "graveyard/gone.json"), "{}");
  EXPECT_THAT(files_under(target()), ElementsAre("data/big", "data/daemon.json", "graveyard/gone.json"))
      << "no temporary copy is left behind";
  const MirrorStatus s = mirror_.status();
  // The graveyard is copied after the failure, and its success must not wipe the error of the same
  // pass.
  EXPECT_EQ(s.error, "copy " + (data() / "big").string() + " failed: No space left on device");
  EXPECT_EQ(s.last_copied, 1u);
  // Two from the first pass and one from the graveyard; the failed copy adds nothing.
  EXPECT_EQ(s.total_copied, 3u);

  fail_name_.clear();
  // The mirror still holds 4096 bytes against 8192, so the file is due again without any record of
  // the failure, and a pass without errors clears the message.
  EXPECT_EQ(mirror_.sync_once(), 1u);
  EXPECT_EQ(read_text(target() / "data/big"), std::string(8192, 'b'));
  EXPECT_EQ(mirror_.status().error, std::nullopt);
}

TEST_F(MirrorPass, AFolderThatCannotBeCreatedIsThePassError) {
  write_file(data() / "f", "x");
  write_file(root_ / "plain-file", "not a folder");
  store_dir((root_ / "plain-file/mirror").string());
  EXPECT_EQ(mirror_.sync_once(), 0u);
  // A plain file stands where a parent folder is needed. The message names the data folder inside
  // the mirror, while the status below still shows the folder as it was set.
  EXPECT_EQ(mirror_.status().error,
            "cannot create " + (root_ / "plain-file/mirror/data").string() + ": Not a directory");
  EXPECT_EQ(mirror_.status().dir, (root_ / "plain-file/mirror").string());
}

TEST_F(MirrorPass, NoGraveyardIsNoErrorAndAnUnchangedSecondPassCopiesNothing) {
  write_file(data() / "vesks/a/state.json", "{}");
  write_file(data() / "vesks/a/memory.vmem", "VMEM1");
  store_dir(target().string());
  EXPECT_EQ(mirror_.sync_once(), 3u);
  EXPECT_FALSE(fs::exists(target() / "graveyard"));
  EXPECT_EQ(mirror_.status().error, std::nullopt);

  EXPECT_EQ(mirror_.sync_once(), 0u);
  EXPECT_EQ(mirror_.status().last_copied, 0u);
  EXPECT_EQ(mirror_.status().total_copied, 3u);

  // Switching the mirror off keeps the last pass's figures.
  ASSERT_TRUE(mirror_.set_dir(""));
  // The blank folder removed the key, so this pass has nowhere to copy to. It clears the folder in
  // the status but leaves the time and the total.
  EXPECT_EQ(mirror_.sync_once(), 0u);
  const MirrorStatus off = mirror_.status();
  EXPECT_EQ(off.dir, std::nullopt);
  EXPECT_TRUE(off.last_sync_unix.has_value());
  EXPECT_EQ(off.total_copied, 3u);
}

TEST_F(MirrorPass, AFolderThatWouldCopyItselfIsRefusedAndCopiesNothing) {
  write_file(data() / "f", "x");
  fs::create_directories(graveyard());
  fs::create_directories(data() / "vesks");
  fs::create_directories(root_ / "elsewhere");
  // The link stands outside the data folder but leads into it, so comparing paths as text would
  // let it through.
  fs::create_symlink(data() / "vesks", root_ / "link-into-data");
  struct Case {
    fs::path folder;
    std::string reason;
  };
  // Several of these folders do not exist, so the check must work before anything is created. The
  // parent, home, is refused because the mirror writes to a data folder beneath it, and home/data
  // is the source itself.
  const Case cases[] = {
      {data(), "is the data directory"},
      {data() / "backup", "lies inside the data directory"},
      {data() / "." / "new/deeper/", "lies inside the data directory"},
      {root_ / "elsewhere/../home/data/x", "lies inside the data directory"},
      {root_ / "link-into-data/m", "lies inside the data directory"},
      {root_ / "home", "holds the data directory"},
      {root_.path(), "holds the data directory"},
      {graveyard() / "m", "lies inside the graveyard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const std::string reason = "the mirror folder " + c.folder.string() + " " + c.reason;
    EXPECT_EQ(mirror_.set_dir(c.folder.string()), std::unexpected(reason));
    EXPECT_EQ(daemon_json::read_section(data(), "mirrorDir"), std::nullopt);

    // Stored by other means, it is refused at the pass.
    store_dir(c.folder.string());
    const std::uint64_t before = mirror_.status().total_copied;
    EXPECT_EQ(mirror_.sync_once(), 0u);
    // The reason quotes the folder as it was given, not its resolved form, and is the same text
    // set_dir returns.
    EXPECT_EQ(mirror_.status().error, reason);
    EXPECT_EQ(mirror_.status().dir, c.folder.string());
    EXPECT_EQ(mirror_.status().total_copied, before);
    // The next case expects no stored folder after its refused set_dir, and the final listing
    // expects f alone.
    fs::remove(data() / "daemon.json");
  }
  EXPECT_THAT(files_under(root_.path()), ElementsAre("home/data/f"));

  // A sibling whose name merely starts like the data directory's is fine.
  EXPECT_TRUE(mirror_.set_dir((root_ / "home/data-mirror").string()));
}

TEST_F(MirrorPass, ASourceChangedDuringItsCopyIsCopiedAgainAtTheNextPass) {
  write_file(data() / "log", std::string(8, 'a'));
  // Dated an hour back, so that the rewrite during the copy gives the source a clearly later time.
  set_age(data() / "log", std::chrono::hours(1));
  store_dir(target().string());
  // The copy reads half, the file changes in place (same size), the copy reads the rest.
  MirrorState torn(data(), [this](int from, int to) {
    if (fd_path(from).filename() != "log") return store::copy_bytes(from, to);
    char first[4];
    (void)::read(from, first, 4);
    // Rewritten in place, the file stays the one behind the open descriptor, so the second read
    // continues at byte 4 and gets the new content: aaaa, then bbbb.
    write_text(data() / "log", std::string(8, 'b'));
    char rest[4];
    (void)::read(from, rest, 4);
    (void)::write(to, first, 4);
    (void)::write(to, rest, 4);
    return std::error_code();
  });
  EXPECT_EQ(torn.sync_once(), 2u);
  EXPECT_EQ(read_text(target() / "data/log"), "aaaabbbb");
  // Source and copy are both 8 bytes, so only the times can show the change: the copy must not
  // carry a time as late as the rewrite. A different MirrorState runs this pass, so the decision
  // rests on the files and not on memory of the last pass.
  EXPECT_EQ(mirror_.sync_once(), 1u);
  EXPECT_EQ(read_text(target() / "data/log"), std::string(8, 'b'));
}

TEST_F(MirrorPass, PipesAndLinksToFoldersAreLeftOutAndLinksToFilesCopied) {
  write_file(data() / "real", "real");
  fs::create_symlink(data() / "real", data() / "file-link");
  // This link leads to the root that holds the data folder, so following it would walk back into
  // the same tree.
  fs::create_symlink(root_.path(), data() / "folder-link");
  // Opening a pipe to read blocks until a writer appears, so a pass that tried to copy it would
  // hang.
  ASSERT_EQ(::mkfifo((data() / "pipe").c_str(), 0600), 0);
  store_dir(target().string());
  EXPECT_EQ(mirror_.sync_once(), 3u);
  EXPECT_THAT(files_under(target()), ElementsAre("data/daemon.json", "data/file-link", "data/real"));
  // The mirror gets the file's content and not the link, so the copy does not depend on the
  // original still being there.
  EXPECT_FALSE(fs::is_symlink(target() / "data/file-link"));
  EXPECT_EQ(mirror_.status().error, std::nullopt);
}

TEST_F(MirrorPass, CopiesKeepThePermissionBits) {
  write_file(data() / "keystore.vk", "secret");
  // Owner only. A copy created with ordinary default permissions could let other users read the
  // secret.
  fs::permissions(data() / "keystore.vk", fs::perms::owner_read | fs::perms::owner_write);
  store_dir(target().string());
  mirror_.sync_once();
  EXPECT_EQ(fs::status(target() / "data/keystore.vk").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(MirrorStatusJson, HasItsKeysInByteOrderWithNulls) {
  EXPECT_EQ(MirrorStatus{}.to_json().dump(),
            R"({"dir":null,"error":null,"lastCopied":0,"lastSyncUnix":null,"totalCopied":0})");
  // The fields are given in the struct's order: folder, time, last count, total, error. The JSON
  // sorts by key instead, so the error comes second and lastCopied stands before lastSyncUnix.
  const MirrorStatus s{"/m", 7, 2, 9, "copy x failed: y"};
  EXPECT_EQ(s.to_json().dump(),
            R"({"dir":"/m","error":"copy x failed: y","lastCopied":2,"lastSyncUnix":7,"totalCopied":9})");
}

}  // namespace
}  // namespace dozez::mirror::test
