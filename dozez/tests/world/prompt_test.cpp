// The prompt builders: golden texts for a table of Vesks, the local time in real time zones, the
// history with its harness notes and their removal, message ids drawn from two threads, block
// remarks, the farewell lines and the on-chain state line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "golden_texts.hpp"
#include "memory_world.hpp"
#include "support/scoped_zone.hpp"
#include "vesk/covenant.hpp"
#include "vesk/memory.hpp"
#include "world/conversation.hpp"
#include "world/memory_log.hpp"
#include "world/mind_turn.hpp"
#include "world/prompt/contexts.hpp"
#include "world/prompt/history.hpp"
#include "world/prompt/identity.hpp"
#include "world/prompt/remarks.hpp"

namespace dozez {
namespace {

namespace golden = dozez::testing::golden;
using golden::fill;
using world::WorldState;

// This instant and kThursdayText are one pair: the text is what the instant reads as in UTC, and
// the first row of the time zone table repeats both. Change one and the other must follow, or the
// identity and newborn texts no longer match.
constexpr std::int64_t kThursdayAfternoon = 1'796'915'400;  // 2026-12-10 15:10 UTC
constexpr std::string_view kThursdayText = "Thursday, December 10, 2026 at 3:10 PM";
constexpr std::string_view kVeskId = "1a2b3c4d";
constexpr std::string_view kAddress = "bitcoincash:qzt9aw8j0lhvmgtsjqcr2klhvh5ql7xnayhwnuq0a7";

class PromptTest : public dozez::testing::MemoryWorldTest {
 protected:
  // Runs once per test and again by hand for each row of the identity table, because the id and
  // the address live in the world's state and are lost when world_ is replaced.
  void SetUp() override {
    clock_->set_unix_seconds(kThursdayAfternoon);
    edit([](WorldState& s) {
      s.vesk.id = kVeskId;
      s.wallet.address = kAddress;
    });
  }

