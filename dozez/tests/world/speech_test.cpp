// The World's emitter and its paced speech, watched on GET /v1/events as the browser sees it
// while the World's steady clock is moved by hand; and the text made ready to be read aloud.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "store/memory_file.hpp"
#include "support/event_stream.hpp"
#include "support/eventually.hpp"
#include "support/stand_in_world.hpp"
#include "vesk/memory.hpp"
#include "world/emit.hpp"
#include "world/memory_world.hpp"
#include "world/speech.hpp"

namespace dozez::world {
namespace {

namespace mem = vesk::memory;
using namespace std::chrono_literals;
using testing::kFirstEntryMs;

// Expected tokens go through WorldEvent's own to_json, so comparing against them checks ids and
// pieces but not the JSON layout. The chat.done texts are written out by hand and do check it.
std::string token_json(std::string_view message_id, std::string_view piece) {
  return WorldEvent(events::ChatToken{"v-test", std::string(message_id), std::string(piece)}).to_json();
}

// Tokens and chat.done both pass this filter, in order of arrival, so a count of chat events
// includes the closing one: a line of two pieces gives three.
std::vector<std::string> chat_events(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events)
    if (e.starts_with(R"({"kind":"chat.)")) out.push_back(e);
  return out;
}

using dozez::testing::eventually;

// ---- The emitter ----------------------------------------------------------------------------

TEST(WorldEmit, WithoutASubscriberTheEventIsDroppedQuietly) {
  EventSender events(kEventCapacity);
  auto world = testing::stand_in_world("v-test", events);
  // Nobody is subscribed yet, so this event has no receiver. The browser joins afterwards and must
  // find just the later one.
  emit(*world, events::ReflectionUpdate{"v-test"});

  auto browser = events.subscribe();
  const WorldEvent later = events::ReflectionUpdate{"later"};
  emit(*world, later);
  EXPECT_EQ(browser.try_recv(), later);
  // The empty second read shows that the earlier event was not kept for a late subscriber.
  EXPECT_EQ(browser.try_recv(), std::nullopt);
}

TEST(WorldEmit, ALaggingSubscriberSkipsTheOldestAndGoesOn) {
  EventSender events(kEventCapacity);
  auto world = testing::stand_in_world("v-test", events);
  auto lagging = events.subscribe();
  for (int i = 0; i < 600; ++i) emit(*world, events::ChatToken{"v-test", "m1", std::to_string(i)});

  std::vector<std::string> got;
  while (auto e = lagging.try_recv()) got.push_back(e->get_if<events::ChatToken>()->token);
  // The channel keeps the newest events: of 600 sent, tokens 0 to 87 are lost, and 600 - 88 = 512
  // remain, from 88 to 599. The literals below therefore hold only while kEventCapacity is 512.
  ASSERT_EQ(got.size(), kEventCapacity);
  EXPECT_EQ(got.front(), "88");
  EXPECT_EQ(got.back(), "599");
  EXPECT_EQ(lagging.missed(), 88u);

  // Once drained, the receiver is level with the sender again, so falling behind once costs it
  // nothing more than the 88 counted events.
  emit(*world, events::ChatToken{"v-test", "m1", "600"});
  EXPECT_EQ(lagging.try_recv()->get_if<events::ChatToken>()->token, "600");
}

TEST(WorldEmit, UiVerbAsksTheBrowserToOpenADrawer) {
  EventSender events(kEventCapacity);
  auto world = testing::stand_in_world("v-test", events);
  auto browser = events.subscribe();
  ui_verb(*world, "vitals");
  EXPECT_EQ(browser.try_recv()->to_json(),
            R"({"kind":"ui.verb","veskId":"v-test","verb":"drawer.open","drawer":"vitals"})");
}

// ---- Paced speech ---------------------------------------------------------------------------

class PacedSpeech : public testing::MemoryWorldTest {
 protected:
  // The World and the server share events_, so what the World emits reaches the stream. The stream
  // is opened before a test speaks because events sent without a subscriber are dropped.
  void SetUp() override {
    world_ = make_world(home_.path(), events_, "v-test", rt_.executor());
    stream_ = server_.open_stream();
  }
  // Every line is spoken out before the runtime goes, so no task is left asleep on the clock.
  void TearDown() override {
    EXPECT_TRUE(eventually([&] {
      // One second is longer than both the gap between pieces and the silence after a line, so
      // each poll wakes whatever sleeps. Queued lines run out one after another until the speech
      // lock can be taken.
      if (steady_->sleepers() > 0) steady_->advance(1s);
      return world_->speech().try_lock().has_value();
    }));
    stream_.reset();
    server_.stop();
  }

