// The voice library routes and the clip upload, through the daemon's router: what each answers
// and what it leaves in the Vesk's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "api/voice_support.hpp"
#include "store/voices.hpp"
#include "support/temp_dir.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::IsEmpty;
using ::testing::Not;

// Sends requests to the voice library's routes and checks three things: the status and body of
// each answer, the listing and voice status read back over HTTP, and the files left in the Vesk's
// folder. Each test starts with one open Vesk that has no voices. Voices come in by keeping a
// candidate, which candidate() puts straight into the Vesk's store, or by uploading a clip; the
// tests then choose, rename, delete or race them. The lane and engine behind the routes are the
// scripted ones of VoiceApiTest.
class VoiceLibrary : public VoiceApiTest {
 protected:
  void SetUp() override {
    VoiceApiTest::SetUp();
    world_ = open_vesk(0);
  }
  void TearDown() override {
    world_.reset();  // the fixture's count of holders leaves out the test's own
    VoiceApiTest::TearDown();
  }
  // Rows are compared as whole JSON values, so a missing or extra key fails a test just as a wrong
  // value does, while the order of the keys does not matter.
  json row(const std::string& id, const std::string& name, bool active, bool genesis) {
    return json{{"id", id}, {"name", name}, {"active", active}, {"genesis", genesis}};
  }
  // Caches a candidate as the audition route would.
  void candidate(std::uint32_t index, char fill = 'c') {
    // A failed ASSERT returns from this helper alone. The test itself goes on, and its next keep
    // would then answer 400 for want of a candidate.
    ASSERT_TRUE(world::store_audition(*world_, index, bytes(clip_of(1500, fill))));
  }
  static vesk::Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }
  std::string manifest() { return testing::read_text(voices_dir(world_) / "manifest.json"); }
  // json::parse throws on text that is not JSON, so a half-written settings.json fails the test
  // here.
  json settings_file() { return json::parse(testing::read_text(world_->home() / "settings.json")); }

  world::WorldPtr world_;
};

TEST_F(VoiceLibrary, KeepingCandidateZeroGivesTheActiveGenesisVoice) {
  EXPECT_EQ(voices(world_), json::array());
  EXPECT_EQ(voice_status(world_), (json{{"enabled", false}, {"hasVoice", false}}));
  candidate(0);
  EXPECT_EQ(keep(world_, {{"index", 0}}).status, 202);
  // Index 0, kept while the library has no genesis voice, becomes that voice. The keep also makes
  // it active and, as the status below shows, switches speech on.
  EXPECT_EQ(voices(world_), json::array({row("1", "Genesis voice", true, true)}));
  EXPECT_EQ(voice_status(world_), (json{{"enabled", true}, {"hasVoice", true}}));
  EXPECT_EQ(testing::read_text(voices_dir(world_) / "1.wav"), clip_of(1500, 'c'));
  // The genesis voice is part of the soul.
  const Reply refused = send("DELETE", base(world_) + "/voices/1");
  // The refusal has to come before any change: the clip and its row are both checked again below.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  EXPECT_TRUE(fs::exists(voices_dir(world_) / "1.wav"));
  EXPECT_EQ(voices(world_), json::array({row("1", "Genesis voice", true, true)}));
}

TEST_F(VoiceLibrary, KeptCandidatesAreNamedByTheOwnerOrByTheirIndex) {
  struct Case {
    std::optional<json> name;  // none: no "name" key
    std::string stored;
  };
  // Names are trimmed first, so "  Dawn \t" is stored as "Dawn". One of 41 characters, a blank
  // one, null and no key at all are not errors here: the voice falls back to a name made from its
  // index plus one, so index 2 gives "Soul voice 3".
  const std::vector<Case> cases = {
      {json("  Dawn \t"), "Dawn"},
      {json(std::string(41, 'a')), "Soul voice 3"},
      {json("   "), "Soul voice 3"},
      {json(nullptr), "Soul voice 3"},
      {std::nullopt, "Soul voice 3"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name->dump() : "absent");
    // Cached again on each round, because the keep of the round before emptied the cache.
    candidate(2);
    json body{{"index", 2}};
    if (c.name) body["name"] = *c.name;
    ASSERT_EQ(keep(world_, body).status, 202);
    ++id;
    // New voices go to the end of the list, so back() is the one just kept. Its id is the round's
    // number, 1 to 5, and it is never the genesis voice because its index is not 0.
    EXPECT_EQ(voices(world_).back(), row(std::to_string(id), c.stored, true, false));
    // Every candidate went with the keep: keeping again has nothing to keep.
    const Reply again = keep(world_, body);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "");
  }
}

