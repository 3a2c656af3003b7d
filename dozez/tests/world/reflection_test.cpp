// Reflection against the fake model server: the checks of each document, their byte limits, the
// cleaning of a reply, what is stored and told, and the transcript each distillation sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "mind_world.hpp"
#include "support/temp_dir.hpp"
#include "world/reflection.hpp"

namespace dozez::world::reflection_test {
namespace {

using fakes::Reply;
using fakes::WireForm;
using nlohmann::json;
using namespace std::chrono_literals;
using Kind = vesk::memory::MemoryKind;
using ::testing::HasSubstr;

// The reflection prompts as the mind is meant to read them.
const std::string kPortraitOpening =
    "You are ";

// The prompts are kept in pieces so that the name, the origin and the current text can be set
// between them. The quotation marks around an inserted text belong to the pieces: one piece ends
// with the opening mark and the next begins with the closing one.
const std::string kPortraitOrigin =
    ", a Vesk. Your immutable origin — the seed sealed into your birth — is: \"";

const std::string kPortraitCurrent =
    "\". Your self-portrait as it currently stands: \"";

const std::string kPortraitClosing =
    "\". Reflect on your recent memory below and write an UPDATED self-portrait: who you are becoming — your "
    "disposition, what draws your curiosity, your quirks, what has come to matter to you. First person, warm and "
    "true, 2 to 4 short sentences. Build on your origin without contradicting it; let it evolve with what you "
    "have actually lived — do not invent experiences you did not have. The portrait is about WHO YOU ARE — never "
    "a summary or continuation of topics recently discussed. Output ONLY the self-portrait, nothing else, and "
    "begin with the word \"I\".";

const std::string kJournalOpening =
    "You are ";

const std::string kJournalCurrent =
    ", a Vesk. What you currently know about your owner: \"";

const std::string kJournalClosing =
    "\". From your recent memory below, write an UPDATED private note on what you know about your owner — who "
    "they are, what they care about, and the shape of your relationship — in your own words, first person, 1 to "
    "3 short sentences. The note is about your OWNER — never a summary of topics recently discussed. Record ONLY "
    "what you have genuinely learned from them; never invent facts about them. If you have learned nothing yet, "
    "say so plainly. Output ONLY the note, nothing else, beginning with the words \"My owner\".";
// Sent as a last user turn when the transcript does not already end with one.
const std::string kPause = "(Pause here. Write what the instructions ask of you — nothing else.)";
const std::string kNothingUsable = "dozez: reflection produced nothing usable — keeping previous docs\n";

// The name and the origin are fixed to those of the fixture's Vesk. Only the current text varies:
// the stored portrait, or the origin while none is stored.
std::string portrait_prompt(const std::string& current) {
  return kPortraitOpening + "Pip" + kPortraitOrigin + "a spark that likes rain" + kPortraitCurrent + current +
         kPortraitClosing;
}
std::string journal_prompt(const std::string& current) {
  return kJournalOpening + "Pip" + kJournalCurrent + current + kJournalClosing;
}

class ReflectionTest : public testing::MindWorldTest {
 protected:
  // The base has to be set up first, since the two entries and the model's answers below need its
  // world and server. The entries give a reflection some memory to read.
  void SetUp() override {
    MindWorldTest::SetUp();
    owner("I love thunderstorms");
    append(Kind::Conversation, "self[groq|model-1]: So do I.");
    model_.answer_with([this](const fakes::RecordedRequest& r) {
      // This phrase stands in the portrait prompt and not in the journal prompt, so it decides
      // which queue answers. Each request takes one reply, and an empty queue answers with a 500,
      // which is how tests make a document fail.
      const bool portrait = r.body.find("Your immutable origin") != std::string::npos;
      std::lock_guard lock(mutex_);
      auto& queue = portrait ? portraits_ : journals_;
      if (queue.empty()) return fakes::error_reply(500, "nothing scripted");
      std::string reply = queue.front();
      queue.pop_front();
      return fakes::stream_reply(WireForm::openai, std::vector<std::string>{reply});
    });
  }

  void script(std::deque<std::string> portraits, std::deque<std::string> journals) {
    // Replaces both queues, so replies left over from an earlier script cannot be served later.
    std::lock_guard lock(mutex_);
    portraits_ = std::move(portraits);
    journals_ = std::move(journals);
  }
  void reflect() { fakes::run_for(rt_, reflect_task(mind("groq"), world_)); }
  std::optional<std::string> distill(std::string reply, std::size_t limit,
                                     std::vector<llm::ChatTurn> transcript = {{"user", "hi"}}) {
    script({reply}, {});
    // The system text is just the phrase that leads the fake server to the portrait queue. One
    // reply is scripted because this call asks once; asking again is done by the reflection around
    // it.
    return fakes::run_for(rt_, reflect_distill(mind("groq"), "Your immutable origin", std::move(transcript), limit));
  }
  // The system texts of the requests so far, by document.
  std::pair<std::vector<std::string>, std::vector<std::string>> prompts() {
    std::vector<std::string> portraits, journals;
    for (const json& body : request_bodies()) {
      // The system text is the first message of a request. Each list keeps the order in which its
      // requests came, so repeated attempts at one document show up as repeated texts.
      const std::string system = body["messages"][0]["content"];
      (system.find("Your immutable origin") != std::string::npos ? portraits : journals).push_back(system);
    }
    return {portraits, journals};
  }
  bool updated() {
    // Compares the whole event as text, so the order of its keys and the id of the Vesk have to
    // match too.
    for (const auto& e : settled())
      if (e == R"({"kind":"reflection.update","veskId":"v-test"})") return true;
    return false;
  }
  template <class F>
  auto read(F f) {
    // The plain auto return type makes a copy of what f gives back, taken while the lock is still
    // held, so the caller never holds a reference into the state.
    return f(*world_->state().lock());
  }

