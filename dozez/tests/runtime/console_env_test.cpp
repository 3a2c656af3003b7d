/*
 * Checks how console lines are formatted and routed, and how environment variables are read. The
 * console tests capture the process's real stdout and stderr and compare whole lines, and the
 * environment tests share a fixture that works on one variable.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <thread>
#include <vector>

#include "runtime/console.hpp"
#include "runtime/env.hpp"

namespace dozez {

TEST(Console, ProgressToStdoutFailuresToStderrEachWithThePrefix) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  console::progress("vault state = locked");
  console::failure("memory append failed: disk full");
  // A raw line gets its newline but no prefix.
  console::raw_line(console::Stream::Out, "dozez 2.0.0 — banner");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "dozez: vault state = locked\ndozez 2.0.0 — banner\n");
  EXPECT_EQ(err, "dozez: memory append failed: disk full\n");
}

TEST(Console, LinesFromManyThreadsNeverInterleave) {
  // The long body makes a line written in several parts likely to be split by another thread.
  const std::string body(3000, 'x');
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) console::progress(std::to_string(t) + body);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(::testing::internal::GetCapturedStdout());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // 7 characters of prefix, 1 digit for the thread and 3000 of body make 3008.
    ASSERT_EQ(line.size(), 7 + 1 + body.size());
    ASSERT_TRUE(line.starts_with("dozez: "));
    // From index 8 on there may be only x; a digit or prefix there would come from another line.
    ASSERT_EQ(line.find_first_not_of('x', 8), std::string::npos);
  }
  EXPECT_EQ(count, 400);
}

class EnvVar : public ::testing::Test {
 protected:
  static constexpr const char* kName = "DOZEZ_TEST_ENV_VALUE";
  // The environment belongs to the whole process, so a value left behind would reach later tests.
  void TearDown() override { ::unsetenv(kName); }
};

TEST_F(EnvVar, TakenExactlyAsSetAndInvalidUtf8CountsAsUnset) {
  ::unsetenv(kName);
  EXPECT_FALSE(env::get(kName));
  EXPECT_EQ(env::get_or(kName, "fallback"), "fallback");
  ::setenv(kName, "", 1);
  EXPECT_EQ(env::get(kName), "");
  // Set but empty still counts as set, so the fallback is not used.
  EXPECT_EQ(env::get_or(kName, "fallback"), "");
  ::setenv(kName, " node ", 1);
  EXPECT_EQ(env::get(kName), " node ");
  ::setenv(kName, "bad\xC3", 1);
  // C3 opens a two-byte UTF-8 sequence that the string ends without completing.
  EXPECT_FALSE(env::get(kName));
  EXPECT_EQ(env::get_or(kName, "fallback"), "fallback");
}

TEST_F(EnvVar, NonBlankCountsOnlyWithSomethingLeftAfterTrimmingAndKeepsItUntrimmed) {
  struct Case {
    const char* value;
    // Whether a value remains after trimming. The E3 80 80 case is the ideographic space U+3000,
    // so trimming only ASCII blanks would fail it.
    bool counts;
  } cases[] = {{"", false}, {"   ", false}, {"\t\n", false}, {"\xE3\x80\x80", false},
               {" node", true}, {"electrum ", true}, {"x", true}};
  for (const auto& c : cases) {
    ::setenv(kName, c.value, 1);
    auto v = env::get_nonblank(kName);
    EXPECT_EQ(v.has_value(), c.counts) << c.value;
    if (c.counts) {
      EXPECT_EQ(*v, c.value);
    }
  }
}

}  // namespace dozez
