// Request records read from JSON bodies and query strings: the accepted forms, the defaults and
// every refusal with its status and leading text.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>

#include "api/requests.hpp"

namespace dozez::api {
namespace {

// Leading texts of the two refusals: 400 for bytes that do not parse, 422 for JSON of the wrong
// shape.
constexpr std::string_view k400 = kParseRefusal;
constexpr std::string_view k422 = kShapeRefusal;

// Reads `body` as R and expects a refusal with `status` whose message starts with the fixed text
// and holds `detail`.
template <class R>
void expect_refused(std::string_view body, int status, std::string_view detail) {
  // Many tests share the checks below, so the trace names the record and body a failure belongs
  // to.
  SCOPED_TRACE(std::string(R::kName) + " <- " + std::string(body));
  auto r = read_body<R>(body);
  // Leaves this helper only; the calling test goes on with its next case.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, status);
  EXPECT_TRUE(r.error().message.starts_with(status == 422 ? k422 : k400)) << r.error().message;
  // An empty detail is found in any message, which leaves just the status and leading text
  // checked.
  EXPECT_NE(r.error().message.find(detail), std::string::npos) << r.error().message;
}

// Reads `body` as R and returns the record. A refusal fails the test but still yields a default R,
// so the caller's later checks can run.
template <class R>
R expect_read(std::string_view body) {
  SCOPED_TRACE(std::string(R::kName) + " <- " + std::string(body));
  auto r = read_body<R>(body);
  // The message is evaluated only when the check fails, so `error()` is not touched on a good
  // result.
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.value_or(R{});
}

TEST(RequestBody, DefaultsFillAbsentKeysAndRequiredOnesAreNamed) {
  EXPECT_EQ(expect_read<FarewellBody>("{}").eulogy, "");
  expect_refused<ChatBody>("{}", 422, "missing field `text`");

  // An absent cap reads as 0, the same as a cap given as 0; the record does not tell the two
  // apart.
  const auto policy = expect_read<SpendPolicyBody>(R"({"mode":"cap"})");
  EXPECT_EQ(policy.mode, "cap");
  EXPECT_EQ(policy.per_tx_cap, 0u);
  EXPECT_EQ(policy.daily_cap, 0u);

  EXPECT_FALSE(expect_read<EngineToggle>(R"({"on":true})").accept_download);
  EXPECT_FALSE(expect_read<SpeakBody>(R"({"text":"hi"})").raw);
  const auto provider = expect_read<ProviderSettings>(R"({"preset":"p","baseUrl":"u","model":"m"})");
  EXPECT_EQ(provider.api_key, "");
  EXPECT_EQ(provider.model, "m");

  // The first required key in declared order, not in the order of the text.
  expect_refused<ProviderSettings>(R"({"baseUrl":"u"})", 422, "missing field `preset`");
  // Keys differing in case are other keys.
  expect_refused<AnnouncerToggle>(R"({"Enabled":true})", 422, "missing field `enabled`");
}

TEST(RequestBody, ObjectFormTakesEveryFieldWithItsType) {
  // Keys are matched by name: `lastWords` comes first here, although the array form starts with
  // the address.
  const auto melt = expect_read<MeltBody>(R"({"lastWords":"bye","address":"bitcoincash:q","eulogy":"e"})");
  EXPECT_EQ(melt.address, "bitcoincash:q");
  EXPECT_EQ(melt.eulogy, "e");
  EXPECT_EQ(melt.last_words, "bye");

  // 4294967295 is 2^32 - 1, the largest u32. One more is refused in the range test below.
  const auto audition = expect_read<AuditionBody>(R"({"index":4294967295,"name":"x"})");
  EXPECT_EQ(audition.index, 4294967295u);
  EXPECT_EQ(audition.name, "x");
  EXPECT_EQ(expect_read<AuditionBody>(R"({"index":0,"name":null})").name, std::nullopt);

  // 2^64 - 1 must arrive exact; a detour through a double would round it to 2^64.
  const auto policy = expect_read<SpendPolicyBody>(R"({"mode":"cap","perTxCap":18446744073709551615,"dailyCap":7})");
  EXPECT_EQ(policy.per_tx_cap, 18446744073709551615u);
  EXPECT_EQ(policy.daily_cap, 7u);

  // A floating field takes integers as well, while an integer field refuses 5.0. The sign is not
  // checked at this stage either.
  EXPECT_EQ(expect_read<IntensityBody>(R"({"intensity":1})").intensity, 1.0);
  EXPECT_EQ(expect_read<IntensityBody>(R"({"intensity":0.25})").intensity, 0.25);
  EXPECT_EQ(expect_read<IntensityBody>(R"({"intensity":-2e-3})").intensity, -0.002);

  // For an optional field, null and an absent key read alike.
  EXPECT_EQ(expect_read<Designation>(R"({"veskId":null})").vesk_id, std::nullopt);
  EXPECT_EQ(expect_read<Designation>("{}").vesk_id, std::nullopt);
  EXPECT_EQ(expect_read<Designation>(R"({"veskId":"v1"})").vesk_id, "v1");

  // Escapes are decoded, in keys too.
  EXPECT_EQ(expect_read<ChatBody>(R"({"t\u0065xt":"a\"b\u00e9\n"})").text, "a\"b\xc3\xa9\n");
}

TEST(RequestBody, UnknownKeysAreSkippedAtAnyDepthButKnownOnesMayNotRepeat) {
  // `x` comes twice, once with a nested value: only keys the record knows are tracked for repeats.
  EXPECT_TRUE(expect_read<AnnouncerToggle>(
                  R"({"x":1,"enabled":true,"x":{"deep":[1,{"a":[null,{"b":"c"}]}]},"y":[]})")
                  .enabled);
  // Column 25 is the closing quote of the second key: the brace is 1, the first pair fills 2 to
  // 15, the comma is 16 and the key runs from 17 to 25. The fault is raised at the key, before its
  // value is read.
  expect_refused<AnnouncerToggle>(R"({"enabled":true,"enabled":true})", 422,
                                  "duplicate field `enabled` at line 1 column 25");
  // The duplicate is refused whatever its value, and before a later fault.
  expect_refused<MeltBody>(R"({"address":"a","address":5,"eulogy":7})", 422, "duplicate field `address`");
}

TEST(RequestBody, WrongValueTypesAndRangesAre422NamingKeyAndPosition) {
  struct Case {
    std::string body;
    std::string detail;
  };
  // Positions count from 1 and name the last character read: the brace is 1, the key 2 to 7, the
  // colon 8 and the 5 is 9.
  expect_refused<ChatBody>(R"({"text":5})", 422, "text: invalid type: integer `5`, expected a string at line 1 column 9");
  expect_refused<SpeakBody>(R"({"text":"x","raw":null})", 422, "raw: invalid type: null, expected a boolean");
  expect_refused<AnnouncerToggle>(R"({"enabled":"true"})", 422, "enabled: invalid type: a string, expected a boolean");
  expect_refused<Designation>(R"({"veskId":5})", 422, "veskId: invalid type: integer `5`");
  expect_refused<IntensityBody>(R"({"intensity":"1"})", 422, "intensity: invalid type: a string, expected f64");

  // The spelling decides, not the value: 5.0 and 1e3 are whole numbers but count as floating
  // point. An integer out of range is an "invalid value", except that 2^64 no longer fits any
  // integer, is read as floating point and so becomes an "invalid type".
  for (const Case& c : std::vector<Case>{
           {R"({"mode":"cap","perTxCap":-1})", "perTxCap: invalid value: integer `-1`, expected u64"},
           {R"({"mode":"cap","perTxCap":1.5})", "perTxCap: invalid type: floating point `1.5`, expected u64"},
           {R"({"mode":"cap","perTxCap":5.0})", "perTxCap: invalid type: floating point `5.0`"},
           {R"({"mode":"cap","perTxCap":1e3})", "perTxCap: invalid type: floating point `1e3`"},
           {R"({"mode":"cap","dailyCap":18446744073709551616})",
            "dailyCap: invalid type: floating point `18446744073709551616`, expected u64"},
       }) {
    expect_refused<SpendPolicyBody>(c.body, 422, c.detail);
  }
  // 2^32 still fits a 64-bit integer, so unlike 2^64 above it is reported as an integer out of
  // range.
  expect_refused<AuditionBody>(R"({"index":4294967296})", 422, "index: invalid value: integer `4294967296`, expected u32");
  expect_refused<AuditionBody>(R"({"index":-1})", 422, "index: invalid value: integer `-1`, expected u32");
  expect_refused<AuditionBody>(R"({"index":2.5})", 422, "index: invalid type: floating point `2.5`, expected u32");
  // Positions count lines and characters.
  expect_refused<ChatBody>("{\n  \"text\": true\n}", 422, "at line 2 column 14");
}

TEST(RequestBody, TopLevelValuesOtherThanObjectOrArrayAre422NamingTheRecord) {
  // Valid JSON of the wrong kind is a shape fault, hence 422 and not 400.
  expect_refused<ChatBody>("null", 422, "invalid type: null, expected struct ChatBody");
  expect_refused<ChatBody>("42", 422, "invalid type: integer `42`, expected struct ChatBody");
  expect_refused<ChatBody>(R"("text")", 422, "invalid type: a string, expected struct ChatBody");
  expect_refused<AnnouncerToggle>("true", 422, "expected struct AnnouncerToggle");
}

TEST(RequestBody, ArrayFormTakesFieldsInDeclaredOrder) {
  EXPECT_TRUE(expect_read<AnnouncerToggle>("[true]").enabled);
  expect_refused<AnnouncerToggle>("[]", 422, "invalid length 0, expected struct AnnouncerToggle with 1 element");

  // Elements fill fields from the front, and a tail of fields with defaults may be left off. A
  // required field may not, as the empty array shows.
  const auto melt = expect_read<MeltBody>(R"(["bitcoincash:q"])");
  EXPECT_EQ(melt.address, "bitcoincash:q");
  EXPECT_EQ(melt.eulogy, "");
  EXPECT_EQ(melt.last_words, "");
  expect_refused<MeltBody>("[]", 422, "invalid length 0, expected struct MeltBody with 3 elements");

  // An absent "none" field may be left out of an object but not off an array.
  expect_refused<ChainWindowBody>(R"(["node"])", 422, "invalid length 1, expected struct ChainWindowBody with 2 elements");
  // An explicit null holds the place of the optional field, which gives the array its full length.
  const auto window = expect_read<ChainWindowBody>(R"(["node",null])");
  EXPECT_EQ(window.mode, "node");
  EXPECT_EQ(window.electrum_server, std::nullopt);
  expect_refused<Designation>("[]", 422, "invalid length 0");

  // Too many elements is a 400, unlike too few, which is a 422.
  expect_refused<EngineToggle>("[true,false,true]", 400, "struct EngineToggle has 2 fields");
  // A fault in an array element is still reported under the field's key, not its index.
  expect_refused<EngineToggle>(R"(["on"])", 422, "on: invalid type: a string, expected a boolean");

  // The 5 lands in the second field, `per_tx_cap`, and `daily_cap` falls back to 0.
  const auto policy = expect_read<SpendPolicyBody>(R"(["autonomous",5])");
  EXPECT_EQ(policy.per_tx_cap, 5u);
  EXPECT_EQ(policy.daily_cap, 0u);
}

TEST(RequestBody, MalformedJsonIs400) {
  // Besides broken punctuation, the list holds a raw control character inside a string and a byte
  // that is not UTF-8; both count as syntax faults.
  for (const std::string body : {"", "   ", "{", R"({"text":"a")", R"({"text":"a",})", "{text:1}",
                                 "{\"text\":\"a\x01\"}", R"({"text":"\q"})", R"(["a",])", "nul",
                                 "{\"text\":\"\xff\"}", "{1:2}"}) {
    expect_refused<ChatBody>(body, 400, "");
  }
  // Nesting has a limit even inside a skipped key.
  expect_refused<ChatBody>(R"({"x":)" + std::string(600, '[') + std::string(600, ']') + "}", 400,
                           "deeper");
}

// One pass in reading order: whichever fault the bytes give first is the one answered.
TEST(RequestBody, ShapeAndSyntaxRefusalsComeInTheOrderOfTheBytes) {
  // The status is part of each case because the same two kinds of fault appear in both groups, and
  // only their order decides between 400 and 422.
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // A shape fault is raised as soon as it is certain. In the second row that is the opening
  // bracket at column 15, before the missing end is noticed; in the fourth it is the brace at
  // column 17, where no passphrase can follow any more, so the junk goes unread. In the `1e400`
  // row the number fills columns 7 to 11 and the range fault names the comma at 12, which ends it.
  for (const Case& c : std::vector<Case>{
           // A shape fault before a syntax fault: 422.
           {R"({"passphrase":5, "x": [1,)", 422, "passphrase: invalid type: integer `5`, expected a string at line 1 column 15"},
           {R"({"passphrase":["a", "b")", 422, "passphrase: invalid type: a sequence, expected a string at line 1 column 15"},
           {R"({"passphrase":"a","passphrase":)", 422, "duplicate field `passphrase` at line 1 column 30"},
           {R"({"x":{"deep":[]}} junk)", 422, "missing field `passphrase` at line 1 column 17"},
           {R"([5, {)", 422, "passphrase: invalid type: integer `5`"},
           {R"("secret words)", 400, ""},  // a string is only complete at its closing quote
           {R"(null nonsense)", 422, "invalid type: null, expected struct PassphraseBody at line 1 column 4"},
           {R"(["a", 5, {)", 400, "trailing characters: struct PassphraseBody has 1 field at line 1 column 7"},
           // A syntax fault before a shape fault: 400.
           {R"({"x": [1,], "passphrase": 5})", 400, "at line 1 column 10"},
           {R"({"x": 1e400, "passphrase": 5})", 400, "number out of range at line 1 column 12"},
           {R"({"x": tru, "passphrase": 5})", 400, ""},
           {R"({passphrase: 5})", 400, "at line 1 column 2"},
           {R"({"x": "\u00", "passphrase": 5})", 400, ""},
           {"{\"x\": \"\xff\", \"passphrase\": 5}", 400, ""},
       }) {
    expect_refused<PassphraseBody>(c.body, c.status, c.detail);
  }
}

// The largest double is about 1.8e308. Overflow is found while the number itself is parsed, before
// the field's type matters, so even a u64 field answers 400 here, though 1e3 gives it a 422.
TEST(RequestBody, NumbersBeyondTheDoubleRangeAre400InAnyField) {
  expect_refused<IntensityBody>(R"({"intensity":1e400})", 400, "number out of range");
  expect_refused<IntensityBody>(R"({"intensity":-1e400})", 400, "number out of range");
  expect_refused<SpendPolicyBody>(R"({"mode":"cap","perTxCap":1e999})", 400, "number out of range");
  // Tiny exponents are no overflow.
  EXPECT_EQ(expect_read<IntensityBody>(R"({"intensity":1e-400})").intensity, 0.0);
}

TEST(RequestBody, WhatFollowsTheFirstValueIsNotExamined) {
  // Reading stops at the brace that closes the first value, so even broken JSON after it causes no
  // refusal.
  EXPECT_EQ(expect_read<ChatBody>(R"({"text":"a"} trailing {"text":)").text, "a");
  EXPECT_EQ(expect_read<ChatBody>(R"({"text":"a"}{"text":"b"})").text, "a");
}

// Messages repeat numbers from the body but describe strings only by kind. Keep it so: a
// passphrase sent in the wrong shape would otherwise come back in the answer.
TEST(RequestBody, RefusalsNeverQuoteStringsFromTheBody) {
  auto r = read_body<PassphraseBody>(R"({"passphrase":["correct horse battery"]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find("horse"), std::string::npos);
  r = read_body<PassphraseBody>(R"("correct horse battery")");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find("horse"), std::string::npos);
}

TEST(QueryRecord, NameIsOptionalAndMayNotRepeat) {
  EXPECT_EQ(read_query<VoiceClipQuery>("")->name, std::nullopt);
  EXPECT_EQ(read_query<VoiceClipQuery>("other=1")->name, std::nullopt);
  // A key with no value is present and empty, which differs from an absent key; the equals sign
  // makes no difference.
  EXPECT_EQ(read_query<VoiceClipQuery>("name=")->name, "");
  EXPECT_EQ(read_query<VoiceClipQuery>("name")->name, "");
  // A plus sign decodes to a space and %21 to an exclamation mark, and unknown keys are skipped,
  // with or without a value.
  EXPECT_EQ(read_query<VoiceClipQuery>("x=1&name=My+voice%21&y")->name, "My voice!");
  EXPECT_EQ(read_query<VoiceClipQuery>("name=%C3%A9")->name, "\xc3\xa9");

  // Equal values do not excuse the repeat.
  auto twice = read_query<VoiceClipQuery>("name=a&name=a");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().status, 400);
  EXPECT_EQ(twice.error().message, "Failed to deserialize query string: duplicate field `name`");

