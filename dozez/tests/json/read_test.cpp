/*
 * Exercises the JSON readers: read and read_into fill sample structs through their fields()
 * methods, parse_tree and parse_generic build nlohmann trees, and read_events hands tokens to a
 * handler. The structs name their keys and say which may be absent; the tests compare values on
 * success, and key, position, fault or message on refusal. Others hold the readers to the nesting
 * limit, to linear time, and to leaving no secret text behind. read_into and read_events return an
 * error when they refuse, so a true result there means failure.
 */
#include <gtest/gtest.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace sample {

// kHoldsSecrets marks the struct for wiping when a read is refused; RefusedSecretRecordsAreWiped
// contrasts it with Record, which lacks the mark.
struct Secret {
  std::string passphrase;
  std::vector<std::string> words;
  static constexpr std::string_view kName = "Secret";
  static constexpr bool kHoldsSecrets = true;
  void fields(auto& f) {
    f.required("passphrase", passphrase);
    f.defaulted("words", words);
  }
};

struct Badge {
  std::string skill_id;
  std::string txid;
  static constexpr std::string_view kName = "Badge";
  void fields(auto& f) {
    f.required("skill_id", skill_id);
    f.required("txid", txid);
  }
};

struct Record {
  std::string name;
  std::uint64_t sats = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::uint32_t index = 0;
  std::int32_t delta = 0;
  double ratio = 0;
  std::vector<Badge> badges;
  static constexpr std::string_view kName = "Record";
  void fields(auto& f) {
    f.required("name", name);
    // A defaulted key may be absent, but that does not make null acceptable: `sats` refuses null,
    // while `note` takes it because it is an optional.
    f.defaulted("sats", sats);
    f.defaulted("note", note);
    f.defaulted("flag", flag);
    f.defaulted("index", index);
    f.defaulted("delta", delta);
    f.defaulted("ratio", ratio);
    f.defaulted("badges", badges);
  }
};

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
       "sats: invalid value: integer `-1`, expected u64 at line 2 column 11"},
      {"{\"name\": \"a\",\n \"sats\": 1.5}", "sats", 2, 12,
       "sats: invalid type: floating point `1.5`, expected u64 at line 2 column 12"},
      {"{\"name\": \"a\",\n \"sats\": 1e3}", "sats", 2, 12,
       "sats: invalid type: floating point `1e3`, expected u64 at line 2 column 12"},
      {"{\"name\": \"a\",\n \"sats\": \"10\"}", "sats", 2, 13,
       "sats: invalid type: a string, expected u64 at line 2 column 13"},
      {"{\"name\": \"a\",\n \"sats\": null}", "sats", 2, 13,
       "sats: invalid type: null, expected u64 at line 2 column 13"},
      {"{\"name\": \"a\",\n \"sats\": 18446744073709551616}", "sats", 2, 29,
       "sats: invalid type: floating point `18446744073709551616`, expected u64 at line 2 column 29"},
      {"{\"name\": \"a\", \"index\": 4294967296}", "index", 1, 33,
       "index: invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {"{\"name\": \"a\", \"delta\": -2147483649}", "delta", 1, 34,
       "delta: invalid value: integer `-2147483649`, expected i32 at line 1 column 34"},
      {"{\"name\": \"a\", \"flag\": 1}", "flag", 1, 23,
       "flag: invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {"{\"sats\": 1\n}", "name", 2, 1, "missing field `name` at line 2 column 1"},
      {"{\"name\": \"a\", \"badges\": [{\"skill_id\": \"s\", \"txid\": \"t\"},\n"
       "  {\"skill_id\": \"s\"}]}",
       "badges[1].txid", 2, 19, "missing field `badges[1].txid` at line 2 column 19"},
      {"{\"name\": \"a\", \"badges\": null}", "badges", 1, 28,
       "badges: invalid type: null, expected a sequence at line 1 column 28"},
      {"{\"name\": \"a\", \"badges\": [{\"skill_id\": 5}]}", "badges[0].skill_id", 1, 39,
       "badges[0].skill_id: invalid type: integer `5`, expected a string at line 1 column 39"},
      {"{\"name\": \"a\", \"note\": 7}", "note", 1, 23,
       "note: invalid type: integer `7`, expected a string or null at line 1 column 23"},
      {"[1]", "", 1, 1, "invalid type: a sequence, expected struct Record at line 1 column 1"},
      {"\"a\"", "", 1, 3, "invalid type: a string, expected struct Record at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto rec = read<Record>(c.text);
    ASSERT_FALSE(rec) << c.text;
    EXPECT_EQ(rec.error().message, c.message) << c.text;
    EXPECT_EQ(rec.error().key, c.key) << c.text;
    // The extra parentheses keep the preprocessor from splitting the braced Position at its comma.
    EXPECT_EQ(rec.error().position, (dozez::json::Position{c.line, c.column})) << c.text;
    EXPECT_EQ(rec.error().fault, dozez::json::Fault::shape) << c.text;
  }
}

TEST(JsonRead, ColumnsCountCharactersNotBytes) {
  auto rec = read<Record>("{\"name\": \"\xC3\xA9\xC3\xA9\", \"sats\": true}");
  ASSERT_FALSE(rec);
  // Each é is two bytes but one column: the value `true` ends at character 27, which is byte 29.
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
    EXPECT_EQ(e.fault, dozez::json::Fault::syntax) << e.message;
    EXPECT_FALSE(e.message.starts_with("[json.exception")) << e.message;
    EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find('\xFF'), std::string::npos) << e.message;
    EXPECT_TRUE(e.message.ends_with(" at line " + std::to_string(c.line) + " column " +
                                    std::to_string(c.column)))
        << e.message;
  }
}

