// The audition and preview routes: the warm-up on the World's manual clock, the seeds and texts
// the sidecar is sent, the candidate cache and its bound, and what each failure answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "api/voice_routes.hpp"
#include "api/voice_support.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sidecar::RunAnswer;

// Sends audition and preview requests through the API and judges them from three sides: the reply,
// the requests the fake engine recorded, and the candidates left in the World's cache. Account 0's
// Vesk is opened before each test on manual clocks, so the time mixed into a seed can be worked
// out exactly and a warm-up of minutes passes without real waiting. Tests script the engine's
// replies first, then send the request.
class VoiceAudition : public VoiceApiTest {
 protected:
  void SetUp() override {
    VoiceApiTest::SetUp();
    world_ = open_vesk(0);
  }
  void TearDown() override {
    // Must come before the base TearDown, which waits for the use count to fall to the handles it
    // knows; one more here would hold it until its time limit and fail the test.
    world_.reset();  // the fixture's count of holders leaves out the test's own
    VoiceApiTest::TearDown();
  }
  // The seed and text of each genesis request, in order.
  std::vector<std::pair<std::uint64_t, std::string>> asked_for() {
    // Rebuilt from the full record on every call, so an index counts from the start of the test
    // and not from the last call.
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& r : genesis_requests()) {
      const json body = json::parse(r.body);
      out.emplace_back(body["seed"].get<std::uint64_t>(), body["text"].get<std::string>());
    }
    return out;
  }
  // A view that fails and a candidate that isn't there both come back as nullopt.
  std::optional<vesk::Bytes> cached(std::uint32_t index) {
    return world::audition_view(*world_, index).value_or(std::nullopt);
  }
  // The wall clock moves only when a test advances it, so this still equals the time a request
  // just answered was given. From the starting 1'700'000'000'000 ms it gives 1.7e18 ns, which fits
  // in 64 bits.
  std::uint64_t wall_ns() const { return static_cast<std::uint64_t>(wall_->unix_ms()) * 1'000'000; }

  world::WorldPtr world_;
};

TEST(AuditionSeed, CandidateZeroIsTheGenesisSeedAndOthersMixInTheTime) {
  const std::uint64_t h = fnv1a("abc");
  struct Case {
    std::uint32_t index;
    std::int64_t ns;
    std::uint64_t seed;
  };
  // The rule is (hash + index) ^ ns, except that index 0 ignores the time and a negative time
  // counts as 0. With ns 0 the XOR changes nothing, leaving h + 3. The largest index shows that
  // the sum is made in 64 bits.
  const Case cases[] = {
      {0, 123456789, h},
      {3, 0, h + 3},
      {3, 1'700'000'000'123'456'789, (h + 3) ^ 1'700'000'000'123'456'789ull},
      {3, -5, h + 3},  // before the epoch
      {4294967295u, 1, (h + 4294967295ull) ^ 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(audition_seed("abc", c.index, c.ns), c.seed);
  }
}

TEST_F(VoiceAudition, CandidateZeroIsGrownFromTheGenesisSeedAndReplayedFromTheCache) {
  const std::string id = world_->vesk_id();
  const std::string text = "I am Pip, soul " + id + "." + std::string(world::kAuditionTail);
  const Reply first = audition(world_, 0);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "audio/wav");
  EXPECT_EQ(first.body, clip_of(2000, 'g'));

  // The replay comes from the cache.
  genesis_reply(fakes::Reply::text(200, clip_of(2000, 'x'), "audio/wav"));
  // The engine would now answer with 'x', so getting 'g' again, with one request recorded, shows
  // that it wasn't asked.
  EXPECT_EQ(audition(world_, 0).body, clip_of(2000, 'g'));
  ASSERT_EQ(asked_for().size(), 1u);
  EXPECT_EQ(asked_for()[0], std::make_pair(fnv1a(id), text));
  EXPECT_EQ(genesis_requests()[0].body,
            json({{"seed", fnv1a(id)}, {"text", text}}).dump());  // keys in this order

  // Another candidate mixes in the time.
  EXPECT_EQ(audition(world_, 3).body, clip_of(2000, 'x'));
  EXPECT_EQ(asked_for()[1].first, (fnv1a(id) + 3) ^ wall_ns());

  // After a keep the cache is empty: candidate 0 comes from the same seed again, 3 from a new one.
  ASSERT_EQ(keep(world_, {{"index", 0}}).status, 202);
  // The kept clip is the cached 'g', though the engine would by now give 'x' for candidate 0.
  EXPECT_EQ(testing::read_text(voices_dir(world_) / "1.wav"), clip_of(2000, 'g'));
  // Without this step candidate 3 would get its earlier seed again, and the last comparison below
  // would fail.
  wall_->advance(1500ms);
  audition(world_, 0);
  audition(world_, 3);
  // Two requests before the keep and two after it: the keep itself grew nothing.
  ASSERT_EQ(asked_for().size(), 4u);
  EXPECT_EQ(asked_for()[2].first, fnv1a(id));
  EXPECT_EQ(asked_for()[3].first, (fnv1a(id) + 3) ^ wall_ns());
  EXPECT_NE(asked_for()[3].first, asked_for()[1].first);

  // And so after a restart.
  unload(world_);
  // The empty state leaves state.json as the first World left it, so this opens from what is on
  // disk and not from a fresh fixture state.
  world_ = open_vesk(0, "");
  audition(world_, 0);
  EXPECT_EQ(asked_for().back().first, fnv1a(id));
  // Six auditions but five genesis requests: the replay from the cache asked the lane too, and the
  // keep did not.
  EXPECT_EQ(asked(), 6);  // the lane was asked before each request
}

