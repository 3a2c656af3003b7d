// The suite's last test (ctest runs it after every test that may start a process): nothing a test
// started is still running. A daemon under test holds its test folder in its environment and an
// engine in its --logs-dir, and every test folder of this build begins with the same prefix.
#include <gtest/gtest.h>

#include "support/leftover_processes.hpp"
#include "support/temp_dir.hpp"

namespace dozez::testing {
namespace {

TEST(Aftermath, NoProcessOfTheSuiteIsLeftRunning) {
  // Ended as well as named, so that the next run starts clean.
  const std::string left = end_processes_carrying(temp_prefix());
  EXPECT_EQ(left, "") << "left running by a test (ended now), carrying " << temp_prefix();
}

}  // namespace
}  // namespace dozez::testing
