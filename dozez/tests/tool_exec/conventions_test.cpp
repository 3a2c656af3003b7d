/*
 * Pins the number, text and JSON-reading helpers to exact results, mostly through tables of input
 * and expected output. The formatting tests compare finished strings, so rounding, signs and
 * ellipses count to the last character. The reading tests show that a missing member or one of the
 * wrong kind gives an empty result rather than an error. The tests share no state and can run in
 * any order.
 */
#include "tool_exec/conventions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace dozez::tool_exec {
namespace {

using nlohmann::json;

TEST(NumberConventions, EachFormWritesTheTable) {
  // The written text is computed while the table is built, so one loop can compare every format,
  // and a failure is identified by its index.
  struct Case {
    std::string written;
    std::string expected;
  };
  // Halves go to the even digit: 0.125 gives 0.12 but 0.375 gives 0.38. A value that rounds to
  // zero loses its minus sign, as -0.001 does. The largest amount, 2.1e15 satoshis, is below 2^53,
  // so a double holds it exactly.
  const std::vector<Case> cases = {
      // shortest, without ".0" or an exponent
      {shortest(50.0), "50"},
      {shortest(3.125), "3.125"},
      {shortest(6.25), "6.25"},
      {shortest(0.1), "0.1"},
      {shortest(1e21), "1000000000000000000000"},
      {shortest(-0.0), "0"},
      // scientific with three decimals
      {scientific3(6.1e11), "6.100e11"},
      {scientific3(123456789012.0), "1.235e11"},
      {scientific3(0.0), "0.000e0"},
      {scientific3(0.00012345), "1.234e-4"},  // 1.2345e-4 is a shade below the tie as a double
      {scientific3(7.0), "7.000e0"},
      // fixed decimals, ties to even where the double is exactly half way
      {fixed(0.125, 2), "0.12"},
      {fixed(0.375, 2), "0.38"},
      {fixed(2.5, 0), "2"},
      {fixed(3.5, 0), "4"},
      {fixed(0.5, 0), "0"},
      {fixed(97.312, 2), "97.31"},
      {fixed(999.999999999999, 2), "1000.00"},
      {fixed(-0.001, 2), "0.00"},
      // signed with eight decimals, from satoshis
      {signed8(sats_to_bch(std::int64_t{2000})), "+0.00002000"},
      {signed8(sats_to_bch(std::int64_t{-1000})), "-0.00001000"},
      {signed8(0.0), "+0.00000000"},
      {fixed(sats_to_bch(std::uint64_t{150000}), 8), "0.00150000"},
      {fixed(sats_to_bch(std::uint64_t{2'100'000'000'000'000}), 8), "21000000.00000000"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].written, cases[i].expected) << "case " << i;
}

TEST(TextConventions, ShortFormsCountCharactersAndAlwaysEndInAnEllipsis) {
  EXPECT_EQ(short_id(std::string(64, 'a')), "aaaaaaaaaaaa…");
  EXPECT_EQ(short_id("abc"), "abc…");
  EXPECT_EQ(short_id(""), "…");
  // Twelve characters, not twelve bytes: "é" is two bytes and is never split.
  EXPECT_EQ(short_id("éééééééééééééé"), "éééééééééééé…");
  // The prefix counts towards the length: the 16 characters kept are the 12 of "bitcoincash:" and
  // four more.
  EXPECT_EQ(short_address("bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a"), "bitcoincash:qpm2…");
  EXPECT_EQ(plural_s(0), "s");
  EXPECT_EQ(plural_s(1), "");
  EXPECT_EQ(plural_s(2), "s");
}

TEST(TextConventions, AgentLinesFollowByteOrderAndJoin) {
  // The expected order is the empty name, then "B" (0x42), "b" (0x62) and 0xc3. An empty name
  // still gets its line, with just the count and the sign.
  AgentCounts counts;
  ++counts["b"];
  counts["Bitcoin Cash Node:28.0.1(EB32.0)"] += 3;
  ++counts[""];
  ++counts["\xc3\xa9"];  // a byte above 0x7f sorts after every ASCII text
  EXPECT_EQ(map_lines(counts),
            (std::vector<std::string>{"1×", "3×Bitcoin Cash Node:28.0.1(EB32.0)", "1×b", "1×\xc3\xa9"}));
  EXPECT_TRUE(map_lines({}).empty());
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ", "), "");
}

TEST(ArgumentReads, UnsignedArgumentsAreWholeNonNegativeJsonNumbersOnly) {
  // This is 2^64, one more than a uint64_t can hold. The JSON parser keeps such a number as
  // floating point, so it is refused like 1.5 instead of wrapping to 0.
  const json beyond = json::parse(R"({"height":18446744073709551616})");
  struct Case {
    json input;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {json{{"height", 0}}, 0},
      {json{{"height", 840000}}, 840000},
      {json{{"height", std::numeric_limits<std::uint64_t>::max()}}, std::numeric_limits<std::uint64_t>::max()},
      {beyond, std::nullopt},
      {json{{"height", -1}}, std::nullopt},
      {json{{"height", 1.5}}, std::nullopt},
      {json{{"height", 2.0}}, std::nullopt},  // written with a fraction
      {json{{"height", "5"}}, std::nullopt},
      {json{{"height", nullptr}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array({5}), std::nullopt},
      {json("height"), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(unsigned_arg(cases[i].input, "height"), cases[i].expected) << i;
}

TEST(ArgumentReads, TrimmedArgumentsLoseUnicodeWhiteSpace) {
  EXPECT_EQ(trimmed_arg(json{{"txid", " \t abc\u00a0\u3000\n"}}, "txid"), "abc");
  EXPECT_EQ(trimmed_arg(json{{"txid", "a b"}}, "txid"), "a b");
  // A number isn't turned into text; it reads as empty, just like an input that isn't an object.
  EXPECT_EQ(trimmed_arg(json{{"txid", 5}}, "txid"), "");
  EXPECT_EQ(trimmed_arg(json::array(), "txid"), "");
}

TEST(FieldReads, MembersAndPointersWithTheirKinds) {
  const json v = json::parse(R"({
    "blocks": 12, "neg": -3, "frac": 1.5, "text": "hi", "list": [1, 2, 3],
    "nft": {"capability": "none", "a/b": {"~x": 7}},
    "tx": [{"vout": [{"value": 3.2}]}]
  })");
  EXPECT_EQ(unsigned_field(v, "blocks"), 12u);
  EXPECT_EQ(unsigned_field(v, "neg"), std::nullopt);
  EXPECT_EQ(unsigned_field(v, "frac"), std::nullopt);
  EXPECT_EQ(unsigned_field(v, "text"), std::nullopt);
  EXPECT_EQ(unsigned_field(v, "missing"), std::nullopt);
  // A whole number is accepted where a fraction may stand, but unsigned_field above doesn't take
  // 1.5 in return.
  EXPECT_EQ(number_field(v, "blocks"), 12.0);
  EXPECT_EQ(number_field(v, "frac"), 1.5);
  EXPECT_EQ(number_field(v, "text"), std::nullopt);
  EXPECT_EQ(text_field(v, "text"), "hi");
  EXPECT_EQ(text_field(v, "blocks"), std::nullopt);
  EXPECT_EQ(array_length(v, "list"), 3u);
  EXPECT_EQ(array_length(v, "text"), 0u);
  EXPECT_EQ(array_length(v, "missing"), 0u);
  // A name with a leading slash is followed as a JSON pointer through nested members and array
  // indexes.
  EXPECT_EQ(text_field(v, "/nft/capability"), "none");
  EXPECT_EQ(text_field(v, "/nft/commitment"), std::nullopt);
  // In a pointer, ~1 stands for "/" and ~0 for "~", so this path goes through "a/b" to "~x" and
  // finds 7.
  EXPECT_EQ(unsigned_field(v, "/nft/a~1b/~0x"), 7u);
  EXPECT_EQ(number_field(v, "/tx/0/vout/0/value"), 3.2);
  EXPECT_EQ(field(v, "/tx/1"), nullptr);
  // An index with a leading zero isn't valid in a pointer, so it finds nothing even though element
  // 0 exists.
  EXPECT_EQ(field(v, "/tx/00"), nullptr);
  EXPECT_EQ(field(v, "/text/x"), nullptr);
  EXPECT_EQ(text_field(json("x"), "/nft/capability"), std::nullopt);
}

}  // namespace
}  // namespace dozez::tool_exec