  // %FF is a well-formed escape, but the byte it yields cannot occur in UTF-8.
  auto bad = read_query<VoiceClipQuery>("name=%FF");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_TRUE(bad.error().message.starts_with(kQueryRefusal));

  // %2B is a literal plus, where a bare one would become a space. `n` stays text, so reading it as
  // a number is not this reader's work.
  EXPECT_EQ(read_query<NodeBlocksQuery>("n=%2B5")->n, "+5");
}

// The wrappers answer a refused input themselves; the route's function never sees it.
TEST(InputWrappers, RefuseBeforeTheRouteRuns) {
  // Counts entries into both route functions, so a refusal that still ran one would show in the
  // total.
  int ran = 0;
  auto chat = with_body<ChatBody>([&](http::Request&, ChatBody body) -> boost::asio::awaitable<http::Response> {
    ++ran;
    co_return http::Response::text(200, body.text);
  });
  auto clip = with_query<VoiceClipQuery>(
      [&](http::Request& req, VoiceClipQuery q) -> boost::asio::awaitable<http::Response> {
        ++ran;
        co_return http::Response::text(200, q.name.value_or("(none)") + " " + req.body);
      });
  // Runs a handler to its end on a context of its own. The request is a by-value parameter because
  // the handler takes it by reference and it must outlive the coroutine; `run()` returns once that
  // is done, so `get()` has its answer ready.
  auto call = [](const http::Handler& h, http::Request req) {
    boost::asio::io_context ctx;
    auto answer = boost::asio::co_spawn(ctx, h(req), boost::asio::use_future);
    ctx.run();
    return answer.get();
  };

  http::Request good;
  good.body = R"({"text":"hello"})";
  EXPECT_EQ(call(chat, good).body, "hello");
  http::Request bad;
  bad.body = R"({"text":1})";
  const auto refused = call(chat, bad);
  EXPECT_EQ(refused.status, 422);
  // Refusals are plain text even on routes that take JSON.
  EXPECT_EQ(refused.headers.get("Content-Type"), http::kTextPlain);

  http::Request named;
  named.query = "name=Low+voice";
  // Not JSON on purpose: the query wrapper hands the body on unread.
  named.body = "RIFF";
  EXPECT_EQ(call(clip, named).body, "Low voice RIFF");
  http::Request twice;
  twice.query = "name=a&name=b";
  EXPECT_EQ(call(clip, twice).status, 400);
  // Four calls, two of them refused, leave a count of 2.
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace dozez::api
