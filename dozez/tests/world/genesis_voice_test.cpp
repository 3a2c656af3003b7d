// The genesis voice: the warm-up of the speech engine on the World's manual clock, the seeded
// request to a scripted sidecar on 127.0.0.1, and what is saved, remembered and printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/manual_clock.hpp"
#include "sidecar/warm_up.hpp"
#include "support/scoped_env.hpp"
#include "vesk/memory.hpp"
#include "voice/synthesis.hpp"
#include "world/genesis_voice.hpp"
#include "world/settings_world.hpp"
#include "world/voice_ops.hpp"
#include "world/watch_wallet.hpp"

namespace dozez::world {
namespace {

using namespace std::chrono_literals;
using sidecar::RunAnswer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// FNV-1a over 64 bits, from the published offset basis and prime.
std::uint64_t fnv1a(std::string_view bytes) {
  // Each byte is mixed in by XOR before the multiplication, and the product wraps modulo 2^64 by
  // unsigned arithmetic. Reading bytes as unsigned char keeps those above 127 from being
  // sign-extended. Being worked out here, the result checks genesis_seed independently.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Four bytes of "RIFF" and 2,000 of filler make the 2004 bytes that the console line reports.
const std::string kWav = "RIFF" + std::string(2000, 'w');

class GenesisVoice : public SettingsWorldTest {
 protected:
  void SetUp() override {
    SettingsWorldTest::SetUp();
    // The reply is looked up when a request arrives, so a later call of reply() changes what the
    // next request gets.
    voice_.on("/synthesize_genesis", [this](const fakes::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return reply_;
    });
    // The runner is installed for the whole process and captures this fixture, so TearDown has to
    // take it out again before the fixture is gone.
    sidecar::install_lane_runner([this](sidecar::SidecarLane lane) -> boost::asio::awaitable<RunAnswer> {
      EXPECT_EQ(lane, sidecar::SidecarLane::tts);
      std::lock_guard lock(mutex_);
      ++asked_;
      // Answers are used up from the front until one is left, and that one repeats. A list of one
      // cold answer is therefore an engine that never warms up. The list must not be empty, since
      // front() is read unconditionally.
      if (answers_.size() > 1) {
        RunAnswer next = answers_.front();
        answers_.erase(answers_.begin());
        co_return next;
      }
      co_return answers_.front();
    });
    // The world gets the manual clock here, which is what lets drive() pass minutes of warm-up
    // without waiting for them.
    world_ = open_world(steady_);
    world_->state().lock()->vesk.anchored = true;
  }
  void TearDown() override { sidecar::install_lane_runner(nullptr); }

  void reply(fakes::Reply r) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(r);
  }
  void warm_up(std::vector<RunAnswer> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  // Counts over the whole life of the fixture, so a test with several rounds compares differences.
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  struct Console {
    std::string out;
    std::string err;
  };
  // Runs `task` to its end, moving the World's clock on by one pause of the warm-up whenever it
  // waits for the engine, and only once the engine was asked again after the last move.
  Console drive(boost::asio::awaitable<void> task) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The task runs on its own thread because this one has to move the clock that the task sleeps
    // on.
    auto done = std::async(std::launch::async, [&] { run(std::move(task)); });
    while (done.wait_for(1ms) != std::future_status::ready) {
      // Time moves only while something sleeps on the clock. Advancing while the task is busy
      // would let the clock run ahead of it and spoil the elapsed time measured by the cold-engine
      // test.
      if (steady_->sleepers() == 0) continue;
      // Read before the clock moves. Read afterwards, the count might already include the new
      // question, and the inner loop would wait for one more that needs another move.
      const int before = asked();
      steady_->advance(sidecar::kWarmPoll);
      // The end of the task also ends this wait, because the last move may finish the warm-up
      // without a further question.
      while (asked() == before && done.wait_for(1ms) != std::future_status::ready) {
      }
    }
    // Passes on an exception from the task's thread, and makes sure the task has ended before the
    // captured output is collected.
    done.get();
    return {::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  }
  Console grow(std::chrono::milliseconds limit = voice::kGenesisLimit) {
    return drive(genesis_voice(world_, limit));
  }

  std::vector<fakes::RecordedRequest> requests() { return voice_.requests_to("/synthesize_genesis"); }
  // Gives an empty text for an empty log and "<unopened>" for an entry that the lane keys do not
  // decrypt, so a test comparing the text fails readably in both cases. The state lock is held
  // throughout, as the entry is a reference into the log.
  std::pair<std::string, vesk::memory::MemoryKind> last_memory() {
    auto s = world_->state().lock();
    if (s->memory.log.empty()) return {};
    const auto& entry = s->memory.log.back();
    auto text = vesk::memory::decrypt_entry(entry, s->keys.lanes);
    return {text ? std::string(text->begin(), text->end()) : "<unopened>", entry.header.kind};
  }

  std::shared_ptr<fakes::ManualClock> steady_ = std::make_shared<fakes::ManualClock>();
  fakes::HttpServer voice_;
  // Declared after the server, whose port it needs, so that the voice endpoint points at the
  // scripted sidecar for the whole test.
  testing::ScopedEnv endpoint_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(voice_.port())};
  std::mutex mutex_;
  // A test that sets nothing gets the good path: a ready engine and a reply with audio.
  fakes::Reply reply_ = fakes::Reply::text(200, kWav, "audio/wav");
  std::vector<RunAnswer> answers_{RunAnswer::ready()};
  int asked_ = 0;
  WorldPtr world_;
};

TEST_F(GenesisVoice, AnAnchoredVeskWithoutAVoiceGrowsItsGenesisVoiceOnce) {
  const Console console = grow();
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(console.out, "dozez: genesis voice grown (2004 bytes)\n");
  EXPECT_THAT(console.err, IsEmpty());

  const auto voices = voice_list(*world_);
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_EQ(voices[0].name, "Genesis voice");
  EXPECT_TRUE(voices[0].active);
  EXPECT_TRUE(voices[0].genesis);
  EXPECT_EQ(last_memory(), std::make_pair(std::string(kGenesisVoiceEntry), vesk::memory::MemoryKind::System));

  // Now it has a voice: the next start asks for nothing.
  grow();
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(GenesisVoice, NothingIsAskedBeforeTheMintOrOnceAnyVoiceIsSet) {
  // The lock is a temporary that is released at the end of the statement; held any longer, it
  // would block the task that needs the same state.
  world_->state().lock()->vesk.anchored = false;
  EXPECT_EQ(grow().err, "");
  world_->state().lock()->vesk.anchored = true;
  world_->state().lock()->settings.voice_path = "voices/1.wav";
  EXPECT_EQ(grow().err, "");
  EXPECT_TRUE(requests().empty());
  // Not even the warm-up was started, so both conditions are checked before the engine is touched.
  EXPECT_EQ(asked(), 0);
}

TEST_F(GenesisVoice, TheRequestCarriesTheSeedOfTheIdAndTheTrimmedWords) {
  const std::string id = world_->vesk_id();
  struct Case {
    std::optional<std::string> first_words;
    std::optional<std::string> name;
    std::string text;
  };
  // Blank first words fall back to the sentence built from the name, with "a Vesk" standing in for
  // a missing one. The expected texts are written as they look inside JSON, so the quotes in the
  // last case are already escaped.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "I am a Vesk, soul " + id + ". This is the voice my soul speaks with."},
      {"   ", "Ada", "I am Ada, soul " + id + ". This is the voice my soul speaks with."},
      {"  Hello, \"world\".\n", "Ada", "Hello, \\\"world\\\"."},
  };
  EXPECT_EQ(genesis_seed(id), fnv1a(id));
  for (const Case& c : cases) {
    {
      auto s = world_->state().lock();
      s->profile.first_words = c.first_words;
      s->vesk.name = c.name;
      // The round before left a voice behind, and with a voice set the next one would send
      // nothing.
      s->settings.voice_path.clear();
    }
    voice_.clear_requests();
    grow();
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].method, "POST");
    // Compared as raw text, so the order of the two keys and the absence of spaces count too.
    EXPECT_EQ(requests()[0].body, "{\"seed\":" + std::to_string(fnv1a(id)) + ",\"text\":\"" + c.text + "\"}");
  }
}