TEST_F(VoiceLibrary, TwoKeepsAtOnceStoreTheCandidateOnce) {
  for (std::uint32_t index : {0u, 4u}) {
    SCOPED_TRACE(index);
    candidate(index);
    // std::launch::async puts each keep on a thread of its own. Under the default policy a call
    // could be put off until get(), and the two would then run one after the other.
    auto a = std::async(std::launch::async, [&] { return keep(world_, {{"index", index}}).status; });
    auto b = std::async(std::launch::async, [&] { return keep(world_, {{"index", index}}).status; });
    const std::multiset<int> statuses{a.get(), b.get()};
    // Either keep may win, so the statuses are compared as a multiset: one stores the candidate,
    // the other finds it gone.
    EXPECT_EQ(statuses, (std::multiset<int>{202, 400}));
  }
  // One row for each index, although two keeps were sent for each. Index 4 gives the name "Soul
  // voice 5", and the later voice takes the active mark from the first.
  EXPECT_EQ(voices(world_), json::array({row("1", "Genesis voice", false, true), row("2", "Soul voice 5", true, false)}));
}

TEST_F(VoiceLibrary, CandidateZeroKeptAgainIsAnOrdinaryVoice) {
  candidate(0);
  ASSERT_EQ(keep(world_, {{"index", 0}}).status, 202);
  candidate(0);
  ASSERT_EQ(keep(world_, {{"index", 0}}).status, 202);
  // The name still follows from index 0, so two rows share it. Only the genesis flag tells them
  // apart, and that flag stays with the first.
  EXPECT_EQ(voices(world_), json::array({row("1", "Genesis voice", false, true), row("2", "Genesis voice", true, false)}));
  EXPECT_EQ(send("DELETE", base(world_) + "/voices/2").status, 202);
  // Deleting the active voice does not make the one that is left active.
  EXPECT_EQ(voices(world_), json::array({row("1", "Genesis voice", false, true)}));
}

TEST_F(VoiceLibrary, DeletingAndChoosingVoices) {
  ASSERT_EQ(clip(world_, clip_of(1024, 'a')).status, 202);
  ASSERT_EQ(clip(world_, clip_of(1024, 'b')).status, 202);
  // Each upload becomes the active voice, so the second has taken over from the first.
  EXPECT_EQ(voices(world_), json::array({row("1", "Voice 1", false, false), row("2", "Voice 2", true, false)}));

  // An unknown id is already gone.
  EXPECT_EQ(send("DELETE", base(world_) + "/voices/9").status, 202);
  // Choosing another voice switches speech on.
  ASSERT_EQ(send("PUT", base(world_) + "/voice", R"({"enabled":false})").status, 202);
  EXPECT_EQ(send("POST", base(world_) + "/voices/1/use").status, 202);
  EXPECT_EQ(voice_status(world_), (json{{"enabled", true}, {"hasVoice", true}}));
  EXPECT_EQ(voices(world_)[0]["active"], true);

  // Deleting the current voice leaves the Vesk without one.
  const Reply deleted = send("DELETE", base(world_) + "/voices/1");
  EXPECT_EQ(deleted.status, 202);
  EXPECT_EQ(deleted.body, "");
  // Voice 2 is still in the library, but it is not chosen in place of the deleted one.
  EXPECT_EQ(voice_status(world_), (json{{"enabled", false}, {"hasVoice", false}}));
  EXPECT_FALSE(fs::exists(voices_dir(world_) / "1.wav"));
  EXPECT_EQ(settings_file()["voicePath"], "");
  EXPECT_EQ(settings_file()["voiceEnabled"], false);

  // A clip removed by hand cannot be chosen, though the manifest still lists it.
  fs::remove(voices_dir(world_) / "2.wav");
  const Reply gone = send("POST", base(world_) + "/voices/2/use");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, "");
  // The one row left is voice 2: the refused choice does not tidy the manifest.
  EXPECT_EQ(voices(world_).size(), 1u);
}

