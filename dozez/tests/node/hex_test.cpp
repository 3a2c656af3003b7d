#include "node/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include <vesk/hex.hpp>

namespace dozez::node {
namespace {

TEST(Hex, EncodeIsLowerCaseInTheOrderGiven) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff};
  EXPECT_EQ(vesk::hex::encode(bytes), "00abff");
  EXPECT_EQ(vesk::hex::encode({}), "");
}

TEST(Hex, ReversedWritesTheLastByteFirst) {
  const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0xab, 0xff};
  EXPECT_EQ(hex_reversed(bytes), "ffab0201");
  EXPECT_EQ(hex_reversed({}), "");
  std::string out = "tip ";
  hex_reversed_into(out, bytes);
  EXPECT_EQ(out, "tip ffab0201");
}

TEST(Hex, ToCharsReadsPairsFirstUpToEnd) {
  struct Case {
    std::string hex;
    std::size_t first;
    std::size_t end;
    std::string chars;
  };
  const std::vector<Case> cases = {
      // A four-letter code is pairs 0 to 4; 0 to 3 would give three letters.
      {"6a7a7a6b", 0, 4, "jzzk"},
      {"6a7a7a6b", 0, 3, "jzz"},
      {"6azz6b", 0, 3, "jk"},        // a pair that is no hex number is skipped
      {"6A7A", 0, 2, "jz"},          // either case
      {"6a7a7a6b", 2, 4, "zk"},
      {"6a7", 0, 4, "j"},            // pairs past the text's end are not read
      {"6a7a", 0, std::numeric_limits<std::size_t>::max(), "jz"},
      {"6a7a", 3, 1, ""},
      {"", 0, 4, ""},
      {"e9ff", 0, 2, "\xC3\xA9\xC3\xBF"},  // é and ÿ as UTF-8
      {"00", 0, 1, std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_to_chars(c.hex, c.first, c.end), c.chars) << c.hex;
}

}  // namespace
}  // namespace dozez::node