  // Moves the World's steady clock on by `d` once a line sleeps on it.
  void advance(std::chrono::milliseconds d) {
    // The task must already be asleep when the clock moves. Otherwise it would count its gap from
    // the later time, and the step would bring no event.
    ASSERT_TRUE(steady_->wait_for_sleepers(1));
    steady_->advance(d);
  }
  std::size_t chat_count() { return chat_events(stream_->events()).size(); }
  // It accepts more than n events, so a test that needs an exact number checks it afterwards. A
  // short limit turns the call into a check that nothing more arrives.
  bool chat_count_reaches(std::size_t n, std::chrono::milliseconds limit = dozez::testing::kGenerousWait) {
    return stream_->wait_until([n](const auto& events) { return chat_events(events).size() >= n; }, limit);
  }
  // The guard taken by the probe is a temporary, gone at the end of the expression, so asking does
  // not keep the lock from a waiting line.
  bool speech_held() { return !world_->speech().try_lock().has_value(); }

  // Drives a line of `pieces` pieces whose first event is `first` among the chat events: each
  // 34 ms brings the next event, and the speech lock is let go 450 ms after chat.done and not a
  // millisecond sooner.
  void pace_out(std::size_t first, std::size_t pieces) {
    // The first event comes without moving the clock. With two pieces the order is token, 34 ms,
    // token, 34 ms, chat.done; with none, this first event is already chat.done and the loop is
    // skipped.
    ASSERT_TRUE(chat_count_reaches(first + 1));
    for (std::size_t i = 1; i <= pieces; ++i) {
      advance(kPieceGap);
      ASSERT_TRUE(chat_count_reaches(first + i + 1));
    }
    // The silence is split into 449 ms and 1 ms, so that a lock released too early fails the check
    // between the two steps.
    advance(kAfterLine - 1ms);
    EXPECT_TRUE(speech_held());
    steady_->advance(1ms);
    EXPECT_TRUE(eventually([&] { return !speech_held(); }));
  }

  // Says `line` and drives it through; its chat events.
  std::vector<std::string> pace(const std::string& line, std::size_t pieces, bool narration = false) {
    // Counted before the line is said, so that events of earlier lines in the same test can be cut
    // off the front of the result.
    const std::size_t first = chat_count();
    world::say(world_, line, narration);
    pace_out(first, pieces);
    const auto all = chat_events(settled());
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
  }

  std::vector<std::string> settled() { return testing::settled(*stream_, events_); }

  // The opened text and kind of every memory entry.
  std::vector<std::pair<std::string, mem::MemoryKind>> memory() {
    // The lock is held for the whole loop because the log and the lane keys that open its entries
    // both live in the state.
    auto state = world_->state().lock();
    std::vector<std::pair<std::string, mem::MemoryKind>> out;
    for (const auto& entry : state->memory.log) {
      auto text = mem::decrypt_entry(entry, state->keys.lanes);
      // An entry that does not open still takes its place in the list, under a marker text, so the
      // comparison fails visibly instead of coming up one short.
      out.emplace_back(text ? std::string(text->begin(), text->end()) : "<unopened>", entry.header.kind);
    }
    return out;
  }

