#pragma once
// Sample files kept under dozez/tests/data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace dozez::testing {

// The bytes of tests/data/`relative`; a missing file fails the test and reads as empty.
inline std::string read_test_data(const std::filesystem::path& relative) {
  std::ifstream in(std::filesystem::path(DOZEZ_TEST_DATA) / relative, std::ios::binary);
  EXPECT_TRUE(in) << "missing test data " << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace dozez::testing