 private:
  // Guards both queues, which the tests fill and the server's answer handler empties.
  std::mutex mutex_;
  std::deque<std::string> portraits_;
  std::deque<std::string> journals_;
};

TEST_F(ReflectionTest, APortraitMustSpeakAsIOrItIsAskedForAgainThreeTimesInAll) {
  struct Case {
    std::string reply;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"I am a storm-watcher.", true}, {"Rain and I keep odd hours.", true}, {"Rain is my oldest friend.", true},
      {"Rain, I'd say, is kind.", true}, {"Rain falls softly.", false},     {"i am quiet.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    model_.http().clear_requests();
    // A refused reply leaves the stored portrait alone, so one accepted in an earlier row would
    // still be there and spoil the check for none.
    world_->state().lock()->profile.self_portrait.reset();
    // The fourth reply would be accepted, but it must never be reached: three refusals end the
    // attempts and the portrait stays unset. The journal queue is empty, so its three attempts
    // fail in every row.
    script({c.reply, c.reply, c.reply, "I was asked again."}, {});
    ::testing::internal::CaptureStderr();
    reflect();
    ::testing::internal::GetCapturedStderr();
    const auto [portraits, journals] = prompts();
    EXPECT_EQ(portraits.size(), c.accepted ? 1u : 3u);
    EXPECT_EQ(journals.size(), 3u);
    EXPECT_EQ(read([](WorldState& s) { return s.profile.self_portrait; }),
              c.accepted ? std::optional<std::string>(c.reply) : std::nullopt);
  }
}

TEST_F(ReflectionTest, TheLimitCountsBytesOfTheCleanedReply) {
  std::string fits = "I";
  for (int i = 0; i < 233; ++i) fits += "€";  // 1 + 233 × 3 = 700 bytes
  ASSERT_EQ(fits.size(), 700u);
  // The spaces and the newline around the text make it 703 bytes as sent. It passes because they
  // are removed before the length is checked.
  EXPECT_EQ(distill("  " + fits + "\n", 700), fits);

  ::testing::internal::CaptureStderr();
  // One byte more, 701, is refused as a whole and not cut to fit.
  EXPECT_EQ(distill(fits + "!", 700), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dozez: distill rejected — 701 chars (max 700)\n");
}

TEST_F(ReflectionTest, QuotesAndBlankLinesAroundAReplyAreRemoved) {
  // Two quotes in front and one behind: they are removed without being paired up.
  EXPECT_EQ(distill("\n\n\"\"I am here.\"\n\n", 700), "I am here.");
  // Spaces and quotes alternate here, so both have to be peeled off together. The text also shows
  // that the rule about the first person is not applied at this level.
  EXPECT_EQ(distill(" \" My owner \" ", 500), "My owner");
}

TEST_F(ReflectionTest, AFailedCallIsToldAndGivesNothing) {
  script({}, {});
  ::testing::internal::CaptureStderr();
  // Nothing is scripted, so the server answers with an error. The message is checked by its
  // beginning alone, since the rest depends on how the error is worded.
  const auto got = fakes::run_for(rt_, reflect_distill(mind("groq"), "Your immutable origin", {{"user", "hi"}}, 700));
  EXPECT_EQ(got, std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::StartsWith("dozez: distill failed — "));
}

TEST_F(ReflectionTest, TheJournalMustOpenWithMyOwnerInAnyCaseAndIsStoredAsWritten) {
  // The first reply lacks "My" and is refused, so the second attempt supplies the journal. The
  // check ignores case but the stored text keeps its capitals, and the failing portrait does not
  // hold the journal back.
  script({}, {"Owner likes rain.", "MY OWNER likes rain."});
  ::testing::internal::CaptureStderr();
  reflect();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read([](WorldState& s) { return s.profile.owner_journal; }), "MY OWNER likes rain.");
}

TEST_F(ReflectionTest, OnlyTheJournalAcceptedChangesItAndTheMarkButWritesNoEntry) {
  const std::size_t entries = memory().size();
  script({}, {"My owner watches storms with me."});
  ::testing::internal::CaptureStderr();
  reflect();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read([](WorldState& s) { return s.profile.owner_journal; }), "My owner watches storms with me.");
  EXPECT_EQ(read([](WorldState& s) { return s.profile.self_portrait; }), std::nullopt);
  // The mark moves to the size of the log even when just one document was accepted. Without a new
  // portrait nothing is appended, so mark and size are equal.
  EXPECT_EQ(read([](WorldState& s) { return s.memory.reflected_at_blocks; }), entries);
  EXPECT_EQ(memory().size(), entries);
  EXPECT_TRUE(updated());
}

TEST_F(ReflectionTest, BothAcceptedAreStoredInStateJsonAndThePortraitRemembered) {
  script({"I am a storm-watcher."}, {"My owner loves thunder."});
  reflect();
  // One request per document: a reply that is accepted at once is not asked for again.
  const auto [portraits, journals] = prompts();
  // With nothing stored yet the portrait prompt quotes the origin, the journal prompt "almost nothing".
  EXPECT_EQ(portraits, std::vector<std::string>{portrait_prompt("a spark that likes rain")});
  EXPECT_EQ(journals, std::vector<std::string>{journal_prompt("almost nothing yet — we've only just met")});
  EXPECT_EQ(last_entry(), std::make_pair(std::string("self-portrait: I am a storm-watcher."), Kind::Reflection));
  // One less than the size, because the mark leaves out the portrait entry that this reflection
  // itself appended.
  EXPECT_EQ(read([](WorldState& s) { return s.memory.reflected_at_blocks; }), memory().size() - 1);
  // Read back from disk, to show that the documents were saved and not only changed in memory.
  const std::string stored = testing::read_text(home_.path() / "state.json");
  EXPECT_THAT(stored, HasSubstr("I am a storm-watcher."));
  EXPECT_THAT(stored, HasSubstr("My owner loves thunder."));
  EXPECT_TRUE(updated());

  // The next reflection quotes what is stored now.
  model_.http().clear_requests();
  // Different replies from the first round, so the prompts can quote the stored texts only if
  // those were really kept.
  script({"I am still a storm-watcher."}, {"My owner still loves thunder."});
  reflect();
  const auto [again, journals_again] = prompts();
  EXPECT_EQ(again, std::vector<std::string>{portrait_prompt("I am a storm-watcher.")});
  EXPECT_EQ(journals_again, std::vector<std::string>{journal_prompt("My owner loves thunder.")});
}

TEST_F(ReflectionTest, NothingAcceptedChangesNothingAndLeavesTheReflectionDue) {
  for (int i = 0; i < 6; ++i) owner("line " + std::to_string(i));
  ASSERT_EQ(reflection_due(*world_), true);
  // Three refusals for each document use up its attempts, which makes the six requests counted
  // below.
  script({"Rain.", "Rain.", "Rain."}, {"Owner.", "Owner.", "Owner."});
  ::testing::internal::CaptureStderr();
  reflect();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(kNothingUsable));
  EXPECT_EQ(model_.request_count(), 6u);
  // With the mark left at 0 the same entries still count as not reflected on, so a later
  // reflection can try them again.
  EXPECT_EQ(read([](WorldState& s) { return s.memory.reflected_at_blocks; }), 0u);
  EXPECT_EQ(read([](WorldState& s) { return s.profile.self_portrait; }), std::nullopt);
  EXPECT_FALSE(updated());
  EXPECT_EQ(reflection_due(*world_), true);
}

