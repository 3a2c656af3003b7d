// The conversation read back out of a World's memory: texts taken apart, chat turns, the chat
// history with its clear marker, and the recall tool's search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/vesk_state.hpp"
#include "world/conversation.hpp"
#include "world/memory_log.hpp"
#include "world/memory_world.hpp"

namespace dozez::world {
namespace {

using ::testing::ElementsAre;
using S = std::optional<std::string>;

// Works on a real memory log in a temporary home. Tests refer to entries by their index in order
// of appending, so inserting one in the middle shifts the expected indexes and times after it.
class Conversation : public testing::MemoryWorldTest {
 protected:
  // The time the clock stamps on the i-th entry appended (from 0).
  static std::uint64_t ts(std::size_t i) {
    // The clock moves on by one for each entry and starts one past the base: entry 0 is stamped
    // base + 1, entry 3 base + 4.
    return static_cast<std::uint64_t>(testing::kFirstEntryMs) + i + 1;
  }
  // The temporary guard lives until the full expression ends, so the state stays locked while the
  // turns are collected. `n` limits the entries looked at, not the turns returned.
  std::vector<MemoryTurn> turns(std::size_t n) { return chat_turns(*world_->state().lock(), n); }
};

TEST(TranscriptLine, TakesATextApartByItsPrefix) {
  struct Case {
    std::string text;
    TranscriptLine line;
  };
  // The space after the colon is part of the prefix, so "owner:x" has no speaker and keeps its
  // whole text. The label ends at the first "]" and splits at the first "|", which makes "a|b|c"
  // provider "a" and model "b|c". An empty label gives an empty model, whereas "self: " gives
  // none. Without a closing bracket the speaker is kept and the rest becomes text.
  const std::vector<Case> cases = {
      {"owner: ", {"owner", {}, {}, ""}},
      {"owner: hello", {"owner", {}, {}, "hello"}},
      {"owner:x", {{}, {}, {}, "owner:x"}},
      {"self[anthropic|claude]: Hi.", {"vesk", "anthropic", "claude", "Hi."}},
      {"self[llama3]: Hi.", {"vesk", {}, "llama3", "Hi."}},
      {"self[a|b|c]: x", {"vesk", "a", "b|c", "x"}},
      {"self[]: x", {"vesk", {}, "", "x"}},
      {"self[m]: a]: b", {"vesk", {}, "m", "a]: b"}},
      {"self[no close", {"vesk", {}, {}, "no close"}},
      {"self[", {"vesk", {}, {}, ""}},
      {"self: said", {"vesk", {}, {}, "said"}},
      {"selfie", {{}, {}, {}, "selfie"}},
      {"self", {{}, {}, {}, "self"}},
      {"", {{}, {}, {}, ""}},
      {"tool recall", {{}, {}, {}, "tool recall"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transcript_line(c.text), c.line) << c.text;
  }
}

// Tool entries are held back until the next reply and then attached to it: entry 2 goes to reply
// 5, and entry 6 to reply 8. The narration between them does not use up the label, and entry 9 has
// no reply after it, so it is not shown.
TEST_F(Conversation, ChatHistoryStartsAfterTheClearAndGivesToolLabelsToTheNextReply) {
  say("owner: from before");                                // 0
  append(Kind::System, "tool web_search before the clear");  // 1
  clear_chat(*world_);
  // The marker is the number of entries at the time of clearing, which is also the index of the
  // first one still shown. Reading it back from disk proves that it was saved.
  EXPECT_EQ(store::load_state(home_.path()).chat_cleared_before, 2u);

  append(Kind::System, "tool web_search {\"query\":\"news\"}");  // 2
  say("owner: what's new?");                                   // 3
  append(Kind::System, "self: The chain stirs.");              // 4, narration
  append(Kind::Conversation, "self[ollama|llama3]: Lots.");    // 5
  append(Kind::System, "tool recall");                         // 6
  append(Kind::System, "checkpoint anchored");                 // 7, an act record
  append(Kind::Conversation, "self: A line I said.");          // 8
  append(Kind::System, "tool bch_price");                      // 9, after the last reply
  append(Kind::Knowledge, "owner: not a conversation entry");  // 10
  append(Kind::Conversation, "self[unclosed");                 // 11
  append(Kind::Conversation, "just text");                     // 12

  // Entry 11 does get a speaker from `transcript_line`, yet an unclosed label is not accepted as a
  // reply here.
  EXPECT_THAT(chat_history(*world_),
              ElementsAre(ChatLine{"user", {}, "what's new?", ts(3), {}},
                          ChatLine{"vesk", "llama3", "Lots.", ts(5), {"searching the web"}},
                          ChatLine{"vesk", {}, "A line I said.", ts(8), {"searching my memory"}}));

  // The narration is in the block list, never in the chat or the search.
  const auto rows = memory_blocks(*world_);
  // The block list still starts at entry 0 despite the clear, so index 4 is the narration.
  EXPECT_EQ((*rows)[4].preview, "The chain stirs.");
  EXPECT_EQ((*rows)[4].speaker, "vesk");
  EXPECT_EQ(recall(*world_, "stirs"), "I searched my memory and found nothing about \"stirs\".");
  // Nor is anything from before the clear in the search.
  EXPECT_EQ(recall(*world_, "before"), "I searched my memory and found nothing about \"before\".");
}

TEST_F(Conversation, ChatTurnsLookAtTheNewestEntriesOnlyAndNeverBeforeTheMarker) {
  for (int i = 0; i < 5; ++i) say("owner: line " + std::to_string(i));
  // The name is found between Unicode spaces, here an em space and a no-break space, and the
  // argument after it is dropped.
  append(Kind::System, "tool \u2003 read_url\u00A0https://example.com");
  append(Kind::System, "tool ");

  // The newest four entries are 3 to 6, but the last has no tool name and gives no turn, so three
  // remain.
  EXPECT_THAT(turns(4), ElementsAre(MemoryTurn{"user", "line 3", {}, ts(3)},
                                    MemoryTurn{"user", "line 4", {}, ts(4)},
                                    MemoryTurn{"tool", "read_url", {}, ts(5)}));
  EXPECT_EQ(turns(100).size(), 6u);

  // The marker is inclusive: with 4, entry 4 is the first one visible.
  world_->state().lock()->memory.chat_cleared_before = 4;
  EXPECT_THAT(turns(100), ElementsAre(MemoryTurn{"user", "line 4", {}, ts(4)},
                                      MemoryTurn{"tool", "read_url", {}, ts(5)}));
  // A marker past the end (a log that came back shorter) shows nothing.
  world_->state().lock()->memory.chat_cleared_before = 50;
  EXPECT_TRUE(turns(100).empty());
}

TEST_F(Conversation, RecallFindsTheNewestMatchesWhateverTheirCase) {
  EXPECT_EQ(recall(*world_, "  \t "), "I need something to search my memory for.");
  EXPECT_EQ(recall(*world_, ""), "I need something to search my memory for.");

  say("owner: I loved the école in Lyon");
  append(Kind::System, "tool recall ÉCOLE");
  // Case is ignored for accented letters too. The answer quotes the query as typed and the memory
  // as stored.
  EXPECT_EQ(recall(*world_, "ÉCOLE"), "From my memory, on \"ÉCOLE\":\n\n[my owner] I loved the école in Lyon");
  EXPECT_EQ(recall(*world_, "LOVED THE"), "From my memory, on \"LOVED THE\":\n\n[my owner] I loved the école in Lyon");
  EXPECT_EQ(recall(*world_, "zebra"), "I searched my memory and found nothing about \"zebra\".");
  // The untrimmed query is searched for and quoted.
  EXPECT_EQ(recall(*world_, " lyon "), "I searched my memory and found nothing about \" lyon \".");
  // Tool turns are not searched.
  EXPECT_EQ(recall(*world_, "recall"), "I searched my memory and found nothing about \"recall\".");
}

TEST_F(Conversation, RecallShowsTheSixNewestMatchesNewestFirst) {
  // A "dog" entry follows each match, so the limit of six must count matches and not entries
  // looked at. The oldest, "cat 1", falls out.
  for (int i = 1; i <= 7; ++i) {
    if (i % 2 == 1) {
      say("owner: cat " + std::to_string(i));
    } else {
      append(Kind::Conversation, "self[ollama|m]: Cat " + std::to_string(i));
    }
    say("owner: dog");
  }
  EXPECT_EQ(recall(*world_, "cat"),
            "From my memory, on \"cat\":\n\n"
            "[my owner] cat 7\n\n[me] Cat 6\n\n[my owner] cat 5\n\n[me] Cat 4\n\n"
            "[my owner] cat 3\n\n[me] Cat 2");
}

TEST_F(Conversation, RecallCutsEachLineToItsFirst220Characters) {
  std::string long_line;
  // One character over the limit. Each takes two bytes, so a cut at 220 bytes would leave 110 of
  // them, and the result carries no mark of the cut.
  for (int i = 0; i < 221; ++i) long_line += "é";
  say("owner: " + long_line);
  std::string cut;
  for (int i = 0; i < 220; ++i) cut += "é";
  EXPECT_EQ(recall(*world_, "É"), "From my memory, on \"É\":\n\n[my owner] " + cut);
}

}  // namespace
}  // namespace dozez::world
