// A mirror whose folders lead back into the data directory or the graveyard (a link anywhere on
// the way, the same file under two names): refused at the set-up and at the pass, with the reason
// in the status and on the console, and nothing of the data directory touched.
#include <gmock/gmock.h>

#include <functional>
#include <map>

#include "settings/daemon_json.hpp"
#include "support.hpp"

namespace dozez::mirror::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const std::string kOracle(32, '\x07');

class MirrorReach : public MirrorFolders {
 protected:
  void SetUp() override {
    MirrorFolders::SetUp();
    write_file(data() / "seed.phrase", kPhrase);
    write_file(data() / "oracle.devkey", kOracle);
    write_file(data() / "vesks.json", "[]");
    write_file(data() / "vesks/x/state.json", "{}");
    write_file(data() / "vesks/x/seed.phrase", kPhrase);
    write_file(graveyard() / "y.json", "{}");
  }

  // Every file of the data directory and the graveyard with its bytes and its number of names.
  std::map<std::string, std::pair<std::string, std::uintmax_t>> home_files() const {
    std::map<std::string, std::pair<std::string, std::uintmax_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "home")) {
      if (!e.is_directory()) {
        out[fs::relative(e.path(), root_ / "home").string()] = {read_text(e.path()), fs::hard_link_count(e.path())};
      }
    }
    return out;
  }
};

