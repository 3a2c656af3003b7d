#include "platform/installer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/eventually.hpp"
#include "support/leftover_processes.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dozez::testing::read_text;
using dozez::testing::TempDir;

namespace {

using dozez::testing::eventually;

}  // namespace

TEST(Installer, ThisSystemRunsNoInstallerAndSaysWhy) {
  const auto reason = dozez::platform::installer_unavailable();
  ASSERT_TRUE(reason);
  EXPECT_FALSE(reason->empty());
  TempDir dir;
  const auto installer = dir / "OllamaSetup.exe";
  dozez::testing::write_text(installer, "MZ");
  const auto run = dozez::platform::run_installer(installer, {"/VERYSILENT"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), *reason);
}

TEST(StartDetached, ReturnsWhileTheProgramKeepsRunningOnItsOwn) {
  TempDir dir;
  dozez::testing::TestChildren children;
  const auto go = dir / "go";
  const auto done = dir / "done";
  const std::string script = "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; echo ran > '" +
                             done.string() + "'";
  ASSERT_TRUE(dozez::platform::start_detached("/bin/sh", {"-c", script}));
  // The program is still waiting for its go: the start did not wait for it.
  EXPECT_FALSE(fs::exists(done));
  dozez::testing::write_text(go, "");
  ASSERT_TRUE(eventually([&] { return fs::exists(done) && read_text(done) == "ran\n"; }));
}

TEST(StartDetached, AProgramThatCannotStartGivesTheSystemsText) {
  TempDir dir;
  const auto started = dozez::platform::start_detached(dir / "Programs" / "Ollama" / "ollama app.exe");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory");
}
