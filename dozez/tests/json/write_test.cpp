/*
 * Checks the JSON writer: key order, pretty layout, number text, escapes, and what it refuses with
 * WriteError. write_compact and write_pretty take whole nlohmann values, while append_quoted adds
 * one quoted string to text the caller already holds. A tree can hold ill-formed UTF-8 or nest
 * past the limit, so both are caught at writing.
 */
#include <gtest/gtest.h>

#include "json/write.hpp"

using namespace dozez::json;

TEST(JsonWrite, GenericValuesSortKeysAndRecordsKeepTheirOrder) {
  auto generic = nlohmann::json::object();
  generic["zeta"] = 1;
  generic["Alpha"] = 2;
  generic["alpha"] = 3;
  generic["\xC3\xA9"] = 4;  // above ASCII sorts last by byte
  EXPECT_EQ(write_compact(generic), "{\"Alpha\":2,\"alpha\":3,\"zeta\":1,\"\xC3\xA9\":4}");

  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["zeta"] = 1;
  record["alpha"] = 2;
  EXPECT_EQ(write_compact(record), "{\"zeta\":1,\"alpha\":2}");
}

TEST(JsonWrite, PrettyUsesTwoSpacesAndNoFinalLineEnd) {
  auto v = nlohmann::json::parse(R"({"b":[1,2.5,{"c":null}],"a":{},"e":[],"d":true})");
  // The keys come in as b, a, e, d and leave sorted; empty containers stay on one line.
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": true,\n"
            "  \"e\": []\n"
            "}");
  EXPECT_EQ(write_pretty(nlohmann::json::array()), "[]");
  EXPECT_EQ(write_pretty(nlohmann::json("x")), "\"x\"");
}

TEST(JsonWrite, NumbersGoThroughTheOneFormatter) {
  nlohmann::ordered_json v = nlohmann::ordered_json::array(
      {1.0, 1e16, 0.1, -3, std::numeric_limits<std::uint64_t>::max(), 1e-7});
  EXPECT_EQ(write_compact(v), "[1.0,1e16,0.1,-3,18446744073709551615,1e-7]");
}

TEST(JsonWrite, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const std::string text = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "\xE2\x82\xAC";
  EXPECT_EQ(write_compact(nlohmann::json(text)),
            "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xE2\x82\xAC\"");
  // The length is given because a plain C string would end at the zero byte.
  EXPECT_EQ(write_compact(nlohmann::json(std::string("a\0b", 3))), "\"a\\u0000b\"");
}

TEST(JsonWrite, RefusesInvalidUtf8InValuesAndKeys) {
  EXPECT_THROW(write_compact(nlohmann::json("bad\xFF")), WriteError);
  auto v = nlohmann::json::object();
  v["k\xC0"] = 1;
  EXPECT_THROW(write_pretty(v), WriteError);
}

TEST(JsonWrite, RefusedTextLeavesWhatWasWrittenBefore) {
  // Ill-formed bytes anywhere, after plain ASCII, after a valid character or cut short at the end.
  for (const std::string bad : {"bad\xFF", "caf\xC3\xA9 \xC0\xAF", "\xE2\x82\xAC\xE2\x82", "q\"\n\xED\xA0\x80"}) {
    SCOPED_TRACE(bad);
    std::string out = R"({"a":)";
    EXPECT_THROW(append_quoted(out, bad), WriteError);
    // Neither the opening quote nor the valid characters before the bad byte may remain in the
    // caller's text.
    EXPECT_EQ(out, R"({"a":)");
  }
  std::string out;
  append_quoted(out, "caf\xC3\xA9 \"\xE2\x82\xAC\"");
  EXPECT_EQ(out, "\"caf\xC3\xA9 \\\"\xE2\x82\xAC\\\"\"");
}

TEST(JsonWrite, RefusesNestingPastTheLimit) {
  nlohmann::json v = 1;
  // Wraps 1 in kMaxDepth + 1 arrays, one level more than the writer takes.
  for (int i = 0; i < kMaxDepth + 1; ++i) v = nlohmann::json::array({std::move(v)});
  EXPECT_THROW(write_compact(v), WriteError);
}
