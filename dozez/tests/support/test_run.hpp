#pragma once
// The test run this program belongs to. CTest starts every test program of the daemon through
// tests/support/run_marked.sh, which sets DOZEZ_TEST_RUN to the identity of the ctest process
// (its id and start time): one value for all the tests of one run, another for every other run,
// two runs of one build folder at the same time included. Whatever a test starts inherits it,
// which is how the suite's last test finds what this run left behind, and nothing of another.
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

namespace dozez::testing {

inline constexpr const char* kRunMarkVariable = "DOZEZ_TEST_RUN";

// The run's value, or nothing when this program was started by hand rather than by CTest.
inline std::optional<std::string> run_id() {
  const char* value = std::getenv(kRunMarkVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The environment entry "DOZEZ_TEST_RUN=<value>" that this run's processes carry.
inline std::optional<std::string> run_mark() {
  auto id = run_id();
  if (!id) return std::nullopt;
  return std::string(kRunMarkVariable) + "=" + *id;
}

// How the names of this run's test folders begin: "dozez-test-<run>-" (<run> being this run's
// value, "solo" for a program started by hand), so that the suite's last test finds a folder a
// test of this run left behind and no folder of another run.
inline std::string folder_prefix() {
  std::string run = run_id().value_or("solo");
  for (char& c : run) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  }
  return "dozez-test-" + run + "-";
}

}  // namespace dozez::testing