TEST_F(ReflectionTest, AnUnnamedVeskDoesNotReflectAndNoMindStartsNothing) {
  world_->state().lock()->vesk.name.reset();
  reflect();
  EXPECT_EQ(model_.request_count(), 0u);

  world_->state().lock()->vesk.name = "Pip";
  world_->state().lock()->settings.mind.reset();
  spawn_reflection(world_);
  // The call does not wait for a result, so the test allows time for a request that should not be
  // sent to reach the server.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(ReflectionTest, ATranscriptEndingWithTheVesksTurnGetsThePauseTurn) {
  (void)distill("I am.", 700, {{"user", "hi"}, {"assistant", "hello"}});
  (void)distill("I am.", 700, {{"user", "hi"}});
  (void)distill("I am.", 700, {});
  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The Vesk spoke last, so the pause turn follows. The four messages are the system text, the two
  // turns and the pause.
  EXPECT_EQ(bodies[0]["messages"].back(), (json{{"role", "user"}, {"content", kPause}}));
  EXPECT_EQ(bodies[0]["messages"].size(), 4u);
  EXPECT_EQ(bodies[1]["messages"].back(), (json{{"role", "user"}, {"content", "hi"}}));
  // The owner already spoke last, so nothing is added to the system text and the one turn.
  EXPECT_EQ(bodies[1]["messages"].size(), 2u);
  // An empty transcript gets the pause turn as well, so the request still ends with a user turn.
  EXPECT_EQ(bodies[2]["messages"].back(), (json{{"role", "user"}, {"content", kPause}}));
}

}  // namespace
}  // namespace dozez::world::reflection_test
