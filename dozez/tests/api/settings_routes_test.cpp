// The settings routes through HTTP on Vesks opened from their folders: round trips of the mind,
// the spend policy and the Electrum fallback into settings.json, the three PUTs when that file
// cannot be written, the avatar with the browser's event stream open, and a poisoned World.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/vesk_api.hpp"
#include "chain/chain_window.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"

namespace dozez::api::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Held as a std::string so that it can be joined with + into the expected JSON bodies and compared
// with parsed values.
const std::string kDefaultServer(chain_window::kDefaultElectrumFallbackServer);
constexpr const char* kNotAnImage = "that doesn't look like an image";
constexpr const char* kTooLarge = "image is too large — keep it under ~300 KB";

// Opens one Vesk for each test. The tests change it through HTTP, then look at it from two sides:
// what the routes answer, and what settings_file() finds on disk in the Vesk's folder.
class SettingsRoutes : public VeskApiTest {
 protected:
  void SetUp() override {
    VeskApiTest::SetUp();
    world_ = open_vesk(0, "");
    // A copy of the id, so paths can still be built after unload(world_) has taken the Vesk away.
    id_ = world_->vesk_id();
  }
  void TearDown() override {
    // Lets go of the fixture's own pointer to the World before the base class takes down the rest.
    world_.reset();
    VeskApiTest::TearDown();
  }

  static std::string vesk_path(const std::string& id, const std::string& tail) {
    return "/v1/vesks/" + id + "/" + tail;
  }
  // A request with a JSON body, or none.
  Reply send(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    // Both branches open a new connection for the request. Without a body no Content-Type is sent,
    // which is how the DELETE requests go out.
    if (!body) return connect().request(method, path);
    return connect().request(method, path, {{"Content-Type", "application/json"}}, *body);
  }
  // Addresses the fixture's own Vesk. A test that needs another id calls send() with its own path.
  Reply put(const std::string& tail, const std::string& body) { return send("PUT", vesk_path(id_, tail), body); }
  Reply post_body(const std::string& tail, const std::string& body) {
    return send("POST", vesk_path(id_, tail), body);
  }
  Reply read(const std::string& tail) { return get(vesk_path(id_, tail)); }
  // Reads the disk anew on each call, so a check sees what was written and not what a route
  // remembers.
  std::string settings_file() const { return testing::read_text(world_->home() / "settings.json"); }
  json stored() { return json::parse(settings_file()); }

  // PUT settings, which must be accepted bare.
  void put_mind(const std::string& body) {
    const Reply r = put("settings", body);
    // A failed ASSERT returns from this helper only: the calling test is marked as failed but runs
    // on.
    ASSERT_EQ(r.status, 202);
    ASSERT_EQ(r.body, "");
  }

  world::WorldPtr world_;
  std::string id_;
};

