// The suite's last test (ctest runs it after every test that may start a process): nothing a test
// of this run started is still running, and none of this run's test folders is left. What a test
// starts carries the run's mark (DOZEZ_TEST_RUN) and every test folder of the run the run's
// prefix; another run's, of the same build folder at the same time included, are left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/leftover_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_run.hpp"

namespace dozez::testing {
namespace {

TEST(Aftermath, NoProcessOfThisRunIsLeftRunning) {
  const auto mark = run_mark();
  if (!mark) GTEST_SKIP() << "started by hand: only a CTest run marks what its tests start";
  // Ended as well as named, so that the next run starts clean.
  const std::string left = end_marked(*mark);
  EXPECT_EQ(left, "") << "left running by a test (ended now), carrying " << *mark;
}

TEST(Aftermath, NoFolderOfThisRunIsLeft) {
  if (!run_id()) GTEST_SKIP() << "started by hand: the folders of a CTest run only are known";
  std::string left;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    if (!entry.path().filename().string().starts_with(folder_prefix())) continue;
    left += entry.path().string() + "\n";
    std::filesystem::remove_all(entry.path(), ec);
  }
  EXPECT_EQ(left, "") << "left by a test (removed now)";
}

}  // namespace
}  // namespace dozez::testing