TEST(JsonRead, TypeErrorsNeverEchoStringContent) {
  // Type errors quote numbers, as in integer `1`, but the content of a string must stay out of the
  // message.
  auto rec = read<Record>(R"({"name": "a", "index": "hunter2"})");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message.find("hunter2"), std::string::npos);
}

// The limit holds inside a skipped value too.
TEST(JsonRead, RefusesNestingPastTheLimitWithoutCrashing) {
  // A parser that recursed once per level could run out of stack on 100000 of them, so the limit
  // has to stop it early.
  const std::string deep = R"({"name": "a", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto rec = read<Record>(deep);
  ASSERT_FALSE(rec);
  EXPECT_NE(rec.error().message.find("nests deeper"), std::string::npos);
  EXPECT_EQ(rec.error().fault, dozez::json::Fault::syntax);
  EXPECT_FALSE(dozez::json::parse_generic(deep));
}

// Both readers draw the line at the same place: 512 nested arrays or objects pass, 513 do not.
TEST(JsonRead, StrictAndGenericAgreeOnTheNestingLimit) {
  // arrays(2) gives [[]] and objects(2) gives {"a":{"a":1}}, so n is the number of levels in each.
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"a":)";
    return s + "1" + std::string(n, '}');
  };
  // The record itself is the first level.
  const auto in_record = [](const std::string& value) { return R"({"name": "a", "x": )" + value + "}"; };
  // 511 levels inside the record make 512, the deepest text that passes.
  for (const std::string& text : {in_record(arrays(511)), in_record(objects(511))}) {
    EXPECT_TRUE(read<Record>(text));
    EXPECT_TRUE(dozez::json::parse_generic(text));
  }
  for (const std::string& text : {in_record(arrays(512)), in_record(objects(512))}) {
    EXPECT_FALSE(read<Record>(text));
    EXPECT_FALSE(dozez::json::parse_generic(text));
  }
}