TEST_F(MirrorReach, AMirrorLeadingIntoTheDataOrTheGraveyardIsRefusedAndTouchesNothingThere) {
  const fs::path m = target();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool seen_at_setup;  // the set-up sees only the folder, its data and its graveyard
    std::string reason;  // after "the mirror folder {m} "
  };
  const Case cases[] = {
      {"data a link to the data directory", [&] { fs::create_directory_symlink(data(), m / "data"); }, true,
       "reaches into the data directory: " + (m / "data").string() + " is the data directory"},
      {"graveyard a link to the data directory",
       [&] { fs::create_directory_symlink(data(), m / "graveyard"); }, true,
       "reaches into the data directory: " + (m / "graveyard").string() + " is the data directory"},
      {"data a link to the graveyard", [&] { fs::create_directory_symlink(graveyard(), m / "data"); }, true,
       "reaches into the graveyard: " + (m / "data").string() + " is the graveyard"},
      {"a link higher up, to a folder whose data is a link",
       [&] {
         fs::create_directories(root_ / "elsewhere");
         fs::create_directory_symlink(data(), root_ / "elsewhere/data");
         fs::remove(m);
         fs::create_directory_symlink(root_ / "elsewhere", m);
       },
       true, "reaches into the data directory: " + (m / "data").string() + " is the data directory"},
      {"a link deeper on the way",
       [&] {
         fs::create_directories(m / "data");
         fs::create_directory_symlink(data() / "vesks", m / "data/vesks");
       },
       false, "reaches into the data directory: " + (m / "data/vesks").string() + " lies inside the data directory"},
      {"a graveyard folder that is a link to the data directory",
       [&] {
         write_file(graveyard() / "z/z.txt", "epitaph");
         fs::create_directories(m / "graveyard");
         fs::create_directory_symlink(data(), m / "graveyard/z");
       },
       false, "reaches into the data directory: " + (m / "graveyard/z").string() + " is the data directory"},
      {"a hard link of the phrase",
       [&] {
         fs::create_directories(m / "data");
         fs::create_hard_link(data() / "seed.phrase", m / "data/seed.phrase");
       },
       false,
       "reaches into the data directory: " + (m / "data/seed.phrase").string() + " is the same file as " +
           (data() / "seed.phrase").string()},
      {"a hard link of the oracle key under an editor's name",
       [&] {
         fs::create_directories(m / "data/vesks/x");
         fs::create_hard_link(data() / "oracle.devkey", m / "data/vesks/x/.oracle.devkey.swp");
       },
       false,
       "reaches into the data directory: " + (m / "data/vesks/x/.oracle.devkey.swp").string() +
           " is the same file as " + (data() / "oracle.devkey").string()},
      {"a hard link of a file it would copy",
       [&] {
         fs::create_directories(m / "data/vesks/x");
         fs::create_hard_link(data() / "vesks/x/state.json", m / "data/vesks/x/state.json");
       },
       false,
       "reaches into the data directory: " + (m / "data/vesks/x/state.json").string() + " is the same file as " +
           (data() / "vesks/x/state.json").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MirrorState backup(data());
    fs::remove_all(m);
    fs::create_directories(m);
    c.arrange();
    const auto before = home_files();
    const std::string reason = "the mirror folder " + m.string() + " " + c.reason;

    ::testing::internal::CaptureStderr();
    const auto stored = backup.set_dir(m.string());
    const std::string setup_console = ::testing::internal::GetCapturedStderr();
    if (c.seen_at_setup) {
      EXPECT_EQ(stored, std::unexpected(reason));
      EXPECT_EQ(setup_console, "dozez: backup mirror refused: " + reason + "\n");
      EXPECT_EQ(daemon_json::read_section(data(), "mirrorDir"), std::nullopt);
      store_dir(m.string());  // stored by other means, it is refused at the pass
    } else {
      EXPECT_TRUE(stored);
      EXPECT_EQ(setup_console, "");
    }

    ::testing::internal::CaptureStderr();
    backup.sync_once();
    backup.sync_once();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dozez: backup mirror refused: " + reason + "\n")
        << "said once while it lasts";
    EXPECT_EQ(backup.status().error, reason);
    EXPECT_EQ(backup.status().dir, m.string());

    auto after = home_files();
    after.erase("data/daemon.json");
    auto expected = before;
    expected.erase("data/daemon.json");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(read_text(data() / "seed.phrase"), kPhrase);
    EXPECT_EQ(read_text(data() / "oracle.devkey"), kOracle);
    fs::remove(data() / "daemon.json");
    fs::remove_all(graveyard() / "z");
  }

  // Made a plain folder, the mirror works again, and no key reaches it.
  fs::remove_all(m);
  MirrorState backup(data());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(backup.set_dir(m.string()));
  EXPECT_EQ(backup.sync_once(), 4u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(backup.status().error, std::nullopt);
  EXPECT_THAT(files_under(m), ElementsAre("data/daemon.json", "data/vesks.json", "data/vesks/x/state.json",
                                          "graveyard/y.json"));
  EXPECT_EQ(read_text(data() / "seed.phrase"), kPhrase);
  EXPECT_EQ(read_text(data() / "oracle.devkey"), kOracle);
}

// The refusal is said again once the mirror was fine in between, and a new one is said at once.
TEST_F(MirrorReach, TheConsoleHearsEachNewRefusal) {
  MirrorState backup(data());
  const fs::path m = target();
  fs::create_directories(m);
  store_dir(m.string());
  ::testing::internal::CaptureStderr();
  fs::create_directory_symlink(data(), m / "data");
  backup.sync_once();
  fs::remove(m / "data");
  backup.sync_once();
  fs::remove_all(m / "data");
  fs::create_directory_symlink(data(), m / "data");
  backup.sync_once();
  fs::remove(m / "data");
  fs::create_directory_symlink(graveyard(), m / "data");
  backup.sync_once();
  const std::string console = ::testing::internal::GetCapturedStderr();
  const std::string is_data = "dozez: backup mirror refused: the mirror folder " + m.string() +
                              " reaches into the data directory: " + (m / "data").string() +
                              " is the data directory\n";
  const std::string is_graveyard = "dozez: backup mirror refused: the mirror folder " + m.string() +
                                   " reaches into the graveyard: " + (m / "data").string() + " is the graveyard\n";
  EXPECT_EQ(console, is_data + is_data + is_graveyard);
  EXPECT_EQ(read_text(data() / "seed.phrase"), kPhrase);
}

}  // namespace
}  // namespace dozez::mirror::test