TEST_F(VoiceAudition, TheTextOpensWithTheFirstWordsOrWhoTheVeskIs) {
  const std::string id = world_->vesk_id();
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> first_words;
    std::string opening;
  };
  // First words win over the name, but blank ones (" \t") count as none and fall back to it.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "I am a Vesk, soul " + id + "."},
      {"Pip", " \t", "I am Pip, soul " + id + "."},
      {"Pip", "I woke to rain.", "I woke to rain."},
  };
  std::uint32_t index = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opening);
    {
      // The inner block gives the lock back before the request, whose handler needs the same
      // state.
      auto s = world_->state().lock();
      s->vesk.name = c.name;
      s->profile.first_words = c.first_words;
    }
    // A new index for each case, since a cached candidate would be replayed and send no text to
    // look at.
    ASSERT_EQ(audition(world_, index++).status, 200);
    EXPECT_EQ(asked_for().back().second, c.opening + std::string(world::kAuditionTail));
  }
}

TEST_F(VoiceAudition, AFailedSynthesisAnswersABare503AndCachesNothing) {
  const std::vector<std::pair<const char*, fakes::Reply>> failures = {
      {"404", fakes::Reply::text(404, "no such route")},
      {"500", fakes::Reply::text(500, "synthesis failed")},
      {"empty", fakes::Reply::text(200, "", "audio/wav")},
      {"broken off", fakes::Reply::close()},
  };
  for (const auto& [name, reply] : failures) {
    SCOPED_TRACE(name);
    genesis_reply(reply);
    const Reply r = audition(world_, 0);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "");
    // All four failures use candidate 0, so an entry left by one would be replayed as a 200 in the
    // next. An empty 200 counts as a failure as well.
    EXPECT_EQ(cached(0), std::nullopt);
  }
  // The next request tries again.
  genesis_reply(fakes::Reply::text(200, clip_of(1200), "audio/wav"));
  EXPECT_EQ(audition(world_, 0).status, 200);
  const std::string wav = clip_of(1200);
  EXPECT_EQ(cached(0), std::optional(vesk::Bytes(wav.begin(), wav.end())));
}

