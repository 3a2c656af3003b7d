#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"

namespace sample {

struct Badge {
  std::string skill_id;
  std::string txid;
};
void read_fields(dozez::json::ObjectReader& r, Badge& b) {
  r.required("skill_id", b.skill_id);
  r.required("txid", b.txid);
}

struct Record {
  std::string name;
  std::uint64_t sats = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::uint32_t index = 0;
  std::int32_t delta = 0;
  double ratio = 0;
  std::vector<Badge> badges;
};
void read_fields(dozez::json::ObjectReader& r, Record& rec) {
  r.required("name", rec.name);
  r.optional("sats", rec.sats);
  r.optional("note", rec.note);
  r.optional("flag", rec.flag);
  r.optional("index", rec.index);
  r.optional("delta", rec.delta);
  r.optional("ratio", rec.ratio);
  r.optional("badges", rec.badges);
}

}  // namespace sample

using dozez::json::read;
using sample::Record;

TEST(JsonRead, ReadsKnownFieldsInAnyOrderAndIgnoresUnknownOnes) {
  auto rec = read<Record>(R"({"sats": 18446744073709551615, "extra": {"x": [1, 1]},
    "note": null, "name": "n\u00e9", "ratio": 2, "delta": -7,
    "badges": [{"txid": "t", "skill_id": "s", "more": 1}], "index": 4294967295})");
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(rec->name, "n\xC3\xA9");
  EXPECT_EQ(rec->sats, 18446744073709551615u);
  EXPECT_FALSE(rec->note);
  EXPECT_EQ(rec->index, 4294967295u);
  EXPECT_EQ(rec->delta, -7);
  EXPECT_EQ(rec->ratio, 2.0);
  ASSERT_EQ(rec->badges.size(), 1u);
  EXPECT_EQ(rec->badges[0].skill_id, "s");
  EXPECT_EQ(rec->badges[0].txid, "t");
}

TEST(JsonRead, UnknownKeysMayRepeatOnlyKnownOnesMayNot) {
  EXPECT_TRUE(read<Record>(R"({"name": "a", "other": 1, "other": 2})"));
}

// Each refusal names the field, says what is wrong, and where the reader stood.
TEST(JsonRead, RefusesBadFieldsNamingKeyLineAndColumn) {
  struct Case {
    const char* text;
    const char* key;
    std::size_t line, column;
    const char* message;
  } cases[] = {
      {"{\"name\": \"a\",\n \"name\": \"b\"}", "name", 2, 7,
       "duplicate field `name` at line 2 column 7"},
      {"{\"name\": \"a\",\n \"sats\": -1}", "sats", 2, 11,
       "invalid value for `sats`: -1 is out of range for an unsigned 64-bit integer at line 2 "
       "column 11"},
      {"{\"name\": \"a\",\n \"sats\": 1.5}", "sats", 2, 12,
       "invalid type for `sats`: expected an unsigned 64-bit integer, found number 1.5 at line 2 "
       "column 12"},
      {"{\"name\": \"a\",\n \"sats\": 1e3}", "sats", 2, 12,
       "invalid type for `sats`: expected an unsigned 64-bit integer, found number 1e3 at line 2 "
       "column 12"},
      {"{\"name\": \"a\",\n \"sats\": \"10\"}", "sats", 2, 13,
       "invalid type for `sats`: expected an unsigned 64-bit integer, found a string at line 2 "
       "column 13"},
      {"{\"name\": \"a\",\n \"sats\": null}", "sats", 2, 13,
       "invalid type for `sats`: expected an unsigned 64-bit integer, found null at line 2 "
       "column 13"},
      {"{\"name\": \"a\",\n \"sats\": 18446744073709551616}", "sats", 2, 29,
       "invalid value for `sats`: 18446744073709551616 is out of range for an unsigned 64-bit "
       "integer at line 2 column 29"},
      {"{\"name\": \"a\", \"index\": 4294967296}", "index", 1, 33,
       "invalid value for `index`: 4294967296 is out of range for an unsigned 32-bit integer at "
       "line 1 column 33"},
      {"{\"name\": \"a\", \"delta\": -2147483649}", "delta", 1, 34,
       "invalid value for `delta`: -2147483649 is out of range for a signed 32-bit integer at "
       "line 1 column 34"},
      {"{\"name\": \"a\", \"flag\": 1}", "flag", 1, 23,
       "invalid type for `flag`: expected a boolean, found integer 1 at line 1 column 23"},
      {"{\"sats\": 1\n}", "name", 2, 1, "missing field `name` at line 2 column 1"},
      {"{\"name\": \"a\", \"badges\": [{\"skill_id\": \"s\", \"txid\": \"t\"},\n"
       "  {\"skill_id\": \"s\"}]}",
       "badges[1].txid", 2, 19, "missing field `badges[1].txid` at line 2 column 19"},
      {"{\"name\": \"a\", \"badges\": null}", "badges", 1, 28,
       "invalid type for `badges`: expected an array, found null at line 1 column 28"},
      {"[1]", "", 1, 3, "invalid type: expected an object, found an array at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto rec = read<Record>(c.text);
    ASSERT_FALSE(rec) << c.text;
    EXPECT_EQ(rec.error().message, c.message) << c.text;
    EXPECT_EQ(rec.error().key, c.key) << c.text;
    EXPECT_EQ(rec.error().position, (dozez::json::Position{c.line, c.column})) << c.text;
  }
}

TEST(JsonRead, ColumnsCountCharactersNotBytes) {
  auto rec = read<Record>("{\"name\": \"\xC3\xA9\xC3\xA9\", \"sats\": true}");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().position, (dozez::json::Position{1, 27}));
}

