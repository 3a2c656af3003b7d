// Release versions: what reads as one, and their order (a pre-release before its release).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/version.hpp"

namespace dozez::update {
namespace {

// Neighbours are compared both ways, and each version with itself. Numeric parts count as numbers,
// so beta.2 comes before beta.11, and a number sorts before a word, so alpha.1 comes before
// alpha.beta. The last entry holds the largest 64-bit unsigned value.
TEST(Version, OrderedAsSemanticVersions) {
  // Each later than the one before it.
  const std::vector<std::string> ascending = {
      "1.9.9",          "2.0.0-alpha",   "2.0.0-alpha.1", "2.0.0-alpha.beta", "2.0.0-beta",
      "2.0.0-beta.2",   "2.0.0-beta.11", "2.0.0-rc.1",    "2.0.0",            "2.0.1",
      "2.1",            "2.1.1",         "2.10.0",        "10.0.0",           "18446744073709551615.0",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    EXPECT_TRUE(newer_than(ascending[i + 1], ascending[i]));
    EXPECT_FALSE(newer_than(ascending[i], ascending[i + 1]));
    EXPECT_FALSE(newer_than(ascending[i], ascending[i]));
  }
}

// A missing third number counts as zero, build text after + is ignored, and a leading zero changes
// nothing.
TEST(Version, EqualOnesAreNotNewer) {
  const std::pair<const char*, const char*> equal[] = {
      {"2.1", "2.1.0"}, {"2.0.0+build.5", "2.0.0"}, {"2.0.0-beta.11+x", "2.0.0-beta.11"}, {"02.0.0", "2.0.0"},
  };
  for (const auto& [a, b] : equal) {
    SCOPED_TRACE(std::string(a) + " = " + b);
    EXPECT_FALSE(newer_than(a, b));
    EXPECT_FALSE(newer_than(b, a));
  }
}

TEST(Version, WhatDoesNotReadIsNeverNewer) {
  // 18446744073709551616 is one past the 64-bit limit and must be refused, not wrapped round to 0.
  for (const char* text : {"", "v2.1.0", "2..1", "2.1.", ".2", "2.1-", "2.1-beta..1", "2.1+", "2.1-bet@", "2.x",
                           "18446744073709551616.0", "2.1 ", "latest"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text));
    EXPECT_FALSE(newer_than(text, "0.0.1"));
  }
  // An unreadable version on the other side also answers false, however high the first one is.
  EXPECT_FALSE(newer_than("99.0.0", "not a version"));
}

}  // namespace
}  // namespace dozez::update
