/*
 * Checks the text format_number gives for doubles and integers, against fixed expectations and by
 * reading it back with from_chars. A float keeps a point or an exponent, which sets it apart from
 * an integer: 1.0 gives "1.0" and 0 gives "0". The last test runs over random bit patterns, so a
 * change to the digits or the exponent form shows there too.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "json/number.hpp"

using dozez::json::format_number;

TEST(JsonNumber, FloatsUseShortestTextWithPointAndBareExponent) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123e18, "1.23e20"},
      {0.00001, "0.00001"},
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  // The table pins both switches of notation: 1e15 is written out but 1e16 takes an exponent, and
  // 0.00001 is written out but 1e-6 is not.
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
}

TEST(JsonNumber, NonFiniteFloatsHaveNoJsonFormAndBecomeNull) {
  EXPECT_EQ(format_number(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_number(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonNumber, IntegersAreExactAcrossTheir64Bits) {
  EXPECT_EQ(format_number(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(format_number(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(format_number(0), "0");
  EXPECT_EQ(format_number(std::uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(format_number(std::int8_t{-5}), "-5");
}

TEST(JsonNumber, EveryDoubleReadsBackToItself) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = rng();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // NaN and infinity are written as "null", which from_chars could not read back.
    if (!std::isfinite(value)) continue;
    const std::string text = format_number(value);
    ASSERT_EQ(text.find('+'), std::string::npos) << text;
    double back = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc{}) << text;
    ASSERT_EQ(end, text.data() + text.size()) << text;
    // Compares bytes, since 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
  }
}