  // rt_ stands before server_ because the server is built on its context; members are destroyed in
  // reverse, so the server also goes first.
  runtime::Runtime rt_{2};
  testing::EventStreamServer server_{rt_.context(), events_};
  std::unique_ptr<testing::BrowserStream> stream_;
};

TEST_F(PacedSpeech, TheEmptyLineIsRememberedAndClosedWithoutAToken) {
  EXPECT_EQ(pace("", 0), std::vector<std::string>{
      R"({"kind":"chat.done","veskId":"v-test","messageId":"m1","narration":false,"ts":1700000000000,"announcement":false})"});
  // Speaking nothing still writes an entry: the speaker's prefix with no text behind it.
  EXPECT_EQ(memory(), (std::vector<std::pair<std::string, mem::MemoryKind>>{{"self: ", mem::MemoryKind::Conversation}}));
}

TEST_F(PacedSpeech, ALineIsCutAfterEverySpaceOnly) {
  struct Case {
    std::string line;
    std::vector<std::string> pieces;
  };
  // The cut falls right after each U+0020 and the space stays with the piece before it. A second
  // space in a row becomes a piece of its own, and a trailing one leaves no empty piece. Tab,
  // newline and no-break space do not cut.
  const std::vector<Case> cases = {
      {"a  b ", {"a ", " ", "b "}},
      {"one two", {"one ", "two"}},
      {"  ", {" ", " "}},
      {" tab\tand\nbreak\u00A0stay", {" ", "tab\tand\nbreak\u00A0stay"}},
      {"word", {"word"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // All cases speak in one World, whose message ids count up from m1, so case 0 expects m1 and
    // case 4 expects m5.
    const std::string id = "m" + std::to_string(i + 1);
    std::vector<std::string> expected;
    for (const std::string& piece : c.pieces) expected.push_back(token_json(id, piece));
    auto got = pace(c.line, c.pieces.size());
    // The extra event is chat.done; it is checked by its beginning and removed before the tokens
    // are compared.
    ASSERT_EQ(got.size(), expected.size() + 1) << c.line;
    EXPECT_TRUE(got.back().starts_with(R"({"kind":"chat.done","veskId":"v-test","messageId":")" + id + "\""));
    got.pop_back();
    EXPECT_EQ(got, expected) << c.line;
  }
}

TEST_F(PacedSpeech, TwoLinesNeverInterleaveAndTheSecondWaitsOutTheFirstsSilence) {
  world::say(world_, "one two", false);
  // Said at once, while the first line is still being paced, so this line has to wait for the
  // speech lock.
  world::say(world_, "three", false);
  ASSERT_TRUE(chat_count_reaches(1));
  advance(kPieceGap);
  ASSERT_TRUE(chat_count_reaches(2));
  advance(kPieceGap);
  ASSERT_TRUE(chat_count_reaches(3));  // the first line's chat.done

  advance(kAfterLine - 1ms);
  // These 200 ms are real time; the World's clock stands still at 449 ms of silence meanwhile.
  EXPECT_FALSE(chat_count_reaches(4, 200ms)) << "the second line started inside the first's silence";
  steady_->advance(1ms);
  // The first line produced events 0 to 2, so the second starts at index 3 and has a single piece.
  pace_out(3, 1);

  const std::string done = R"({"kind":"chat.done","veskId":"v-test","messageId":")";
  const std::string rest = R"(","narration":false,"ts":1700000000000,"announcement":false})";
  EXPECT_EQ(chat_events(settled()),
            (std::vector<std::string>{token_json("m1", "one "), token_json("m1", "two"), done + "m1" + rest,
                                      token_json("m2", "three"), done + "m2" + rest}));
  EXPECT_EQ(memory(), (std::vector<std::pair<std::string, mem::MemoryKind>>{
                          {"self: one two", mem::MemoryKind::Conversation},
                          {"self: three", mem::MemoryKind::Conversation}}));
}

TEST_F(PacedSpeech, NarrationIsRememberedAsSystemAndClosedAsNarration) {
  struct Case {
    bool narration;
    mem::MemoryKind kind;
    std::string done;
  };
  const std::vector<Case> cases = {
      {true, mem::MemoryKind::System,
       R"({"kind":"chat.done","veskId":"v-test","messageId":"m1","narration":true,"ts":1700000000000,"announcement":false})"},
      {false, mem::MemoryKind::Conversation,
       R"({"kind":"chat.done","veskId":"v-test","messageId":"m2","narration":false,"ts":1700000000000,"announcement":false})"},
  };
  for (const Case& c : cases) {
    const auto got = pace("Syncing.", 1, c.narration);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.back(), c.done);
    EXPECT_EQ(memory().back(), std::make_pair(std::string("self: Syncing."), c.kind));
  }
}

TEST_F(PacedSpeech, APoisonedLockGivesTheEmptyIdAndTheLineIsStillPaced) {
  // Poisoning hits the state lock, not the speech lock. The line gets no message id and leaves no
  // memory file, yet its tokens and silence run as usual.
  poison();
  EXPECT_EQ(pace("still here", 2), (std::vector<std::string>{
      token_json("", "still "), token_json("", "here"),
      R"({"kind":"chat.done","veskId":"v-test","messageId":"","narration":false,"ts":1700000000000,"announcement":false})"}));
  EXPECT_FALSE(std::filesystem::exists(memory_file()));
}

// ---- Text for speech ------------------------------------------------------------------------

TEST(SpeakableText, LongRunsWithADigitAreShortenedEachOnItsOwn) {
  const std::string txid = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";
  const std::string address = "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
  struct Case {
    std::string text;
    std::string spoken;
  };
  // A run of ASCII letters and digits is cut to its first six characters when it has at least 16
  // of them and a digit among them. In the address the colon ends a run of 11 letters, which stays
  // whole, and the part behind it is cut.
  const std::vector<Case> cases = {
      {"abcdefghijklm12", "abcdefghijklm12"},                 // 15 with digits: whole
      {"abcdefghijklmnop", "abcdefghijklmnop"},               // 16 letters: whole
      {"abcdefghijklmno1", "abcdef…"},                        // 16 with one digit: cut
      {"0123456789012345-abcdefghijklmno1", "012345…-abcdef…"},  // a hyphen separates
      {"0123456789012345é0123456789abcdef", "012345…é012345…"},  // so does a non-ASCII letter
      {"txid " + txid + ".", "txid 4a5e1e….", },
      {address, "bitcoincash:qpm2qs…"},
      {"Sent 100000000000000000 sats, ok?", "Sent 100000… sats, ok?"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(speakable_text(c.text), c.spoken) << c.text;
}

}  // namespace
}  // namespace dozez::world