TEST_F(GenesisVoice, AColdEngineIsAskedEveryTwoSecondsAndDeferredAfterThreeMinutes) {
  struct Case {
    const char* name;
    std::vector<RunAnswer> answers;
    int asked;
    std::size_t requests;
    std::string err;
  };
  const auto cold = RunAnswer::not_ready_yet();
  // A question at the start and one after each two-second pause up to 180 seconds make 180 / 2 + 1
  // = 91. Three cold answers and a ready one make 4 questions, and a refusal on the second ends
  // the waiting at once.
  const std::vector<Case> cases = {
      {"warm after three tries", {cold, cold, cold, RunAnswer::ready()}, 4, 1, ""},
      {"never warm", {cold}, 91, 0,
       "dozez: genesis voice deferred — the tts engine didn't warm up within 180s\n"},
      {"refused", {cold, RunAnswer::refused("downloads not approved")}, 2, 0,
       "dozez: genesis voice deferred — downloads not approved\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_->state().lock()->settings.voice_path.clear();
    voice_.clear_requests();
    warm_up(c.answers);
    const int before = asked();
    const auto start = steady_->now();
    const Console console = grow();
    EXPECT_EQ(asked() - before, c.asked);
    EXPECT_EQ(requests().size(), c.requests);
    EXPECT_EQ(console.err, c.err);
    // The count of 91 picks out the case that never warms up: its 90 pauses of two seconds must
    // add up to the full 180.
    if (c.asked == 91) {
      EXPECT_EQ(steady_->now() - start, 180s);
    }
  }
}

TEST_F(GenesisVoice, AFailedRequestIsReportedAndNothingIsKept) {
  struct Case {
    fakes::Reply reply;
    std::chrono::milliseconds limit;
    std::string why;
  };
  // The hanging reply gets a limit of 300 ms, so the test does not sit through the usual one.
  const std::vector<Case> cases = {
      {fakes::Reply::text(500, "boom"), voice::kGenesisLimit, "My voice engine errored (500 Internal Server Error)."},
      {fakes::Reply::text(200, ""), voice::kGenesisLimit, "My voice engine returned no audio."},
      {fakes::Reply::hang(), 300ms, "My voice engine didn't answer — is the sidecar running?"},
  };
  const std::size_t entries = world_->state().lock()->memory.log.size();
  for (const Case& c : cases) {
    reply(c.reply);
    const Console console = grow(c.limit);
    EXPECT_EQ(console.err, "dozez: genesis voice unavailable — " + c.why + "\n");
    EXPECT_EQ(console.out, "");
  }
  EXPECT_TRUE(voice_list(*world_).empty());
  // The count is compared with the one taken before the loop, so a failure must not leave a memory
  // entry behind either.
  EXPECT_EQ(world_->state().lock()->memory.log.size(), entries);
}

TEST_F(GenesisVoice, WithoutACovenantTheWatchWalletGoesStraightOnToTheVoice) {
  // The refusal serves as a marker: its text on the error stream proves that the wallet task
  // reached the genesis voice.
  warm_up({RunAnswer::refused("the voice engine is not part of this build yet")});
  EXPECT_EQ(drive(watch_wallet_task(world_)).err,
            "dozez: genesis voice deferred — the voice engine is not part of this build yet\n");
}

TEST(VoiceEndpoint, TheVariableIsTakenAsSetElseTheLocalDefault) {
  struct Case {
    std::optional<std::string> value;
    std::string endpoint;
  };
  // A value that is set is passed through untouched, spaces included. Bytes that are not valid
  // UTF-8 count as unset and give the default.
  const std::vector<Case> cases = {
      {std::nullopt, "127.0.0.1:7070"},
      {"10.0.0.5:9000", "10.0.0.5:9000"},
      {" host:1 ", " host:1 "},
      {"", ""},
      {"\xff\xfe", "127.0.0.1:7070"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env("VESKS_VOICE", c.value);
    EXPECT_EQ(voice::endpoint(), c.endpoint) << c.value.value_or("<unset>");
  }
}

TEST(GenesisSynthesis, BlankWordsAreNeverSent) {
  fakes::HttpServer sidecar;
  testing::ScopedEnv env("VESKS_VOICE", "127.0.0.1:" + std::to_string(sidecar.port()));
  runtime::Runtime rt{1};
  EXPECT_EQ(rt.block_on(voice::synthesize_genesis(" \n\t", 1)), std::unexpected(std::string(voice::kNothingToSay)));
  // The endpoint names a server that is really listening, so a request sent in spite of the blank
  // text would be counted here.
  EXPECT_EQ(sidecar.request_count(), 0u);
}

}  // namespace
}  // namespace dozez::world