TEST_F(VoiceLibrary, RenamingCountsCharactersNotBytes) {
  ASSERT_EQ(clip(world_, clip_of(1024)).status, 202);
  std::string forty;
  // "é" takes two bytes in UTF-8, so this name is 40 characters but 80 bytes long. A limit counted
  // in bytes would refuse it.
  for (int i = 0; i < 40; ++i) forty += "é";
  struct Case {
    std::string vid;
    std::string name;
    int status;
  };
  // Trimming comes before counting, so 40 characters with spaces around them pass, while 41 are
  // refused. A keep would fall back to a default name for such input; a rename answers 400, as it
  // does for a blank name or an id not in the library.
  const std::vector<Case> cases = {
      {"1", "  " + forty + " ", 202},
      {"1", forty + "é", 400},
      {"1", " \t ", 400},
      {"2", "Dusk", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = send("PUT", base(world_) + "/voices/" + c.vid + "/name", json{{"name", c.name}}.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
  }
  // Still the name from the first case: none of the refused renames after it changed the row.
  EXPECT_EQ(voices(world_)[0]["name"], forty);
}

TEST_F(VoiceLibrary, SwitchingSpeechStartsTheEngineOnlyWhenOn) {
  const Reply off = send("PUT", base(world_) + "/voice", R"({"enabled":false})");
  EXPECT_EQ(off.status, 202);
  // Switching speech off must not ask the lane to start.
  EXPECT_EQ(asked(), 0);
  warm_up({sidecar::RunAnswer::refused("the tts engine needs a download you have not approved")});
  const Reply on = send("PUT", base(world_) + "/voice", R"({"enabled":true})");
  // The lane refuses to start, yet the switch is accepted and stored: the setting does not depend
  // on the engine being ready.
  EXPECT_EQ(on.status, 202);
  EXPECT_EQ(on.body, "");
  // A refusal is final for this request, so the lane is not asked a second time.
  EXPECT_EQ(asked(), 1);
  EXPECT_EQ(lanes_asked_, std::vector{sidecar::SidecarLane::tts});
  EXPECT_EQ(settings_file()["voiceEnabled"], true);
  EXPECT_EQ(voice_status(world_), (json{{"enabled", true}, {"hasVoice", false}}));
}

TEST_F(VoiceLibrary, ASelectionSettingsJsonCannotHoldIsRefusedAndUndone) {
  ASSERT_EQ(clip(world_, clip_of(1024, 'a')).status, 202);
  ASSERT_EQ(clip(world_, clip_of(1024, 'b')).status, 202);
  const std::string before = voice_status(world_).dump();
  const auto file = world_->home() / "settings.json";
  const std::string stored = testing::read_text(file);
  fs::remove(file);
  fs::create_directory(file);  // nothing can replace a folder

  const Reply off = send("PUT", base(world_) + "/voice", R"({"enabled":false})");
  // With a folder in the file's place the new settings cannot be stored, so the route answers 500
  // and the change must not stay in memory either.
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(off.body, "");
  const Reply use = send("POST", base(world_) + "/voices/1/use");
  EXPECT_EQ(use.status, 500);
  EXPECT_EQ(use.body, "");
  EXPECT_EQ(voice_status(world_).dump(), before);
  // Voice 2, the last upload, is still active, so the failed choice of voice 1 was undone.
  EXPECT_EQ(voices(world_)[1]["active"], true);

  // What the next start reads is what the World still holds.
  fs::remove(file);
  // The text saved before the failed writes goes back, so the reopened Vesk starts from the last
  // settings that were stored.
  testing::write_text(file, stored);
  unload(world_);
  world_ = open_vesk(0, "");
  EXPECT_EQ(voice_status(world_).dump(), before);
  EXPECT_EQ(voices(world_)[1]["active"], true);
}

// Short of descriptors, every write of the Vesk's settings and voices is the daemon's shortage,
// answered 503 with one console line each; none changes a file or what the World holds.
TEST_F(VoiceLibrary, ShortOfDescriptorsEveryWriteIs503AndNothingChanges) {
  ASSERT_EQ(clip(world_, clip_of(1024, 'a')).status, 202);
  ASSERT_EQ(clip(world_, clip_of(1024, 'b')).status, 202);
  // These copies are taken while descriptors are still to be had, since reading the files needs
  // them too.
  const std::string voices_before = voices(world_).dump();
  const std::string status_before = voice_status(world_).dump();
  const std::string settings_before = testing::read_text(world_->home() / "settings.json");
  const std::string manifest_before = manifest();
  const std::vector<Sent> writes{
      {"PUT", base(world_) + "/voice", R"({"enabled":false})"},
      {"POST", base(world_) + "/voices/1/use", ""},
      {"PUT", base(world_) + "/voices/1/name", R"({"name":"Dusk"})"},
      {"DELETE", base(world_) + "/voices/1", ""},
      {"PUT", base(world_) + "/settings", R"({"preset":"openai","baseUrl":"https://a.example/v1","model":"m1","apiKey":"sk-x"})"},
      {"PUT", base(world_) + "/spend-policy", R"({"mode":"cap","perTxCap":1000,"dailyCap":5000})"}};
  const std::string err = each_short_of_descriptors(writes);
  // Six writes have to give exactly six lines; the captured text is printed if the count is off.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(writes.size())) << err;
  // A file that could not be opened for want of descriptors must not be reported as a damaged one.
  EXPECT_THAT(err, Not(::testing::HasSubstr("damaged")));
  EXPECT_EQ(testing::read_text(world_->home() / "settings.json"), settings_before);
  EXPECT_EQ(manifest(), manifest_before);
  EXPECT_TRUE(fs::exists(voices_dir(world_) / "1.wav"));
  EXPECT_EQ(voices(world_).dump(), voices_before);
  EXPECT_EQ(voice_status(world_).dump(), status_before);
  EXPECT_FALSE(world_->state().poisoned()) << "the hold was let go before the shortage was thrown";
}

TEST_F(VoiceLibrary, AFirstUploadIsAnOrdinaryVoiceButAnOldManifestKeepsItsGenesis) {
  ASSERT_EQ(clip(world_, clip_of(1024)).status, 202);
  // Being first does not make an upload the genesis voice, so the delete below is accepted.
  EXPECT_EQ(voices(world_), json::array({row("1", "Voice 1", true, false)}));
  EXPECT_EQ(send("DELETE", base(world_) + "/voices/1").status, 202);
  EXPECT_EQ(voices(world_), json::array());

  // Written by an older daemon: no row carries the key, so voice 1 is the genesis voice.
  testing::write_text(voices_dir(world_) / "manifest.json", R"([{"id":"1","name":"Soul"}])");
  testing::write_text(voices_dir(world_) / "1.wav", clip_of(1024));
  EXPECT_EQ(send("DELETE", base(world_) + "/voices/1").status, 403);
  // Not active: the delete above cleared the choice, and writing the manifest by hand chooses
  // nothing.
  EXPECT_EQ(voices(world_), json::array({row("1", "Soul", false, true)}));
}

TEST_F(VoiceLibrary, TheWritesReachOnlyTheVeskTheyName) {
  world::WorldPtr other = open_vesk(1);
  // Both Vesks now have a voice "1", so only the Vesk's id in the path tells the two apart.
  for (const auto& w : {world_, other}) ASSERT_EQ(clip(w, clip_of(1024)).status, 202);
  EXPECT_EQ(send("DELETE", base(other) + "/voices/1").status, 202);
  EXPECT_EQ(voices(other), json::array());
  EXPECT_EQ(voices(world_).size(), 1u);
  // An id of no loaded Vesk reaches neither.
  EXPECT_EQ(send("DELETE", "/v1/vesks/" + id_at(5) + "/voices/1").status, 404);
  EXPECT_EQ(voices(world_).size(), 1u);
}

TEST_F(VoiceLibrary, WhatIsNotAVoiceIdNamesNoVoice) {
  ASSERT_EQ(clip(world_, clip_of(1024)).status, 202);
  // Files beside and above the library that a path could reach.
  testing::write_text(world_->home() / "2.wav", clip_of(1024));
  testing::write_text(voices_dir(world_) / "1.wav.wav", clip_of(1024));
  // Taken after the extra files are in place, so the comparison at the end covers only what the
  // requests did.
  const std::string library = manifest();
  const std::string status = voice_status(world_).dump();
  // Each of these could become a path if it were decoded and joined to the folder. "..%2F2"
  // decodes to "../2", which with ".wav" added is the file planted in the Vesk's home, and "1.wav"
  // would lead to the planted "1.wav.wav".
  for (const std::string vid : {"..", "1%2F..%2F2", "%2E%2E", "-1", "1.wav", "..%2F2", "%2E%2E%2F2"}) {
    SCOPED_TRACE(vid);
    const std::string at = base(world_) + "/voices/" + vid;
    const Reply use = send("POST", at + "/use");
    EXPECT_EQ(use.status, 400);
    EXPECT_EQ(use.body, "");
    const Reply named = send("PUT", at + "/name", R"({"name":"x"})");
    EXPECT_EQ(named.status, 400);
    EXPECT_EQ(named.body, "");
    const Reply deleted = send("DELETE", at);
    // Handled like any unknown id: the voice counts as already gone, so the delete is accepted and
    // removes nothing.
    EXPECT_EQ(deleted.status, 202);
    EXPECT_EQ(deleted.body, "");
    const int asked_before = asked();
    const Reply preview = send("GET", at + "/preview");
    EXPECT_EQ(preview.status, 503);
    EXPECT_EQ(preview.body, "");
    EXPECT_EQ(asked(), asked_before + 1);  // the engine was made ready first
  }
  EXPECT_EQ(manifest(), library);
  EXPECT_EQ(voice_status(world_).dump(), status);
  EXPECT_TRUE(fs::exists(world_->home() / "2.wav"));
  EXPECT_TRUE(fs::exists(voices_dir(world_) / "1.wav.wav"));
  // The previews got as far as asking for the engine, but no text was sent to it to be spoken.
  EXPECT_TRUE(speech_requests().empty());
}

TEST_F(VoiceLibrary, AClipNeedsAKilobyteAndGetsTheNextId) {
  const Reply shorter = clip(world_, clip_of(1023));
  EXPECT_EQ(shorter.status, 400);
  EXPECT_EQ(shorter.body, "");
  // A refused clip does not even create the voices folder.
  EXPECT_FALSE(fs::exists(voices_dir(world_)));

  ASSERT_EQ(send("PUT", base(world_) + "/voice", R"({"enabled":false})").status, 202);
  const Reply stored = clip(world_, clip_of(1024, 'k'));
  EXPECT_EQ(stored.status, 202);
  EXPECT_EQ(stored.body, "");
  EXPECT_EQ(voices(world_), json::array({row("1", "Voice 1", true, false)}));
  EXPECT_EQ(testing::read_text(voices_dir(world_) / "1.wav"), clip_of(1024, 'k'));
  // Stored, chosen and switched on, even though speech was off.
  EXPECT_EQ(voice_status(world_), (json{{"enabled", true}, {"hasVoice", true}}));
  // The stored path is absolute with its links resolved, so the expected one is made canonical
  // too; a temporary folder reached through a link would otherwise differ.
  EXPECT_EQ(settings_file()["voicePath"], fs::canonical(voices_dir(world_) / "1.wav").string());

  // The ids have a gap. The next one is the highest plus one, 7 + 1 = 8, and not the number of
  // rows plus one, which would be 4. Each row carries the genesis key, so voice 1 is not taken for
  // the genesis voice of an old manifest.
  testing::write_text(voices_dir(world_) / "manifest.json",
                      R"([{"id":"1","name":"a","genesis":false},{"id":"2","name":"b","genesis":false},)"
                      R"({"id":"7","name":"c","genesis":false}])");
  ASSERT_EQ(clip(world_, clip_of(1024)).status, 202);
  EXPECT_EQ(voices(world_).back(), row("8", "Voice 8", true, false));
}

TEST_F(VoiceLibrary, TheClipsNameComesFromTheFormDecodedQuery) {
  struct Case {
    std::string query;
    std::string name;
  };
  // Both "+" and "%20" decode to a space, and the name is trimmed after decoding. If nothing is
  // left, or the key is absent, the name uses the new voice's id. The two named clips took ids 1
  // and 2, so the defaults run from "Voice 3" to "Voice 6".
  const std::vector<Case> cases = {
      {"?name=+Morning+", "Morning"},
      {"?name=%20Morning%20", "Morning"},
      {"?name=", "Voice 3"},
      {"?name=+++", "Voice 4"},
      {"?other=1", "Voice 5"},
      {"", "Voice 6"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(clip(world_, clip_of(1024), c.query).status, 202);
    EXPECT_EQ(voices(world_).back()["name"], c.name);
  }
  // A repeated key is refused rather than settled by taking the first or the last, and the count
  // below shows that nothing was stored.
  const Reply twice = clip(world_, clip_of(1024), "?name=a&name=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_THAT(twice.body, Not(IsEmpty()));
  EXPECT_EQ(voices(world_).size(), cases.size());
}

TEST_F(VoiceLibrary, ClipsPostedAtOnceGetIdsOfTheirOwn) {
  std::vector<std::future<int>> posts;
  for (char fill : {'p', 'q', 'r', 's'}) {
    // `fill` is captured by value because the loop variable is gone before the thread may read it.
    posts.push_back(std::async(std::launch::async, [this, fill] { return clip(world_, clip_of(200'000, fill)).status; }));
  }
  for (auto& p : posts) EXPECT_EQ(p.get(), 202);
  std::set<std::string> contents;
  // If two uploads had shared an id, one clip would have overwritten the other and the set would
  // hold fewer than four contents.
  for (const auto& v : voices(world_)) {
    contents.insert(testing::read_text(voices_dir(world_) / (v["id"].get<std::string>() + ".wav")));
  }
  EXPECT_EQ(contents, (std::set<std::string>{clip_of(200'000, 'p'), clip_of(200'000, 'q'), clip_of(200'000, 'r'),
                                              clip_of(200'000, 's')}));
}

}  // namespace
}  // namespace dozez::api::test