TEST_F(VoiceAudition, AnEngineThatWillNotRunIsNamedAtOnce) {
  // Voice 1 has no clip here, yet its preview gives the engine's refusal: the lane is asked before
  // the clip is looked for.
  warm_up({RunAnswer::refused("the tts model must be downloaded first")});
  for (const std::string path : {"/voice/audition", "/voices/1/preview"}) {
    SCOPED_TRACE(path);
    const Reply r = path == "/voice/audition" ? audition(world_, 0) : get(base(world_) + path);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"the tts model must be downloaded first"})");
  }
  EXPECT_EQ(steady_->sleepers(), 0u);
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(VoiceAudition, AColdEngineIsWaitedForUpToItsLimit) {
  // A cached candidate still waits for the lane.
  ASSERT_TRUE(world::store_audition(*world_, 0, vesk::Bytes(2000, 7)));
  warm_up({RunAnswer::not_ready_yet(), RunAnswer::not_ready_yet(), RunAnswer::ready()});
  int paused = 0;
  const Reply r = driven([&] { return audition(world_, 0); }, &paused);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(2000, '\x07'));
  // One pause for each not-ready answer; the third answer ends the wait.
  EXPECT_EQ(paused, 2);

  // Never warm: 180 s for the audition, 120 s for the preview.
  struct Case {
    std::function<Reply()> request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&] { return audition(world_, 0); }, R"({"error":"the tts engine didn't warm up within 180s"})"},
      {[&] { return get(base(world_) + "/voices/1/preview"); }, R"({"error":"the tts engine didn't warm up within 120s"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The one scripted answer has to hold for the whole wait, until the route's own limit ends it.
    warm_up({RunAnswer::not_ready_yet()});
    const Reply cold = driven(c.request);
    EXPECT_EQ(cold.status, 503);
    EXPECT_EQ(cold.body, c.error);
  }
  // Covers the first request too: its clip came from the cache once the lane was ready.
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(VoiceAudition, AtMostSixteenCandidatesAreKept) {
  for (std::uint32_t index = 0; index < 20; ++index) {
    // Each candidate gets its own letter, so a clip can be traced to its index: 17 is 'A' + 17,
    // 'R'.
    genesis_reply(fakes::Reply::text(200, clip_of(1100, static_cast<char>('A' + index)), "audio/wav"));
    ASSERT_EQ(audition(world_, index).status, 200);
  }
  // Candidate 0 stays; 1 to 4 made room for 16 to 19.
  for (std::uint32_t index = 0; index < 20; ++index) {
    SCOPED_TRACE(index);
    // Index 0 and 5 to 19 make 1 + 15 = 16, the bound.
    EXPECT_EQ(cached(index).has_value(), index == 0 || index > 4);
  }
  EXPECT_EQ(world_->state().lock()->settings.auditions.size(), world::kMaxAuditions);
  // A candidate that was dropped can't be kept; it is refused, not grown again.
  EXPECT_EQ(keep(world_, {{"index", 2}}).status, 400);
  ASSERT_EQ(keep(world_, {{"index", 17}}).status, 202);
  EXPECT_EQ(testing::read_text(voices_dir(world_) / "1.wav"), clip_of(1100, 'A' + 17));
}

TEST_F(VoiceAudition, APreviewWaitsForTheEngineThenSpeaksTheSentenceWithTheClip) {
  ASSERT_EQ(clip(world_, clip_of(1024)).status, 202);
  // Taken after the upload because canonical needs the file to exist. The request's path is
  // compared as text, so it must be in resolved form.
  const std::string path = fs::canonical(voices_dir(world_) / "1.wav").string();

  // A voice without a clip is answered only once the lane is ready.
  warm_up({RunAnswer::not_ready_yet(), RunAnswer::ready()});
  int paused = 0;
  const Reply missing = driven([&] { return get(base(world_) + "/voices/2/preview"); }, &paused);
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(paused, 1);

  // Every preview reaches the engine.
  for (int i = 0; i < 2; ++i) {
    const Reply r = get(base(world_) + "/voices/1/preview");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "audio/wav");
    EXPECT_EQ(r.body, clip_of(1500, 's'));
  }
  // Two equal previews make two requests: unlike auditions, they are not cached.
  ASSERT_EQ(speech_requests().size(), 2u);
  EXPECT_EQ(speech_requests()[0].body,
            json({{"text", std::string(kPreviewSentence)}, {"voice_path", path}}).dump());
  // Spells the sentence out, because the check above uses the constant itself and would pass
  // whatever it said.
  EXPECT_EQ(json::parse(speech_requests()[0].body)["text"].get<std::string>(),
            "Hello — this is how I sound. Listen to how I ask a question, tell a small story, and settle at the "
            "end of a thought. Numbers too: three point one two five. If this is the voice you want beside you, "
            "choose me.");

  // The engine's failures stay in the daemon.
  for (auto reply : {fakes::Reply::text(404, "reference clip not found"), fakes::Reply::text(500, "boom"),
                     fakes::Reply::text(200, "", "audio/wav")}) {
    speech_reply(reply);
    const Reply r = get(base(world_) + "/voices/1/preview");
    // The engine's 404 becomes a 503 as well, and its message does not reach the browser.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "");
  }
}

}  // namespace
}  // namespace dozez::api::test
