/*
 * Checks the UTF-8 helpers against byte strings written out by hand: repair and validation share
 * one table, trimming and the blank test meet Unicode white space, and first_bytes cuts a text at
 * byte limits.
 */
#include <gtest/gtest.h>

#include "json/utf8.hpp"

using namespace dozez::json;

namespace {
const std::string kRep = "\xEF\xBF\xBD";
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedPartOnce) {
  // A cut-off F0 9F 98 is one part and gives one mark, while C0 can start nothing, so C0 AF gives
  // two. The literal "a\xFF" "b" is split because the b would otherwise join the hex escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + kRep + "b"},
      {"\xF0\x9F\x98", kRep},                         // truncated 4-byte sequence: one part
      {"\xF0\x9F\x98" "x", kRep + "x"},
      {"\xC0\xAF", kRep + kRep},                       // overlong: lead never valid
      {"\xED\xA0\x80", kRep + kRep + kRep},            // surrogate
      {"\xF4\x90\x80\x80", kRep + kRep + kRep + kRep}, // above U+10FFFF
      {"\xE2\x82", kRep},
      {"\x80\x80", kRep + kRep},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.in), c.out);
    // An input is valid exactly when repair leaves it unchanged, so the table needs no separate
    // flag.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in)));
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(trim_whitespace("  night owl \t\n"), "night owl");
  EXPECT_EQ(trim_whitespace("\xE3\x80\x80" "name\xC2\xA0"), "name");  // U+3000, U+00A0
  EXPECT_EQ(trim_whitespace("\xE2\x80\xA8x\xC2\x85"), "x");            // U+2028, U+0085
  EXPECT_EQ(trim_whitespace("a  b"), "a  b");
  EXPECT_EQ(trim_whitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not
  EXPECT_TRUE(is_blank(" \t\r\n\xE3\x80\x80"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_EQ(trim_whitespace(" \xFF "), "\xFF");
}

TEST(Utf8, FirstBytesNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀: 1, 2, 3, 4 bytes
  struct Case {
    std::size_t max;
    std::string out;
  } cases[] = {
      {0, ""},  {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {5, "a\xC3\xA9"},
      {6, "a\xC3\xA9\xE2\x82\xAC"}, {9, "a\xC3\xA9\xE2\x82\xAC"}, {10, text}, {99, text},
  };
  // The characters end at bytes 1, 3, 6 and 10. A limit of 5 falls inside the euro sign and so
  // gives the first 3 bytes.
  for (const auto& c : cases) EXPECT_EQ(first_bytes(text, c.max), c.out) << c.max;
}