// Records in a long sequence share their frame: each must be filled whole and on its own, in
// whatever order its keys come, also once the sequence has grown past a megabyte and moved.
TEST(JsonRead, LongSequencesOfRecordsKeepEveryElementApart) {
  constexpr int kBadges = 40000;
  std::string text = R"({"name": "a", "badges": [)";
  for (int i = 0; i < kBadges; ++i) {
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    // The form turns with i: skill_id first, then txid first with an unknown key between, then
    // txid first alone. The middle form hides a skill_id of 0 inside the unknown value, which must
    // be skipped and not taken for the element's own: element 1 still has to read "s1".
    text += i % 3 == 0   ? R"({"skill_id": "s)" + n + R"(", "txid": "t)" + n + R"("})"
            : i % 3 == 1 ? R"({"txid": "t)" + n + R"(", "x": [1, {"skill_id": 0}], "skill_id": "s)" + n + R"("})"
                         : R"({"txid": "t)" + n + R"(", "skill_id": "s)" + n + R"("})";
  }
  text += "]}";
  auto rec = read<Record>(text);
  ASSERT_TRUE(rec) << rec.error().message;
  ASSERT_EQ(rec->badges.size(), static_cast<std::size_t>(kBadges));
  for (int i = 0; i < kBadges; ++i) {
    ASSERT_EQ(rec->badges[i].skill_id, "s" + std::to_string(i)) << i;
    ASSERT_EQ(rec->badges[i].txid, "t" + std::to_string(i)) << i;
  }

  // A later element's own faults are its own: a key given twice, a key it lacks.
  const std::string head = R"({"name": "a", "badges": [{"txid": "t", "skill_id": "s"}, )";
  auto twice = read<Record>(head + R"({"skill_id": "s", "txid": "t", "skill_id": "s"}]})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().key, "badges[1].skill_id");
  // Element 0 had a txid; that must not count for element 1.
  auto lacking = read<Record>(head + R"({"skill_id": "s"}]})");
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().key, "badges[1].txid");
}

// A node's verbose mempool answer: one object with many members, each an object of its own.
// A tree builder that looks back over the enclosing object whenever a member closes takes time
// quadratic in the members; the parse must stay within a small factor of a plain parse.
TEST(JsonRead, TreeParseStaysLinearInTheMembersOfAnObject) {
  nlohmann::json mempool = nlohmann::json::object();
  for (int i = 0; i < 20000; ++i) {
    mempool["tx" + std::to_string(i)] = {{"size", 180 + i % 900}, {"fees", {{"base", 0.00000226}}}, {"depends", {}}};
  }
  const std::string text = nlohmann::json{{"result", mempool}, {"error", nullptr}}.dump();
  // The thread's own CPU time, which a busy machine's other work does not add to; each the best
  // of rounds taken in turn, so that both meet the same moments of the machine.
  const auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto timed = [&](auto&& parse) {
    const auto start = cpu_now();
    parse();
    return cpu_now() - start;
  };
  std::expected<nlohmann::json, std::string> tree;
  nlohmann::json plain_tree;
  auto ours = std::chrono::nanoseconds::max();
  auto plain = std::chrono::nanoseconds::max();
  for (int round = 0; round < 5; ++round) {
    // From the second round on, each assignment also frees the tree of the round before, a cost
    // that both sides bear.
    ours = std::min(ours, timed([&] { tree = dozez::json::parse_tree(text); }));
    plain = std::min(plain, timed([&] { plain_tree = nlohmann::json::parse(text); }));
  }
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(*tree, plain_tree);
  // A plain parse of 20 ms allows parse_tree just under 60. Looking back over all earlier members
  // at each close would mean about 200 million steps for 20000 members, far outside that factor.
  EXPECT_LT(ours, plain * 3) << "parse_tree " << std::chrono::duration<double, std::milli>(ours).count()
                             << " ms, plain parse " << std::chrono::duration<double, std::milli>(plain).count() << " ms";
}

TEST(JsonRead, TreeParseReasons) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // parse_tree passes on the library's wording and its way of counting: the empty text fails at
  // column 1 here, while read gives column 0 for it. The number overflow and the depth limit come
  // without a position. In the last case the arrays are never closed, yet the answer is the depth
  // limit, because it is reached before the text ends.
  const std::vector<Case> cases{
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
           "'{', or a literal"},
      {"[1] 2", "parse error at line 1, column 5: syntax error while parsing value - unexpected number literal; "
                "expected end of input"},
      {"[1e400]", "number overflow parsing '1e400'"},
      {std::string(513, '[') + std::string(513, ']'), "value nests deeper than 512 levels"},
      {R"({"a":)" + std::string(100000, '['), "value nests deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    auto tree = dozez::json::parse_tree(c.text);
    ASSERT_FALSE(tree) << c.text.substr(0, 20);
    EXPECT_EQ(tree.error(), c.reason) << c.text.substr(0, 20);
  }
  // What the library quotes of a bad byte comes out as valid UTF-8.
  auto bad = dozez::json::parse_tree("{\"a\"\xff}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("\xEF\xBF\xBD"), std::string::npos) << bad.error();
}

