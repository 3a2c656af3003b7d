// The self-update on a stand-in installation: the whole run, the download's failures, every row
// of the swap's failure table, and the relaunch script's wait for the old daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "platform/installation.hpp"
#include "platform/process.hpp"
#include "release_fixture.hpp"

namespace dozez::update::test {
namespace {

std::string read(const fs::path& p) { return testing::read_text(p); }

// The whole path in one run: install() starts the job, task_done() waits for it to end, and the
// fixture records the relaunch and the shutdown request instead of carrying them out. The test
// process therefore outlives the "restart" and can look at the files afterwards.
TEST_F(ReleaseTest, AnUpdateInstallsRelaunchesAndAsksForTheShutdown) {
  status();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(install().has_value());
  ASSERT_TRUE(task_done());
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "dozez: updating to 2.1.0 — restarting\n");
  EXPECT_EQ(record().state, UpdateState::restarting);
  EXPECT_EQ(record().message, std::nullopt);
  // The progress counter must end at the archive's full size, so that a finished download shows as
  // complete.
  EXPECT_EQ(job_->got_bytes.load(), archive_.size());
  EXPECT_EQ(read(app() / "dozez"), "#!/bin/sh\necho new\n");
  // The replaced executable and UI stay beside the new ones as dozez.old and ui-dist.old, while
  // the downloaded archive and its unpacking folder must be gone.
  EXPECT_EQ(read(app() / "dozez.old"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(read(app() / "ui" / "dist" / "index.html"), "new ui");
  EXPECT_EQ(read(app() / "ui-dist.old" / "index.html"), "old ui");
  EXPECT_FALSE(fs::exists(app() / "update.zip"));
  EXPECT_FALSE(fs::exists(app() / "update-staging"));
  // The installed file has to be executable by its owner, or the relaunch could not start it.
  EXPECT_NE(fs::status(app() / "dozez").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The updater runs inside this test process, so the script must wait for this process's own pid.
  EXPECT_EQ(read(app() / "update-relaunch.sh"), platform::unix_relaunch_script(static_cast<int>(::getpid())));

  // The lock is held while the recorded relaunch and shutdowns are read.
  std::lock_guard lock(mutex_);
  ASSERT_TRUE(relaunched_);
  EXPECT_EQ(relaunched_->script, app() / "update-relaunch.sh");
  EXPECT_EQ(relaunched_->folder, app());
  ASSERT_EQ(shutdowns_.size(), 1u);
  EXPECT_EQ(shutdowns_[0].reason, "self-update restart");
  // The relaunch comes first and the shutdown at least 1.5 s after it, which leaves the waiting
  // script time to start. The upper bound of 3 s shows that the daemon does not linger.
  EXPECT_GE(shutdowns_[0].at - relaunched_->at, 1500ms);
  EXPECT_LT(shutdowns_[0].at - relaunched_->at, 3s);
}

// Each row spoils one thing about the release and then runs a full install. Whatever fails, the
// job must end in the error state with its reason, and the installation must be what it was
// before.
TEST_F(ReleaseTest, DownloadFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    // Whether update.zip is still in the app folder afterwards. It is gone when the bytes failed
    // verification or ran too long, and it stays after a stall or when unpacking is what failed.
    bool archive_left;
  };
  const std::string other_bytes = testing::make_zip({{"dozez", "#!/bin/sh\necho evil\n"}});
  const Case cases[] = {
      {"404", [&] { server_.answer_with(fakes::Reply::text(404, "gone")); }, "update answered 404 Not Found", false},
      {"a stall after part of the body", [&] { server_.stall_after(10); },
       "the download stalled — press update to retry", true},
      {"a head that never comes", [&] { server_.answer_with(fakes::Reply::hang()); },
       "cannot reach the update: no answer within 2s", false},
      {"other bytes than the manifest's digest",
       [&] {
         Manifest m = manifest_for();
         // The body is cut to at most the real archive's length, so this row fails on the content
         // and not on the size check that the next row covers.
         server_.set_file(other_bytes.substr(0, std::min(other_bytes.size(), archive_.size())));
         // The changed manifest is signed again, so the refusal comes from the downloaded bytes
         // and not from a stale signature.
         m.zip_sig = sign(m, key_);
         serve(manifest_json(m));
       },
       "the update didn't verify — press update to retry", false},
      {"a body longer than zipBytes",
       [&] {
         Manifest m = manifest_for();
         // One byte fewer than the server sends: for a 300-byte archive the manifest says 299, and
         // the last byte makes the download too large.
         m.zip_bytes = archive_.size() - 1;
         m.zip_sig = sign(m, key_);
         serve(manifest_json(m));
       },
       "the download is larger than the release — press update to retry", false},
      {"an uppercase digest",
       [&] {
         Manifest m = manifest_for();
         // The value of the digest is unchanged, only its letter case, and it must still be
         // refused. The cast to unsigned char is needed because toupper is undefined for negative
         // char values.
         for (char& c : m.zip_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m.zip_sig = sign(m, key_);
         serve(manifest_json(m));
       },
       "the update didn't verify — press update to retry", false},
      {"a hostile archive",
       [&] { set_archive(testing::make_zip({{"dozez", "x"}, {"../escape", "x"}})); },
       "bad archive: ", true},
      {"a link in the archive",
       [&] { set_archive(testing::make_zip({{"dozez", "x"}, testing::symlink_entry("ui/dist", "/etc")})); },
       "bad archive: ", true},
      {"an archive without the executable", [&] { set_archive(testing::make_zip({{"README", "x"}})); },
       "archive has no dozez", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts afresh: a new job, a server with no forced answer or stall, a good archive,
    // and no update.zip left by an earlier row. arrange() comes last because it overrides parts of
    // this setup.
    job_ = std::make_shared<UpdateJob>();
    server_.answer_with(std::nullopt);
    server_.stall_after(std::nullopt);
    set_archive(testing::make_zip({{"dozez", "#!/bin/sh\necho new\n"}, {"ui/dist/index.html", "new ui"}}));
    fs::remove(app() / "update.zip");
    c.arrange();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install().has_value());
    ASSERT_TRUE(task_done());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(record().state, UpdateState::error);
    ASSERT_TRUE(record().message);
    // Only the beginning is compared, so the "bad archive: " rows do not pin the detail that
    // follows.
    EXPECT_EQ(record().message->substr(0, c.message.size()), c.message);
    EXPECT_EQ(err.rfind("dozez: self-update failed — " + c.message, 0), 0u) << err;
    EXPECT_EQ(fs::exists(app() / "update.zip"), c.archive_left);
    EXPECT_EQ(read(app() / "dozez"), "#!/bin/sh\necho old\n");  // nothing applied
    EXPECT_EQ(read(app() / "ui" / "dist" / "index.html"), "old ui");
    // The entry ../escape, unpacked in app()/update-staging, would land exactly here if its path
    // were followed.
    EXPECT_FALSE(fs::exists(app() / "escape"));
    // relaunched_ is not reset between rows, so a relaunch in one of them would fail this check
    // from there on.
    EXPECT_FALSE(relaunched_);
  }
}

// The swap with one rename made to fail, by its source and destination names.
TEST_F(ReleaseTest, TheSwapsFailureTableLeavesTheOldInstallationOrTheNew) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;  // "from>to" by file names
    bool archive_ui;
    bool installed_ui;
    std::string message;       // empty: applied
    std::string exe;           // "old" or "new" in the end; never missing
    std::string ui;            // the installed UI's text, or "" for none
    bool old_ui_aside;
    // How often apply() paused. Only setting the old UI aside is tried again: that rename keeps
    // failing here, and apply() gives up after two pauses. The other failing renames are not
    // waited on.
    int sleeps;
  };
  const std::string denied = "Permission denied";
  // Added to the first error when the rollback fails too, so the message tells both what went
  // wrong and which executable is now in place.
  const std::string stays = " (the new exe stays: cannot put the old one back: Permission denied)";
  const Case cases[] = {
      {"the exe cannot be set aside", {"dozez>dozez.old"}, true, true, "cannot set the old exe aside: " + denied, "old",
       "old ui", false, 0},
      {"the new exe cannot be installed", {"dozez>dozez"}, true, true, "cannot install the new exe: " + denied, "old",
       "old ui", false, 0},
      {"the old UI cannot be set aside", {"dist>ui-dist.old"}, true, true, "cannot set the old UI aside: " + denied,
       "old", "old ui", false, 2},
      {"the new UI cannot be installed", {"dist>dist"}, true, true, "cannot install the new UI: " + denied, "old",
       "old ui", false, 0},
      // A rollback that cannot rename the old exe back leaves the new one, never an empty place.
      {"the old UI cannot be set aside nor the old exe put back", {"dist>ui-dist.old", "dozez.old>dozez"}, true, true,
       "cannot set the old UI aside: " + denied + stays, "new", "old ui", false, 2},
      {"the new UI cannot be installed nor the old exe put back", {"dist>dist", "dozez.old>dozez"}, true, true,
       "cannot install the new UI: " + denied + stays, "new", "old ui", false, 0},
      {"no UI installed before", {}, true, false, "", "new", "new ui", false, 0},
      {"no UI in the archive", {}, false, true, "", "new", "old ui", false, 0},
      {"both UIs", {}, true, true, "", "new", "new ui", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The installation is rebuilt for every row, since the one before may have swapped or set
    // aside its files.
    fs::remove_all(app());
    fs::create_directories(app());
    testing::write_text(app() / "dozez", "old");
    if (c.installed_ui) {
      fs::create_directories(app() / "ui" / "dist");
      testing::write_text(app() / "ui" / "dist" / "index.html", "old ui");
    }
    std::vector<testing::ZipEntry> entries{{"dozez", "new"}};
    if (c.archive_ui) entries.push_back({"ui/dist/index.html", "new ui"});
    const fs::path archive = app() / "update.zip";
    {
      // The stream lives in its own block, so it is flushed and closed before apply() opens the
      // archive.
      std::ofstream out(archive, std::ios::binary);
      out << testing::make_zip(entries);
    }
    ApplyOps ops;
    int sleeps = 0;
    // Counts the pauses instead of taking them, so the retries cost the test no time.
    ops.sleep = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, 500ms);
      ++sleeps;
    };
    ops.rename = [&](const fs::path& from, const fs::path& to) {
      // Folders are dropped from the key. "dozez>dozez" is thus the unpacked executable moving
      // into place, "dozez>dozez.old" the old one being set aside, and "dozez.old>dozez" the
      // rollback. A listed rename fails without touching the files, and every other one is really
      // done.
      if (std::ranges::count(c.failing, from.filename().string() + ">" + to.filename().string()) > 0)
        return std::make_error_code(std::errc::permission_denied);
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
    // A made-up pid, which must turn up in the relaunch script below. The script is only read
    // here, not run.
    ops.old_pid = 4242;
    const auto applied = apply(app(), archive, ops);
    if (c.message.empty()) {
      ASSERT_TRUE(applied.has_value()) << applied.error();
      EXPECT_EQ(read(app() / "update-relaunch.sh"), platform::unix_relaunch_script(4242));
      EXPECT_FALSE(fs::exists(archive));
      EXPECT_FALSE(fs::exists(app() / "update-staging"));
    } else {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error(), c.message);
      // A failed swap must leave no relaunch script behind.
      EXPECT_FALSE(fs::exists(app() / "update-relaunch.sh"));
    }
    EXPECT_EQ(read(app() / "dozez"), c.exe);
    if (c.ui.empty()) {
      EXPECT_FALSE(fs::exists(app() / "ui" / "dist"));
    } else {
      EXPECT_EQ(read(app() / "ui" / "dist" / "index.html"), c.ui);
    }
    // When the new UI cannot be installed, the old one has already been moved to ui-dist.old, so
    // false here shows that the rollback moved it back.
    EXPECT_EQ(fs::exists(app() / "ui-dist.old"), c.old_ui_aside);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

// The shutdown may only be asked for once the relaunch has started. Otherwise the daemon would go
// with nothing waiting to bring it back.
TEST_F(ReleaseTest, AFailedRelaunchStartLeavesTheDaemonRunning) {
  status();
  relaunch_error_ = "No such file or directory";
  ASSERT_TRUE(install().has_value());
  ASSERT_TRUE(task_done());
  EXPECT_EQ(record().state, UpdateState::error);
  EXPECT_EQ(record().message, "cannot spawn the relaunch: No such file or directory");
  EXPECT_TRUE(shutdowns_.empty());
}

TEST(Relaunch, TheScriptWaitsForTheOldDaemonThenStartsTheLauncherAndGoes) {
  testing::TempDir app;
  // The launcher writes to a relative path, so the file appears in the app folder only if the
  // script runs it there. Its text also records the first argument.
  testing::write_text(app / "launch-vesks.sh", "#!/bin/sh\necho \"$1 $(pwd)\" > launched\n");
  // A one-second sleep plays the old daemon.
  auto old = platform::spawn({.program = "sleep", .args = {"1"}});
  ASSERT_TRUE(old.has_value());
  const fs::path script = app / "update-relaunch.sh";
  testing::write_text(script, platform::unix_relaunch_script(old->pid()));
  const auto started_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::start_relaunch(script, app.path()).has_value());
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(app / "launched"));  // the old one still runs
  // A child that has ended keeps its pid until its parent reaps it, so without this wait the
  // script could go on seeing the old process.
  old->wait();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(app / "launched") && !fs::exists(script); }));
  // The limit is 900 ms and not a full second because the clock was started a little after the
  // sleep was.
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, 900ms);
  // The shell creates the file before echo fills it, so its text may arrive a moment after the
  // file exists.
  EXPECT_TRUE(testing::eventually([&] { return testing::read_text(app / "launched") == "frombutton " + app.path().string() + "\n"; }));
}

