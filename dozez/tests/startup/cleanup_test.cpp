/*
 * Builds throwaway install folders, runs the cleanup on them and checks by name what went and what
 * stayed. One test gives leftovers their expected kinds beside look-alike names, the next puts
 * wrong kinds and symbolic links under the leftover names. The last checks the lookup of the
 * running program's folder and removes nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "update/cleanup.hpp"

namespace dozez::update {
namespace {

namespace fs = std::filesystem;
using dozez::testing::TempDir;
using dozez::testing::write_text;

TEST(CleanupLeftovers, RemovesTheUpdatesLeftoversAndNothingElse) {
  TempDir tmp;
  const fs::path exe_dir = tmp / "app";
  fs::create_directories(exe_dir / "ui-dist.old" / "assets");
  fs::create_directories(exe_dir / "update-staging");
  fs::create_directories(exe_dir / "ui-dist");
  // Names with a slash need their folders, made above. update.zip.part catches a match by prefix
  // alone.
  for (const char* name : {"dozez.old", "update.zip", "update-relaunch.sh", "dozez", "update.zip.part",
                           "ui-dist.old/assets/a.js", "update-staging/dozez", "ui-dist/index.html",
                           "dozez.exe.old", "update-relaunch.cmd"})
    write_text(exe_dir / name, "x");

  cleanup_leftovers_in(exe_dir);
  for (const char* gone : {"dozez.old", "update.zip", "update-relaunch.sh", "ui-dist.old", "update-staging"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(exe_dir / gone))) << gone;
  // The Windows names are not this system's leftovers.
  for (const char* kept : {"dozez", "update.zip.part", "ui-dist/index.html", "dozez.exe.old", "update-relaunch.cmd"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(exe_dir / kept))) << kept;

  // Nothing left to remove, and a folder that is not there at all: no error, no output.
  cleanup_leftovers_in(exe_dir);
  cleanup_leftovers_in(tmp / "missing");
}

TEST(CleanupLeftovers, WrongKindsAndLinksAreHandledWithoutFollowingThem) {
  TempDir tmp;
  const fs::path exe_dir = tmp / "app";
  fs::create_directories(exe_dir / "update.zip");  // a folder where a file is expected: kept
  write_text(exe_dir / "update.zip" / "inner", "x");
  write_text(exe_dir / "ui-dist.old", "a file where a folder is expected: kept");
  fs::create_directories(tmp / "elsewhere");
  write_text(tmp / "elsewhere" / "keep.txt", "keep");
  // A removal that went through this link would delete keep.txt, which lies outside exe_dir.
  fs::create_directory_symlink(tmp / "elsewhere", exe_dir / "update-staging");
  fs::create_symlink(tmp / "elsewhere" / "keep.txt", exe_dir / "dozez.old");

  cleanup_leftovers_in(exe_dir);
  EXPECT_TRUE(fs::exists(exe_dir / "update.zip" / "inner"));
  EXPECT_TRUE(fs::is_regular_file(exe_dir / "ui-dist.old"));
  // symlink_status looks at the link itself; plain exists would follow it, and call a link left
  // dangling gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(exe_dir / "update-staging")));  // the link went
  EXPECT_FALSE(fs::exists(fs::symlink_status(exe_dir / "dozez.old")));
  EXPECT_EQ(dozez::testing::read_text(tmp / "elsewhere" / "keep.txt"), "keep");  // its target stayed
}

TEST(CleanupLeftovers, TheExecutablesFolderIsFound) {
  const auto folder = executable_folder();
  // Ends the test here when no folder is found, since the next line dereferences the result.
  ASSERT_TRUE(folder);
  // Resolves the kernel's link to the running test binary, so the folder expected is the test's
  // own.
  EXPECT_EQ(*folder, fs::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace dozez::update