TEST(JsonRead, GenericParseTakesAnyJsonAndTheLastOfRepeatedKeys) {
  // Unlike read, which refuses a repeated known key, the generic parser keeps the later `b`.
  auto v = dozez::json::parse_generic(R"({"b": 1, "a": [true, null], "b": 2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["b"], 2);
  // A bare scalar is a whole text of its own; an unclosed object, ill-formed UTF-8 and text after
  // the first value are refused.
  EXPECT_TRUE(dozez::json::parse_generic("3"));
  EXPECT_FALSE(dozez::json::parse_generic("{\"a\": 1"));
  EXPECT_FALSE(dozez::json::parse_generic("\"\xFF\""));
  EXPECT_FALSE(dozez::json::parse_generic("1 2"));
}

// A refused record that holds secrets gives back its texts overwritten, not just dropped.
TEST(JsonRead, RefusedSecretRecordsAreWiped) {
  sample::Secret secret;
  // The refusal comes at the second `passphrase`, when both fields are already filled; the
  // repeated `x` is unknown and passes.
  const std::string text = R"({"passphrase": "correct horse battery staple", "words": ["hunter2"], "x": 1, "x": 2,
    "passphrase": "again"})";
  ASSERT_TRUE(dozez::json::read_into(text, secret));
  // The length survives while the bytes become zero: 28 of the passphrase, 7 of the word. A string
  // that was merely emptied would fail here, as it would not show that its bytes were overwritten.
  ASSERT_EQ(secret.passphrase.size(), 28u);
  EXPECT_EQ(secret.passphrase, std::string(28, '\0'));
  ASSERT_EQ(secret.words.size(), 1u);
  EXPECT_EQ(secret.words[0], std::string(7, '\0'));

  // A record without secrets is left as the reader stopped.
  Record plain;
  ASSERT_TRUE(dozez::json::read_into(R"({"name": "kept", "sats": -1})", plain));
  EXPECT_EQ(plain.name, "kept");
}

// With wipe_texts the parser's own buffer holds no decoded text once the handler has had it:
// the next token ("1") is read into the same buffer, and what lay behind it is gone.
TEST(JsonRead, WipedTextsLeaveNothingInTheParsersBuffer) {
  struct Spy final : dozez::json::Events {
    const std::string* buffer = nullptr;
    std::string behind;  // the buffer's bytes after the number, when the number comes
    bool null(std::size_t) override { return true; }
    bool boolean(bool, std::size_t) override { return true; }
    bool negative_integer(std::int64_t, std::size_t) override { return true; }
    bool unsigned_integer(std::uint64_t, std::size_t) override {
      // The buffer held `a secret`. The number puts its digit over byte 0 and a terminator over
      // byte 1, so the six bytes from offset 2 are where `secret` stood.
      behind.assign(buffer->data() + 2, 6);
      return true;
    }
    bool floating(double, std::string_view, std::size_t) override { return true; }
    bool string(std::string& s, std::size_t) override {
      buffer = &s;
      return true;
    }
    bool key(std::string&, std::size_t) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool end_object(std::size_t) override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array(std::size_t) override { return true; }
  };
  // The run without wiping must still find `secret`; that shows the probe looks at the right
  // bytes, so its absence in the second run means something.
  for (const bool wipe : {false, true}) {
    Spy spy;
    ASSERT_FALSE(dozez::json::read_events(R"(["a secret", 1])", spy, dozez::json::Extent::whole_text, wipe));
    ASSERT_NE(spy.buffer, nullptr);
    EXPECT_EQ(spy.behind == "secret", !wipe) << spy.behind;
  }
}