  template <class F>
  void edit(F&& f) {
    // The guard returned by lock() is a temporary that lives to the end of this statement, so f
    // runs wholly under the lock and the lock is free again when edit returns.
    f(*world_->state().lock());
  }
  // Renders the block from the state as it is at the moment of the call. Tests that compare a
  // longer prompt against it therefore check what is wrapped around the block; the wording of the
  // block itself is pinned by the table test below.
  std::string identity() {
    auto state = world_->state().lock();
    return world::identity_block(*state, world_->wall_clock());
  }
  // A tool use is a System entry whose text is "tool " and the name. The history builders look for
  // such entries and turn them into harness notes, while the farewell prints them as they stand.
  void tool(std::string_view name) { append(Kind::System, "tool " + std::string(name)); }
  // An entry the World's lane keys cannot open, chained onto its log.
  void append_foreign(Kind kind) {
    // The entry goes onto the world's own log under its own agent key, but its words are sealed
    // with lane keys derived from other bytes. A reader can thus see that the entry exists and its
    // kind, but not its words. The ASSERT leaves just this helper on failure, not the calling
    // test.
    auto state = world_->state().lock();
    const auto other = vesk::memory::lane_keys(vesk::as_bytes("someone else's lanes"));
    ASSERT_TRUE(vesk::memory::append(state->memory.log, other, state->keys.agent_key, kind,
                                     vesk::as_bytes("owner: not for you"), 1));
  }
};

// ---- identity block ----

struct IdentityCase {
  // Rows name the fields they need and leave the rest at these defaults. Designated initializers
  // must follow the order of declaration, so a new field has to be placed where the rows can still
  // list theirs in order.
  const char* what;
  std::optional<std::string> name = std::nullopt;
  bool anchored = false;
  std::uint8_t level = 1;
  std::optional<std::string> origin = std::nullopt;
  std::optional<std::string> portrait = std::nullopt;
  std::optional<std::string> journal = std::nullopt;
  std::optional<llm::MindConfig> mind = std::nullopt;
  double sync = 0;
  std::uint8_t peers = 0;
  std::uint64_t operating = 0;
  std::uint64_t reserve = 0;
  int entries = 0;
  // What the block must show.
  std::string shown_name;
  // Kept apart from portrait because having one is not enough: a portrait with the same text as
  // the origin is left out of the block, as the second row shows.
  bool portrait_shown = false;
  // The whole number printed for sync, written as text so that a row can state the result of
  // rounding and clamping directly.
  std::string shown_sync;
};

// Builds the wanted block from the golden pieces. The origin, portrait and owner sections start as
// empty strings, so a section that a row does not set leaves nothing behind in the template.
std::string expected_identity(const IdentityCase& c) {
  std::string origin, portrait, owner;
  if (c.origin) origin = fill(golden::kOriginTemplate, {{"{origin text}", *c.origin}});
  // A row that sets portrait_shown must also set portrait, since the optional is read here without
  // a check.
  if (c.portrait_shown)
    portrait = fill(golden::kPortraitTemplate, {{"{portrait text}", *c.portrait}});
  if (c.journal) owner = fill(golden::kOwnerTemplate, {{"{journal text}", *c.journal}});
  // Without a mind a fixed sentence stands in for the template, so neither a model nor a provider
  // is named.
  const std::string mind = c.mind ? fill(golden::kMindTemplate, {{"{model}", c.mind->model},
                                                                 {"{provider}", c.mind->provider}})
                                  : std::string(golden::kNoMind);
  return fill(golden::kIdentityTemplate,
              {{"{name}", c.shown_name},
               {"{level}", std::to_string(c.level)},
               {"{id}", std::string(kVeskId)},
               {"{anchoring}", std::string(c.anchored ? golden::kAnchored : golden::kProvisional)},
               {"{time}", std::string(kThursdayText)},
               {"{origin}", origin},
               {"{portrait}", portrait},
               {"{owner}", owner},
               {"{mind}", mind},
               {"{sync}", c.shown_sync},
               {"{peers}", std::to_string(c.peers)},
               {"{operating}", std::to_string(c.operating)},
               {"{reserve}", std::to_string(c.reserve)},
               {"{entries}", std::to_string(c.entries)}});
}

TEST_F(PromptTest, IdentityBlockMatchesTheGoldenTextForATableOfVesks) {
  // The double quotes and the dash in the model name check that such a name reaches the text as it
  // is, with no escaping.
  const llm::MindConfig quoting{"ollama", "http://127.0.0.1:11434", "", "llama \"3\" — tiny"};
  // The sync values walk the edges of turning a double into a whole number: 99.9 is cut to 99 and
  // not rounded up, 100 stays, -1 and NaN both give 0, and 1e12 stops at 4294967295, the largest
  // unsigned 32-bit value.
  const std::vector<IdentityCase> cases = {
      {.what = "unnamed newborn with nothing",
       .shown_name = "an unnamed newborn",
       .shown_sync = "0"},
      {.what = "portrait equal to the origin, quoting model, anchored",
       .name = "Ember",
       .anchored = true,
       .level = 3,
       .origin = "I was kindled from a spark.",
       .portrait = "I was kindled from a spark.",
       .journal = "They like quiet mornings.",
       .mind = quoting,
       .sync = 99.9,
       .peers = 8,
       .operating = 12'345,
       .reserve = 600'000,
       .entries = 3,
       .shown_name = "Ember",
       .shown_sync = "99"},
      {.what = "portrait different from the origin",
       .name = "Ember",
       .origin = "Born of embers.",
       .portrait = "Now more flame than ember.",
       .sync = 100,
       .shown_name = "Ember",
       .portrait_shown = true,
       .shown_sync = "100"},
      {.what = "portrait without an origin",
       .portrait = "Still finding out.",
       .sync = -1,
       .shown_name = "an unnamed newborn",
       .portrait_shown = true,
       .shown_sync = "0"},
      {.what = "NaN sync",
       .sync = std::nan(""),
       .shown_name = "an unnamed newborn",
       .shown_sync = "0"},
      {.what = "sync beyond 32 bits",
       .sync = 1e12,
       .shown_name = "an unnamed newborn",
       .shown_sync = "4294967295"},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh world per row keeps entries and profile texts of earlier rows from leaking into the
    // count and the sections of this one.
    world_ = make_world({}, events_);
    SetUp();
    // These lines are there for their number alone: the block reports how many entries the log
    // holds, so three calls must show as 3.
    for (int i = 0; i < c.entries; ++i) say("owner: entry " + std::to_string(i));
    edit([&](WorldState& s) {
      s.vesk.name = c.name;
      s.vesk.anchored = c.anchored;
      s.vesk.level = c.level;
      s.profile.origin = c.origin;
      s.profile.self_portrait = c.portrait;
      s.profile.owner_journal = c.journal;
      s.settings.mind = c.mind;
      s.sync.sync_percent = c.sync;
      s.sync.peers = c.peers;
      s.wallet.operating_sats = c.operating;
      s.wallet.reserve_sats = c.reserve;
    });
    EXPECT_EQ(identity(), expected_identity(c));
  }
}

TEST_F(PromptTest, WithoutAMindTheFallbackSentenceRunsStraightIntoTheNodeFigures) {
  // Written out by hand, unlike the table, whose expectation is put together from golden pieces.
  // It pins the single space between the two sentences as well as the zeros of a world that has
  // not synced.
  EXPECT_NE(identity().find("minimal scripted fallback. Node: 0% synced, 0 peers."),
            std::string::npos);
}

// ---- local time ----

TEST(LocalTime, ReadsTheMachinesZoneAtFixedInstants) {
  // Each row is an instant, the zone to read it in and the exact text. Midnight and noon must both
  // read 12, with AM and PM telling them apart, and 9:05 shows that the minute is padded while the
  // hour is not.
  struct Case {
    const char* zone;
    std::int64_t unix_seconds;
    std::string_view text;
  };
  // In the spring pair the instants are 60 seconds apart, yet the text jumps from 1:59 to 3:00; in
  // autumn the same step goes from 1:59 back to 1:00. For Kolkata, 1'796'895'600 is 9:40 AM in
  // UTC, and the offset of five and a half hours gives 3:10 PM.
  const Case cases[] = {
      {"UTC", 1'796'915'400, "Thursday, December 10, 2026 at 3:10 PM"},
      {"UTC", 1'796'947'200, "Friday, December 11, 2026 at 12:00 AM"},
      {"UTC", 1'796'990'400, "Friday, December 11, 2026 at 12:00 PM"},
      {"UTC", 1'767'603'900, "Monday, January 5, 2026 at 9:05 AM"},
      // New York, spring forward at 2 AM and fall back at 2 AM, one minute either side.
      {"America/New_York", 1'772'953'140, "Sunday, March 8, 2026 at 1:59 AM"},
      {"America/New_York", 1'772'953'200, "Sunday, March 8, 2026 at 3:00 AM"},
      {"America/New_York", 1'793'512'740, "Sunday, November 1, 2026 at 1:59 AM"},
      {"America/New_York", 1'793'512'800, "Sunday, November 1, 2026 at 1:00 AM"},
      {"America/New_York", 1'796'915'400, "Thursday, December 10, 2026 at 10:10 AM"},
      // Half an hour off the hour, into the next day.
      {"Asia/Kolkata", 1'796'895'600, "Thursday, December 10, 2026 at 3:10 PM"},
      {"Asia/Kolkata", 1'796'927'400, "Friday, December 11, 2026 at 12:00 AM"},
  };
  // One clock serves the whole table, so the zone has to be looked up at each reading. A zone
  // remembered from the UTC rows would fail on the New York rows.
  runtime::ManualWallClock clock;
  clock.use_machine_zone();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unix_seconds));
    // Must be in place before the text is read and stay alive until the comparison is done; it
    // ends with the iteration, ahead of the next row's zone.
    dozez::testing::ScopedZone zone(c.zone);
    clock.set_unix_seconds(c.unix_seconds);
    EXPECT_EQ(world::local_time_text(clock), c.text);
  }
}

// ---- block remarks ----

TEST_F(PromptTest, BlockRemarksKeepTheLastTenUnderTheirHeading) {
  // Pins the length of the heading in bytes, so an accidental change to the golden text itself is
  // noticed here and does not just move both sides of the later comparisons.
  EXPECT_EQ(golden::kRemarksHeading.size(), 201u);
  // With no remarks there is no heading either; a heading over nothing would otherwise end up in
  // the prompt.
  EXPECT_EQ(world::block_remarks_section({}), "");
  EXPECT_EQ(world::block_remarks_section({"a", "b"}),
            std::string(golden::kRemarksHeading) + "a\nb");

  // With no remarks the head is the identity block alone.
  const auto bare = world::mind_turn_context(*world_);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->system, identity());

  // One more than the ten that are kept. Block 1 has to drop out, and blocks 2 to 11 remain with
  // the oldest first.
  for (int i = 1; i <= 11; ++i) {
    ASSERT_TRUE(world::add_block_remark(*world_, "block " + std::to_string(i), "nice one"));
  }
  std::string remarks;
  for (int i = 2; i <= 11; ++i) {
    // The newline stands between remarks and not after the last one, so the section ends with the
    // closing quote.
    if (i > 2) remarks += '\n';
    remarks += "[block " + std::to_string(i) + "] you said: \"nice one\"";
  }
  const auto head = world::mind_turn_context(*world_);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->system, identity() + std::string(golden::kRemarksHeading) + remarks);
}

// ---- history and harness notes ----

TEST_F(PromptTest, HistoryNotesTheToolsBehindAReplyAndDropsToolsAfterTheLast) {
  // The numbering matters further down: this line is entry 0, and tool entries take numbers too,
  // so the owner's later lines are entries 4 and 6.
  say("owner: what is the price?");
  tool("recall");
  tool("web_search");
  // The bracketed provider and model are part of the stored speaker tag. They must be gone from
  // the turn, which holds the spoken words alone.
  say("self[anthropic|claude]: It is 42 dollars.");
  say("owner: and the fees?");
  tool("node_status");
  // An owner line between two tool uses does not end the list being gathered. Both uses of
  // node_status go to the next reply, and the repeated name is kept twice.
  say("owner: hurry");
  tool("node_status");
  say("self: Low, one sat per byte.");
  tool("web_search");  // after the last reply: gone
  const auto note = [](std::string names, std::string content) {
    return fill(golden::kHarnessNoteTemplate,
                {{"{names}", std::move(names)}, {"{content}", std::move(content)}});
  };
  const std::vector<llm::ChatTurn> expected = {
      {"user", "what is the price?"},
      {"assistant", note("recall, web_search", "It is 42 dollars.")},
      {"user", "and the fees?"},
      {"user", "hurry"},
      {"assistant", note("node_status, node_status", "Low, one sat per byte.")},
  };
  const auto context = world::mind_turn_context(*world_);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->history, expected);
  // These are positions in the memory log and not in the history: "hurry" is turn 3 of the history
  // but entry 6 of the log.
  EXPECT_EQ(context->owner_lines, (std::vector<std::uint64_t>{0, 4, 6}));
  // The origin and reflection histories share the treatment of tools, so the same notes are
  // expected from them.
  EXPECT_EQ(world::origin_history(*world_), expected);
  EXPECT_EQ(world::reflection_history(*world_), expected);
}

TEST_F(PromptTest, HistoriesReadOnlyTheNewestEntriesOfTheirWindow) {
  for (int i = 0; i < 70; ++i) say("owner: line " + std::to_string(i));
  const auto turn = world::mind_turn_context(*world_);
  const auto newborn = world::newborn_context(*world_);
  const auto origin = world::origin_history(*world_);
  const auto reflection = world::reflection_history(*world_);
  ASSERT_TRUE(turn && newborn && origin && reflection);
  for (const auto* forty : {&turn->history, &newborn->history, &*origin}) {
    ASSERT_EQ(forty->size(), 40u);
    EXPECT_EQ(forty->front().content, "line 30");
  }
  ASSERT_EQ(reflection->size(), 60u);
  EXPECT_EQ(reflection->front().content, "line 10");
  EXPECT_EQ(reflection->back().content, "line 69");
  for (const auto* context : {&*turn, &*newborn}) {
    ASSERT_EQ(context->owner_lines.size(), 40u);
    EXPECT_EQ(context->owner_lines.front(), 30u);
    EXPECT_EQ(context->owner_lines.back(), 69u);
  }
  // Lines hidden by a clear are no owner lines of the history.
  world::clear_chat(*world_);
  // The new line is entry 70, not 0: a clear hides the older entries but does not shorten or
  // renumber the log. Most of the 40 newest entries are then hidden ones, and they do not count as
  // owner lines.
  say("owner: after the clear");
  EXPECT_EQ(world::mind_turn_context(*world_)->owner_lines, std::vector<std::uint64_t>{70});
}

// A line still waiting for its reply leads the turn's history however many entries came after
// it; the window itself stays the newest entries, and a clear hides the line like any other.
TEST_F(PromptTest, AWaitingLineOlderThanTheWindowLeadsTheTurnHistory) {
  say("owner: hello");
  say("self: Hi there.");
  // Passing await_reply marks the line as waiting, and the number that comes back is its position
  // in the log. The plain owner line before it has no such mark and is free to fall out of the
  // window.
  const auto waiting = world::memory_append(*world_, Kind::Conversation, "owner: are you still there?",
                                            world::await_reply);
  ASSERT_EQ(waiting, 2u);
  std::string searches;
  // The tools become entries 3 to 47 and the reply entry 48. The 40 newest entries are thus 9 to
  // 48, which leaves the waiting line, entry 2, well outside.
  for (int i = 0; i < 45; ++i) {
    tool("web_search");
    // Entry 9 is the tool of i = 6, the first inside the window. Uses before it are not named in
    // the note, although they led to the same reply.
    if (i >= 6) searches += searches.empty() ? "web_search" : ", web_search";  // the 39 in the window
  }
  say("self: Found it.");
  const llm::ChatTurn found{"assistant", fill(golden::kHarnessNoteTemplate,
                                              {{"{names}", searches}, {"{content}", "Found it."}})};

  // Both builders that answer the owner fetch the waiting line from beyond the window and put it
  // first. The greeting and its reply, entries 0 and 1, stay out, so the waiting line is the one
  // exception.
  for (const auto& context : {world::mind_turn_context(*world_), world::newborn_context(*world_)}) {
    ASSERT_TRUE(context);
    EXPECT_EQ(context->history, (std::vector<llm::ChatTurn>{{"user", "are you still there?"}, found}));
    EXPECT_EQ(context->owner_lines, std::vector<std::uint64_t>{2});
  }
  // Histories that answer nobody keep to their window.
  EXPECT_EQ(world::origin_history(*world_), std::vector<llm::ChatTurn>{found});

  world::clear_chat(*world_);
  // Entry 49, right after the reply at 48. The earlier line was never marked as answered here, yet
  // the clear alone is enough to keep it from leading the history.
  say("owner: after the clear");
  const auto cleared = world::mind_turn_context(*world_);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->history, (std::vector<llm::ChatTurn>{{"user", "after the clear"}}));
  EXPECT_EQ(cleared->owner_lines, std::vector<std::uint64_t>{49});
}

TEST(OwnerLinesLast, TheVesksWordsAfterTheFirstUnansweredLineMoveAheadOfIt) {
  using Turns = std::vector<llm::ChatTurn>;
  // The turns are named after their own text, so a failed comparison can be read off directly.
  const llm::ChatTurn asked{"user", "asked"}, answered{"assistant", "answered"};
  const llm::ChatTurn first{"user", "first"}, second{"user", "second"};
  const llm::ChatTurn announced{"assistant", "announced"}, remarked{"assistant", "remarked"};
  struct Case {
    const char* what;
    Turns history;
    // How many of the newest user turns still lack an answer. Counting back from the end finds the
    // first of them, and only assistant turns after that point move.
    std::size_t unanswered;
    Turns expected;
  };
  // Both groups keep their inner order when they are parted. In the third row the count of 2
  // reaches back to "first", so "announced" and "remarked" go ahead of "first" and "second". In
  // the fourth the count of 1 reaches just "second", so "announced" stays where it is. A count
  // larger than the number of user turns acts as if all of them were unanswered.
  const Case cases[] = {
      {"already ends with the owner", {asked, answered, first}, 1, {asked, answered, first}},
      {"an announcement after the line", {asked, answered, first, announced}, 1,
       {asked, answered, announced, first}},
      {"words between and after two lines", {asked, answered, first, announced, second, remarked}, 2,
       {asked, answered, announced, remarked, first, second}},
      {"only the newest line unanswered", {asked, first, announced, second, remarked}, 1,
       {asked, first, announced, remarked, second}},
      {"nothing unanswered", {asked, announced}, 0, {asked, announced}},
      {"more unanswered than the history holds", {announced, first, remarked}, 3, {announced, remarked, first}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(world::owner_lines_last(c.history, c.unanswered), c.expected);
  }
}

TEST(HarnessNotes, OnlyLeadingNotesAreStripped) {
  struct Case {
    const char* what;
    std::string reply;
    std::string stripped;
  };
  // A note is either anything between ⟦ and ⟧ or square brackets that open with "harness note";
  // plain "[harness]" is ordinary text. Notes are taken off one after another together with the
  // spaces between them, including the no-break and em space. If nothing would be left, the reply
  // comes back untouched with its outer spaces, so stripping never turns a reply into an empty
  // one.
  const Case cases[] = {
      {"closed note, then a greeting", "  ⟦harness note: used tools⟧\nHello there.",
       "Hello there."},
      {"two bracketed notes", "[harness note one] [harness note two]\tword", "word"},
      {"mixed notes and Unicode spaces", "\u00a0⟦a⟧\u2003[harness note b]\n ok", "ok"},
      {"an unclosed note stops the stripping", "  ⟦harness note: never closed\nHi",
       "⟦harness note: never closed\nHi"},
      {"an unclosed bracket after a note", "⟦a⟧ [harness note open", "[harness note open"},
      {"only a note", "⟦harness note: x⟧", "⟦harness note: x⟧"},
      {"only notes and spaces", " [harness note x] ⟦y⟧ ", " [harness note x] ⟦y⟧ "},
      {"a note in the middle stays", "Hi ⟦note⟧ there", "Hi ⟦note⟧ there"},
      {"not a harness note", "[harness] is a word", "[harness] is a word"},
      {"nothing to strip", "Plain reply.", "Plain reply."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(world::strip_harness_notes(c.reply), c.stripped);
  }
}

// ---- the other contexts ----

TEST_F(PromptTest, NewbornTextNamesTheModelOnlyWithAMind) {
  say("owner: hello little one");
  // The mind sentence brings its own leading space, so a newborn without a mind gets an empty
  // string and no gap in the text.
  const auto expected = [](std::string mind) {
    return fill(golden::kNewbornTemplate, {{"{id}", std::string(kVeskId)},
                                           {"{mind}", std::move(mind)},
                                           {"{time}", std::string(kThursdayText)}});
  };
  const auto mindless = world::newborn_context(*world_);
  ASSERT_TRUE(mindless);
  EXPECT_EQ(mindless->system, expected(""));
  EXPECT_EQ(mindless->history, (std::vector<llm::ChatTurn>{{"user", "hello little one"}}));
  // The first id drawn from a fresh world is m1, so the counter is raised before it is used. The
  // second context below draws m2 even though the conversation has not changed.
  EXPECT_EQ(mindless->message_id, "m1");

  edit([](WorldState& s) {
    s.settings.mind = llm::MindConfig{"anthropic", "", "key", "claude \"x\" — 1"};
  });
  const auto minded = world::newborn_context(*world_);
  ASSERT_TRUE(minded);
  // The quotes inside the model name stand unescaped within the quotes around it.
  EXPECT_EQ(minded->system, expected(" You are thinking with \"claude \"x\" — 1\"."));
  EXPECT_EQ(minded->message_id, "m2");
}

TEST_F(PromptTest, LifeEventAndBlockFoundPromptsWrapTheIdentityBlock) {
  const auto life = world::life_event_context(*world_);
  ASSERT_TRUE(life);
  EXPECT_EQ(life->system, identity() + std::string(golden::kLifeEvent));
  EXPECT_EQ(life->message_id, "m1");

  ASSERT_TRUE(world::add_block_remark(*world_, "#900000", "a quiet one"));
  // Life events carry no remarks; block announcements do.
  EXPECT_EQ(world::life_event_context(*world_)->system,
            identity() + std::string(golden::kLifeEvent));
  const std::string remarks =
      std::string(golden::kRemarksHeading) + "[#900000] you said: \"a quiet one\"";
  const auto here = world::block_found_prompt(*world_, true);
  const auto stranger = world::block_found_prompt(*world_, false);
  ASSERT_TRUE(here && stranger);
  // The order is part of the contract: identity, then remarks, then the announcement, and last the
  // sentence that tells a block mined here from a stranger's.
  const std::string head = identity() + remarks + std::string(golden::kBlockFound);
  EXPECT_EQ(here->system, head + std::string(golden::kMinedHere));
  EXPECT_EQ(stranger->system, head + std::string(golden::kStranger));
  // The number is 3 because the life event built a few lines above drew m2, although the test
  // reads only its system text.
  EXPECT_EQ(here->message_id, "m3");
  EXPECT_EQ(stranger->message_id, "m4");
}

TEST_F(PromptTest, GenesisPromptCallsAnUnnamedVeskThisVesk) {
  EXPECT_EQ(world::genesis_prompt(*world_), (world::GenesisPrompt{identity(), "this Vesk"}));
  edit([](WorldState& s) { s.vesk.name = "Ember"; });
  EXPECT_EQ(world::genesis_prompt(*world_), (world::GenesisPrompt{identity(), "Ember"}));
}

// ---- message ids ----

TEST_F(PromptTest, ContextsBuiltOnTwoThreadsAtOnceNeverShareAMessageId) {
  constexpr int kEach = 200;
  // Each thread fills its own vector and the test reads them after both joins, so the world is the
  // one thing the threads share.
  std::vector<std::string> first, second;
  std::thread a([&] {
    for (int i = 0; i < kEach; ++i) first.push_back(world::mind_turn_context(*world_)->message_id);
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i) {
      // Alternates two other builders against the mind turns of the first thread, so three kinds
      // of context draw from one counter at the same time.
      second.push_back(i % 2 == 0 ? world::block_found_prompt(*world_, false)->message_id
                                  : world::life_event_context(*world_)->message_id);
    }
  });
  a.join();
  b.join();
  std::set<std::string> ids(first.begin(), first.end());
  ids.insert(second.begin(), second.end());
  // A set drops duplicates, so 400 distinct ids out of 400 contexts means no two were the same.
  EXPECT_EQ(ids.size(), 2u * kEach);
  // The counter standing at exactly 400 shows in addition that no number was skipped or drawn for
  // nothing.
  EXPECT_EQ(world_->state().lock()->conversation.message_seq, 2u * kEach);
  // The readers draw no id.
  ASSERT_TRUE(world::genesis_prompt(*world_) && world::farewell_context(*world_) &&
              world::onchain_state_line(*world_) && world::origin_history(*world_));
  // After 400 draws the next id is m401, which holds only if the four calls above left the counter
  // alone.
  EXPECT_EQ(world::mind_turn_context(*world_)->message_id, "m401");
}

TEST_F(PromptTest, APoisonedLockGivesNothingFromEveryBuilder) {
  // From here on a builder cannot get at the state. It has to answer with an empty result and not
  // throw or read on, and the write of a remark has to report failure in the same way.
  poison();
  EXPECT_FALSE(world::mind_turn_context(*world_));
  EXPECT_FALSE(world::newborn_context(*world_));
  EXPECT_FALSE(world::life_event_context(*world_));
  EXPECT_FALSE(world::block_found_prompt(*world_, true));
  EXPECT_FALSE(world::genesis_prompt(*world_));
  EXPECT_FALSE(world::farewell_context(*world_));
  EXPECT_FALSE(world::origin_history(*world_));
  EXPECT_FALSE(world::reflection_history(*world_));
  EXPECT_FALSE(world::onchain_state_line(*world_));
  EXPECT_FALSE(world::add_block_remark(*world_, "#1", "lost"));
}

// ---- farewell ----

TEST_F(PromptTest, FarewellGivesOneLinePerEntryOfEveryKind) {
  // The speaker tag is cut from conversation lines, with or without a model in it, and the kind in
  // brackets takes its place. Other kinds keep their text whole, as "tool recall" shows.
  say("owner: goodbye, friend");
  say("self[ollama|llama3]: I will remember.");
  say("self: It was good.");
  tool("recall");
  append(Kind::Quest, "quest genesis");
  append(Kind::Knowledge, "the chain is long");
  append(Kind::Reflection, "I grew.");
  append_foreign(Kind::Conversation);
  // The two bytes are not valid UTF-8, so the line shows a placeholder and not broken text. The
  // space after \xfe is needed: without it the b of "binary" would be read as another hex digit of
  // the escape.
  append(Kind::Host, "\xff\xfe binary");
  // Well under the limit on length, so it must come through uncut.
  say("owner: " + std::string(100, 'x'));
  const std::string expected =
      "· [conversation] goodbye, friend\n"
      "· [conversation] I will remember.\n"
      "· [conversation] It was good.\n"
      "· [system] tool recall\n"
      "· [quest] quest genesis\n"
      "· [knowledge] the chain is long\n"
      "· [reflection] I grew.\n"
      "· [conversation] <sealed>\n"
      "· [host] <binary>\n"
      "· [conversation] " +
      std::string(100, 'x') + "\n";
  const auto farewell = world::farewell_context(*world_);
  ASSERT_TRUE(farewell);
  EXPECT_EQ(farewell->memory_lines, expected);
  EXPECT_EQ(farewell->identity, identity());
  EXPECT_EQ(farewell->display_name, "this Vesk");
}

TEST_F(PromptTest, FarewellCutsWordsByCharactersAndReadsTheLastEightyEntries) {
  // Two bytes per character in UTF-8, so 300 of them are 600 bytes, and a cut by bytes would give
  // another result than a cut by characters.
  std::string e_acute;
  for (int i = 0; i < 300; ++i) e_acute += "é";
  say("owner: " + e_acute);
  for (int i = 0; i < 90; ++i) say("owner: line " + std::to_string(i));
  const auto farewell = world::farewell_context(*world_);
  ASSERT_TRUE(farewell);
  EXPECT_EQ(farewell->memory_lines.find("é"), std::string::npos);
  EXPECT_TRUE(farewell->memory_lines.starts_with("· [conversation] line 10\n"));
  EXPECT_TRUE(farewell->memory_lines.ends_with("· [conversation] line 89\n"));
  EXPECT_EQ(std::count(farewell->memory_lines.begin(), farewell->memory_lines.end(), '\n'), 80);

  // A new world brings the long line back into the window. SetUp is not repeated, since the memory
  // lines need neither the clock nor the id.
  world_ = make_world({}, events_);
  say("owner: " + e_acute);
  std::string cut;
  // Cut after 200 characters, which are 400 bytes here, with no mark to show that something is
  // missing.
  for (int i = 0; i < 200; ++i) cut += "é";
  EXPECT_EQ(world::farewell_context(*world_)->memory_lines, "· [conversation] " + cut + "\n");
}

// ---- on-chain state line ----

TEST_F(PromptTest, OnChainStateLineOfAFreshVeskAndOfOneWithQuestsAndBadges) {
  // All the values are strings passed by position, so a swap of two of them would still compile;
  // their order is the order of the placeholders below. The address is not a parameter because
  // SetUp gives the same one to the world.
  const auto line = [](std::string level, std::string xp, std::string quests,
                       std::string unclaimed_level, std::string held, std::string unclaimed,
                       std::string operating, std::string reserve, std::string anchor) {
    return fill(golden::kStateLineTemplate, {{"{level}", std::move(level)},
                                             {"{XP}", std::move(xp)},
                                             {"{quests}", std::move(quests)},
                                             {"{unclaimed level}", std::move(unclaimed_level)},
                                             {"{held}", std::move(held)},
                                             {"{unclaimed}", std::move(unclaimed)},
                                             {"{operating}", std::move(operating)},
                                             {"{reserve}", std::move(reserve)},
                                             {"{address}", std::string(kAddress)},
                                             {"{anchor}", std::move(anchor)}});
  };
  EXPECT_EQ(world::onchain_state_line(*world_),
            (world::OnchainStateLine{
                1, line("1", "0", "0", "none", "none yet", "none", "0", "0", "none yet")}));

  // Four entries of kind Quest must be counted as 4, while the conversation line after them must
  // not, though it contains the word "quests".
  for (int i = 0; i < 4; ++i) append(Kind::Quest, "quest " + std::to_string(i));
  say("owner: quests are counted by kind only");
  set_covenant(commitment_with({}, 1), std::string(64, 'e'));
  edit([](WorldState& s) {
    s.vesk.anchored = true;
    // The badge is stored under its short id and printed by its title, "First Breath". Once held
    // it is not listed as unclaimed, where "Chronicler" remains.
    s.onchain.earned_badges = {{"brth", std::string(64, 'f')}};
    s.wallet.operating_sats = 5'000;
    s.wallet.reserve_sats = 1'000;
  });
  // The stored level is still 1 and is the one reported; level 2 appears only as earned but not
  // yet claimed.
  EXPECT_EQ(world::onchain_state_line(*world_),
            (world::OnchainStateLine{1, line("1", "300", "4", "2", "First Breath", "Chronicler",
                                             "5000", "1000", std::string(64, 'e'))}));

  // Once the level is claimed nothing is left unclaimed but the badges.
  edit([](WorldState& s) { s.vesk.level = 2; });
  EXPECT_EQ(world::onchain_state_line(*world_)->level, 2);
  // The separator after "none" is part of the search, so the match covers the whole value of that
  // field.
  EXPECT_NE(world::onchain_state_line(*world_)->line.find("level earned-but-unclaimed: none ·"),
            std::string::npos);
}

}  // namespace
}  // namespace dozez