TEST(JsonRead, SyntaxErrorsGiveThePositionAndNeverEchoTheInput) {
  struct Case {
    std::string text;
    std::size_t line, column;
  } cases[] = {
      {"", 1, 0},
      {"{\"name\": \"a\"", 1, 12},
      {"{\"name\": \"a\"} x", 1, 15},
      {"{\n  \"name\": \"my secret phrase\n\"}", 2, 28},
      {"{\"name\": \"bad \xFF\"}", 1, 15},
      {"{\"name\": tru}", 1, 13},
      {"{\"ratio\": 1e400}", 1, 16},
  };
  for (const auto& c : cases) {
    auto rec = read<Record>(c.text);
    ASSERT_FALSE(rec) << c.text;
    const auto& e = rec.error();
    EXPECT_EQ(e.position, (dozez::json::Position{c.line, c.column})) << e.message;
    EXPECT_FALSE(e.message.starts_with("[json.exception")) << e.message;
    EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find('\xFF'), std::string::npos) << e.message;
    EXPECT_TRUE(e.message.ends_with(" at line " + std::to_string(c.line) + " column " +
                                    std::to_string(c.column)))
        << e.message;
  }
}

TEST(JsonRead, TypeErrorsNeverEchoStringContent) {
  auto rec = read<Record>(R"({"name": "a", "index": "hunter2"})");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message.find("hunter2"), std::string::npos);
}

TEST(JsonRead, RefusesNestingPastTheLimitWithoutCrashing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto parsed = dozez::json::parse_strict(deep);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message.find("nests deeper"), std::string::npos);
  EXPECT_FALSE(dozez::json::parse_generic(deep));
}

// Both readers draw the line at the same place: 512 nested arrays or objects pass, 513 do not.
TEST(JsonRead, StrictAndGenericAgreeOnTheNestingLimit) {
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"a":)";
    return s + "1" + std::string(n, '}');
  };
  for (const std::string& text : {arrays(512), objects(512)}) {
    EXPECT_TRUE(dozez::json::parse_strict(text));
    EXPECT_TRUE(dozez::json::parse_generic(text));
  }
  for (const std::string& text : {arrays(513), objects(513)}) {
    EXPECT_FALSE(dozez::json::parse_strict(text));
    EXPECT_FALSE(dozez::json::parse_generic(text));
  }
}

TEST(JsonRead, GenericParseTakesAnyJsonAndTheLastOfRepeatedKeys) {
  auto v = dozez::json::parse_generic(R"({"b": 1, "a": [true, null], "b": 2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["b"], 2);
  EXPECT_TRUE(dozez::json::parse_generic("3"));
  EXPECT_FALSE(dozez::json::parse_generic("{\"a\": 1"));
  EXPECT_FALSE(dozez::json::parse_generic("\"\xFF\""));
  EXPECT_FALSE(dozez::json::parse_generic("1 2"));
}

TEST(JsonRead, ParsedValueConvertsToGenericJson) {
  auto v = dozez::json::parse_strict(R"({"z": -1, "a": [1.5, "x", false, null, 7]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_generic(), nlohmann::json::parse(R"({"a": [1.5, "x", false, null, 7], "z": -1})"));
}