// The answers are compared as whole text, so the order of the fields counts too, and the key may
// show up only as hasKey.
TEST_F(SettingsRoutes, TheMindIsNullUntilTheFirstPut) {
  const Reply before = read("settings");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.header("content-type"), "application/json");
  EXPECT_EQ(before.body, "null");
  put_mind(R"({"preset":"anthropic","baseUrl":"https://api.example/v1","model":"claude","apiKey":"sk-one"})");
  EXPECT_EQ(read("settings").body,
            R"({"preset":"anthropic","baseUrl":"https://api.example/v1","model":"claude","hasKey":true})");
  // Stored sealed, never in the clear.
  EXPECT_THAT(settings_file(), Not(HasSubstr("sk-one")));
  // The sealed key has its own field in the file, which the later tests use to tell whether a key
  // is stored.
  EXPECT_TRUE(stored().contains("apiKeyEnc"));
  // Opened again from its folder, the Vesk has the same mind.
  unload(world_);
  world_ = open_vesk(0, "");
  EXPECT_EQ(read("settings").body,
            R"({"preset":"anthropic","baseUrl":"https://api.example/v1","model":"claude","hasKey":true})");
}

// Each case stores a mind with a key, then sends a second PUT whose key is missing or empty. The
// stored key survives only if preset and baseUrl are both the same, byte for byte: "OpenAI" after
// "openai" loses it. The model does not count, as m2 and m3 after m1 keep the key.
TEST_F(SettingsRoutes, AnEmptyKeyKeepsTheStoredOneOnlyForTheSameMindAtTheSameAddress) {
  struct Case {
    const char* name;
    const char* body;
    bool has_key;
  };
  const std::vector<Case> cases = {
      {"omitted, same preset and base",
       R"({"preset":"openai","baseUrl":"https://a.example/v1","model":"m2"})", true},
      {"empty, same preset and base",
       R"({"preset":"openai","baseUrl":"https://a.example/v1","model":"m3","apiKey":""})", true},
      {"a new base address", R"({"preset":"openai","baseUrl":"https://b.example/v1","model":"m1"})", false},
      {"another preset", R"({"preset":"groq","baseUrl":"https://a.example/v1","model":"m1"})", false},
      {"another letter case", R"({"preset":"OpenAI","baseUrl":"https://a.example/v1","model":"m1"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored again in each round, because the case before may have dropped the key.
    put_mind(R"({"preset":"openai","baseUrl":"https://a.example/v1","model":"m1","apiKey":"sk-kept"})");
    put_mind(c.body);
    EXPECT_EQ(json::parse(read("settings").body)["hasKey"], c.has_key);
    // A missing apiKeyEnc and a null one both count as no key, so the file may show the loss
    // either way.
    EXPECT_EQ(stored().contains("apiKeyEnc") && !stored()["apiKeyEnc"].is_null(), c.has_key) << settings_file();
  }
}

// Empty text is a value of its own here: it is stored as "" and not turned into null or a default.
// hasKey is false because no key was sent.
TEST_F(SettingsRoutes, EmptyTextsAreAcceptedAndStored) {
  put_mind(R"({"preset":"","baseUrl":"","model":""})");
  EXPECT_EQ(read("settings").body, R"({"preset":"","baseUrl":"","model":"","hasKey":false})");
  const json file = stored();
  EXPECT_EQ(file["preset"], "");
  EXPECT_EQ(file["baseUrl"], "");
  EXPECT_EQ(file["model"], "");
}

// A mode that is not an exact match is accepted with 202 but read as confirm_each, so "Cap" with
// caps 5000 and 20000 keeps its caps and loses its mode. Caps left out become 0. The two caps are
// not weighed against each other: 9 per transaction with 1 per day is kept as sent. The last case
// is 2^64 - 1, the largest unsigned 64-bit value, which must come back digit for digit; a double
// would round it.
TEST_F(SettingsRoutes, TheSpendPolicyModeIsReadByteForByte) {
  struct Case {
    const char* body;
    const char* answer;
    const char* file_mode;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"cap","perTxCap":5000,"dailyCap":20000})", R"({"mode":"cap","perTxCap":5000,"dailyCap":20000})",
       "cap"},
      {R"({"mode":"autonomous","perTxCap":9,"dailyCap":1})", R"({"mode":"autonomous","perTxCap":9,"dailyCap":1})",
       "autonomous"},
      {R"({"mode":"Cap","perTxCap":5000,"dailyCap":20000})",
       R"({"mode":"confirm_each","perTxCap":5000,"dailyCap":20000})", "confirm_each"},
      {R"({"mode":"AUTONOMOUS"})", R"({"mode":"confirm_each","perTxCap":0,"dailyCap":0})", "confirm_each"},
      {R"({"mode":""})", R"({"mode":"confirm_each","perTxCap":0,"dailyCap":0})", "confirm_each"},
      {R"({"mode":"cap","perTxCap":18446744073709551615})",
       R"({"mode":"cap","perTxCap":18446744073709551615,"dailyCap":0})", "cap"},
  };
  // The policy before the first write, which is also what the unknown modes fall back to.
  EXPECT_EQ(read("spend-policy").body, R"({"mode":"confirm_each","perTxCap":0,"dailyCap":0})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = put("spend-policy", c.body);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "");
    const Reply got = read("spend-policy");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.answer);
    // The file holds the mode as it was read, not as it was sent: "AUTONOMOUS" is stored as
    // confirm_each.
    EXPECT_EQ(stored()["spendMode"], c.file_mode);
  }
}

// White space is cut from both ends, the wide space U+3000 included, and if nothing is left the
// default server takes its place. What remains is not checked for being an address, so "not even a
// host" is stored as it is.
TEST_F(SettingsRoutes, TheFallbackServerIsTrimmedOrDefaulted) {
  EXPECT_EQ(read("electrum-fallback").body, R"({"enabled":false,"server":")" + kDefaultServer + R"("})");
  struct Case {
    const char* body;
    std::string server;
  };
  const std::vector<Case> cases = {
      {R"({"enabled":true,"server":"  fulcrum.example:50002 \t"})", "fulcrum.example:50002"},
      {R"({"enabled":true,"server":" \u3000 \n"})", kDefaultServer},
      {R"({"enabled":false,"server":""})", kDefaultServer},
      {R"({"enabled":true,"server":"not even a host"})", "not even a host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(put("electrum-fallback", c.body).status, 202);
    const json got = json::parse(read("electrum-fallback").body);
    EXPECT_EQ(got["server"], c.server);
    // The switch is kept apart from the server: falling back to the default address does not
    // change enabled.
    EXPECT_EQ(got["enabled"], json::parse(c.body)["enabled"]);
    // The file gets the server that resulted, so a blank input is stored as the default address
    // and not as an empty text.
    EXPECT_EQ(stored()["electrumFallbackServer"], c.server);
  }
}

TEST_F(SettingsRoutes, AWriteThatFailsIsRefusedAndChangesNothing) {
  put_mind(R"({"preset":"anthropic","baseUrl":"https://api.example/v1","model":"claude","apiKey":"sk-one"})");
  ASSERT_EQ(put("spend-policy", R"({"mode":"cap","perTxCap":10,"dailyCap":100})").status, 202);
  ASSERT_EQ(put("electrum-fallback", R"({"enabled":true,"server":"e.example:50001"})").status, 202);
  // The file and the three answers are recorded while writing still works, to be compared after
  // the refused PUTs.
  const std::string before = settings_file();
  const std::string mind = read("settings").body;
  const std::string policy = read("spend-policy").body;
  const std::string fallback = read("electrum-fallback").body;

  // A folder where settings.json should go: nothing can replace it.
  const auto file = world_->home() / "settings.json";
  const auto kept = world_->home() / "settings.kept";
  // The good file is moved aside and not deleted, so it can be put back and compared at the end.
  std::filesystem::rename(file, kept);
  std::filesystem::create_directory(file);
  struct Case {
    const char* tail;
    const char* body;
  };
  // Each body differs from what is stored, so a value that was changed in memory before the write
  // failed would show in the reads below.
  for (const Case& c : {Case{"settings", R"({"preset":"ollama","baseUrl":"http://evil.example","model":"x"})"},
                        Case{"spend-policy", R"({"mode":"autonomous","perTxCap":0,"dailyCap":0})"},
                        Case{"electrum-fallback", R"({"enabled":false,"server":"other:1"})"}}) {
    SCOPED_TRACE(c.tail);
    const Reply r = put(c.tail, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
  }
  // settings.json is a folder at this point, so these answers cannot come from it. They show that
  // the values in memory stayed as they were.
  EXPECT_EQ(read("settings").body, mind);
  EXPECT_EQ(read("spend-policy").body, policy);
  EXPECT_EQ(read("electrum-fallback").body, fallback);
  // Nothing was left inside the folder by the failed writes. It must be empty anyway for remove()
  // to succeed on it.
  EXPECT_TRUE(std::filesystem::is_empty(file));
  std::filesystem::remove(file);
  std::filesystem::rename(kept, file);
  EXPECT_EQ(settings_file(), before);
}

// One Vesk is open and the PUT names another id. The write must answer 404 and leave the open
// Vesk's policy at its default, while the same path is served when read.
TEST_F(SettingsRoutes, WritesTakeTheExactId) {
  const std::string body = R"({"mode":"autonomous","perTxCap":0,"dailyCap":0})";
  const Reply stale = send("PUT", vesk_path("melted-vesk", "spend-policy"), body);
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(read("spend-policy").body, R"({"mode":"confirm_each","perTxCap":0,"dailyCap":0})");
  // Reads keep the single-World rule.
  EXPECT_EQ(get(vesk_path("melted-vesk", "spend-policy")).status, 200);
}

// After the poisoning each route has its own answer: the mind reads as a bare 500, the policy and
// the fallback read as their defaults, the PUTs still say 202, setting the avatar says "busy" and
// removing it says 200.
TEST_F(SettingsRoutes, APoisonedWorldChangesNothingAndAnswersItsDefaults) {
  testing::poison(world_->state());
  EXPECT_EQ(read("settings").status, 500);
  EXPECT_EQ(read("settings").body, "");
  EXPECT_EQ(read("spend-policy").body, R"({"mode":"confirm_each","perTxCap":0,"dailyCap":0})");
  EXPECT_EQ(read("electrum-fallback").body, R"({"enabled":false,"server":")" + kDefaultServer + R"("})");
  EXPECT_EQ(put("settings", R"({"preset":"a","baseUrl":"b","model":"c"})").status, 202);
  EXPECT_EQ(put("spend-policy", R"({"mode":"cap"})").status, 202);
  EXPECT_EQ(put("electrum-fallback", R"({"enabled":true,"server":"x:1"})").status, 202);
  const Reply avatar = post_body("avatar", R"({"dataUrl":"data:image/png;base64,AAAA"})");
  EXPECT_EQ(avatar.status, 400);
  EXPECT_EQ(avatar.body, "busy");
  EXPECT_EQ(send("DELETE", vesk_path(id_, "avatar")).status, 200);
  // Nothing was stored before the poisoning, so a missing file proves that the three PUTs answered
  // with 202 wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(world_->home() / "settings.json"));
}

// Adds an open event stream, so the tests can check what the browser is told as well as what the
// route answers.
class AvatarRoutes : public SettingsRoutes {
 protected:
  void SetUp() override {
    SettingsRoutes::SetUp();
    open_stream();
  }

  // The avatarUrl of every vesk.update the browser was sent so far.
  std::vector<json> avatar_updates() {
    // New events are added to updates_ and the whole list is returned. A test therefore compares
    // the result with the full history since SetUp, not with its last step.
    for (const json& e : of_kinds(new_events(), {"vesk.update"})) updates_.push_back(e["vesk"]["avatarUrl"]);
    return updates_;
  }

  std::vector<json> updates_;
};

TEST_F(AvatarRoutes, WhatIsTakenAsAnImage) {
  const std::string prefix = "data:image/png;base64,";
  struct Case {
    const char* name;
    std::string data_url;
    const char* refusal;  // none: accepted
  };
  // The rule looks at the start of the text and its length, and the match is case-sensitive. The
  // image data is not decoded, so the bare prefix passes. The length counts the whole data URL:
  // the prefix has 22 characters, so 399,978 letters make exactly 400,000, which is accepted, and
  // one more is refused.
  const std::vector<Case> cases = {
      {"the bare prefix", "data:image/", nullptr},
      {"upper case", "DATA:IMAGE/PNG;base64,AAAA", kNotAnImage},
      {"another media type", "data:text/plain,hello", kNotAnImage},
      {"shorter than the prefix", "data:imag", kNotAnImage},
      {"400,000 bytes", prefix + std::string(400'000 - prefix.size(), 'A'), nullptr},
      {"400,001 bytes", prefix + std::string(400'001 - prefix.size(), 'A'), kTooLarge},
  };
  std::vector<json> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = post_body("avatar", json{{"dataUrl", c.data_url}}.dump());
    if (c.refusal == nullptr) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "");
      expected.push_back(c.data_url);
      // avatar.dat holds the data URL as text, not the decoded picture.
      EXPECT_EQ(testing::read_text(world_->home() / "avatar.dat"), c.data_url);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, c.refusal);
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    // Each success, and only a success, is told to the browser.
    EXPECT_EQ(avatar_updates().size(), expected.size());
  }
  EXPECT_EQ(avatar_updates(), expected);
}

// A removal is told as a null avatarUrl. The final list holds three entries because it includes
// the picture checked earlier.
TEST_F(AvatarRoutes, EachChangeIsToldWithTheNewPicture) {
  ASSERT_EQ(post_body("avatar", R"({"dataUrl":"data:image/gif;base64,R0lG"})").status, 200);
  EXPECT_EQ(avatar_updates(), std::vector<json>{"data:image/gif;base64,R0lG"});
  const Reply removed = send("DELETE", vesk_path(id_, "avatar"));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "");
  EXPECT_FALSE(std::filesystem::exists(world_->home() / "avatar.dat"));
  // Removing when there is none is still told.
  EXPECT_EQ(send("DELETE", vesk_path(id_, "avatar")).status, 200);
  EXPECT_EQ(avatar_updates(), (std::vector<json>{"data:image/gif;base64,R0lG", nullptr, nullptr}));
}

TEST_F(AvatarRoutes, AFailedLookupAnswersLocked) {
  const std::string body = R"({"dataUrl":"data:image/png;base64,AAAA"})";
  open_vesk(1, "");
  const Reply unknown = send("POST", vesk_path("nobody", "avatar"), body);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "locked");
  EXPECT_EQ(unknown.header("content-type"), "text/plain; charset=utf-8");
  // With the second Vesk removed as well, none is open, and the same lookup that gave 404 now
  // gives 423.
  unload(world_);
  state_->remove_world(id_at(1));
  const Reply locked = send("POST", vesk_path(id_, "avatar"), body);
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(locked.body, "locked");
  // The removal answers the lookup bare.
  const Reply removal = send("DELETE", vesk_path(id_, "avatar"));
  EXPECT_EQ(removal.status, 423);
  EXPECT_EQ(removal.body, "");
  EXPECT_TRUE(avatar_updates().empty());
}

TEST_F(AvatarRoutes, ABodyOverTheLimitIsRefusedBeforeAnyAvatarRule) {
  // The letters alone reach kBodyLimit, so the prefix and the JSON around them push the body over
  // it. The answer must be 413 and not the avatar's own 400 with kTooLarge.
  const std::string data_url = "data:image/png;base64," + std::string(kBodyLimit, 'A');
  const Reply r = post_body("avatar", json{{"dataUrl", data_url}}.dump());
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body, kTooLarge);
  // Not JSON for the record: refused before the lookup too, even while locked.
  unload(world_);
  // The body is valid JSON but has no dataUrl. With the Vesk unloaded a lookup would answer 423,
  // so 422 shows that the body is read first.
  EXPECT_EQ(post_body("avatar", R"({"picture":"data:image/png"})").status, 422);
  EXPECT_TRUE(avatar_updates().empty());
}

}  // namespace
}  // namespace dozez::api::test