// PowerShell writes a quote inside a single-quoted string as two, so O'Brien becomes O''Brien. The
// double quotes around the script's path are for cmd.exe.
TEST(Relaunch, TheWindowsTextsQuoteTheirPaths) {
  const std::string command =
      platform::windows_relaunch_command("C:\\Users\\O'Brien\\Vesks\\update-relaunch.cmd", "C:\\Users\\O'Brien\\Vesks");
  EXPECT_EQ(command,
            "$s = New-CimInstance -ClassName Win32_ProcessStartup -ClientOnly -Property @{ShowWindow=[UInt16]0};"
            "          Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{"
            "          CommandLine = 'cmd.exe /c \"C:\\Users\\O''Brien\\Vesks\\update-relaunch.cmd\"'; "
            "CurrentDirectory = 'C:\\Users\\O''Brien\\Vesks';"
            "          ProcessStartupInformation = $s } | Out-Null");
  const std::string script = platform::windows_relaunch_script(5120);
  EXPECT_NE(script.find("tasklist /fi \"PID eq 5120\""), std::string::npos);
  // %~dp0 is the script's own folder, so the launcher is found whatever the current directory is.
  EXPECT_NE(script.find("call \"%~dp0launch-vesks.cmd\" frombutton\r\n"), std::string::npos);
  // cmd reads a batch file as it runs it, so deleting itself has to be the last step.
  EXPECT_TRUE(script.ends_with("del \"%~f0\"\r\n"));
}

}  // namespace
}  // namespace dozez::update::test
