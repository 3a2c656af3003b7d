#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text/text.hpp"

using namespace dozez::text;

namespace {
const std::string kRep = "\xEF\xBF\xBD";
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedPartOnce) {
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
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in)));
  }
}

// decode reads the same parts repair replaces, and append_utf8 writes back what decode read.
TEST(Utf8, DecodeStepsThroughCharactersAndIllFormedParts) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF0\x9F\x98" "b\xFF";
  std::vector<std::pair<char32_t, std::size_t>> read;
  for (std::size_t i = 0; i < text.size();) {
    const Char c = decode(text, i);
    read.emplace_back(c.value, c.length);
    i += c.length;
  }
  const std::vector<std::pair<char32_t, std::size_t>> expected = {
      {U'a', 1}, {0xE9, 2}, {0x20AC, 3}, {0x1F600, 4}, {0xFFFD, 3}, {U'b', 1}, {0xFFFD, 1}};
  EXPECT_EQ(read, expected);

  std::string written;
  for (const auto& [c, length] : read) append_utf8(written, c);
  EXPECT_EQ(written, repair_utf8(text));
}

TEST(Utf8, CountsAndCutsByCharacters) {
  const std::string text = "n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!";  // n, é, €, 😀, !
  EXPECT_EQ(count_chars(text), 5u);
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(first_chars(text, 0), "");
  EXPECT_EQ(first_chars(text, 2), "n\xC3\xA9");
  EXPECT_EQ(first_chars(text, 4), "n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars(text, 9), text);

  // A cut by bytes steps back to the start of a character it would split.
  EXPECT_EQ(first_bytes(text, 2), "n");
  EXPECT_EQ(first_bytes(text, 3), "n\xC3\xA9");
  EXPECT_EQ(first_bytes(text, 8), "n\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(first_bytes(text, 0), "");
  EXPECT_EQ(first_bytes(text, 100), text);
}

TEST(WhiteSpace, TrimRemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(trim_white_space("  night owl \t\n"), "night owl");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80" "name\xC2\xA0"), "name");  // U+3000, U+00A0
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8x\xC2\x85"), "x");            // U+2028, U+0085
  EXPECT_EQ(trim_white_space("a  b"), "a  b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not
  EXPECT_TRUE(is_blank(" \t\r\n\xE3\x80\x80"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
}

// Exactly the White_Space property: every code point below U+3001 against the list.
TEST(WhiteSpace, IsTheWhiteSpaceProperty) {
  const auto listed = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  for (char32_t c = 0; c <= 0x3001; ++c) EXPECT_EQ(is_white_space(c), listed(c)) << std::hex << static_cast<std::uint32_t>(c);
  EXPECT_FALSE(is_white_space(0xFEFF));
  EXPECT_FALSE(is_white_space(0x10FFFF));
}

TEST(WhiteSpace, CollapseJoinsWordsWithOneBlank) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  two   words \n", "two words"},
      {"a\xE3\x80\x80\xE2\x80\xA8" "b", "a b"},
      {"bad\xFF \xC2 x", "bad\xFF \xC2 x"},  // ill-formed bytes are kept and never white space
      {"zero\xE2\x80\x8Bwidth", "zero\xE2\x80\x8Bwidth"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_white_space(c.in), c.out) << c.in;
}

TEST(Case, LowerCase) {
  EXPECT_EQ(ascii_lower("Content-Type: UTF-8 \xC3\x89"), "content-type: utf-8 \xC3\x89");
  EXPECT_TRUE(ascii_iequals("Content-LENGTH", "content-length"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // only A to Z fold
  EXPECT_FALSE(ascii_iequals("host", "hosts"));
  // The full Unicode mapping: a final capital sigma becomes the final small sigma.
  EXPECT_EQ(to_lower("BitcoinCash:QPM \xC3\x89 \xCE\xA3\xCE\x91\xCE\xA3"),
            "bitcoincash:qpm \xC3\xA9 \xCF\x83\xCE\xB1\xCF\x82");
}

TEST(Charset, ReadsOtherCharsetsIntoUtf8) {
  EXPECT_EQ(from_charset("caf\xE9 \x80", "windows-1252"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(from_charset("\x82\xA0", "shift_jis"), "\xE3\x81\x82");  // あ
  EXPECT_FALSE(from_charset("x", "no-such-charset"));
}
