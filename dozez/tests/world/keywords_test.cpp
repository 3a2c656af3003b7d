// The owner turn's keyword matching: substrings for greetings and intents, whole words and
// negations for consent and origin confirmation.
#include "world/keywords.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dozez::world {
namespace {

using Words = std::vector<std::string>;

struct BoolCase {
  std::string line;
  bool expected;
};

TEST(Keywords, Greetings) {
  const std::vector<BoolCase> cases = {
      {"Hello!", true},
      {"hey there, friend", true},
      {"Hi, I'm Sam", true},
      {"  HELLO?? ", true},
      {"...hi...", true},
      {"\u3000hello\u3000", true},
      {"what's your name?", true},
      {"I don't know", true},
      {"yo!", true},
      {"helpful", false},
      {"you", false},
      {"hi-five", false},
      {"Sam", false},
      {"oh hello", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_greeting(c.line), c.expected) << c.line;
}

TEST(Keywords, GreetingTrimAndGreets) {
  EXPECT_EQ(trim_greeting("?! .hi there. !"), "hi there");
  EXPECT_EQ(trim_greeting("\thi\t"), "\thi\t");  // only the four characters
  EXPECT_EQ(trim_greeting("?!. "), "");
  // The entry must open the line and be followed by its end, a space or a comma, so "hit" is not
  // "hi".
  EXPECT_TRUE(greets("hi", "hi"));
  EXPECT_TRUE(greets("hi there", "hi"));
  EXPECT_TRUE(greets("hi,there", "hi"));
  EXPECT_FALSE(greets("hi  ", "hi there"));
  EXPECT_FALSE(greets("hit", "hi"));
}

TEST(Keywords, IntentOrder) {
  // Matching ignores case and looks inside words, so a line may hold words of several intents and
  // the order of the tests decides. "blockchain" contains "chain", which alone gives Vitals, yet
  // "remember" is found first.
  const std::vector<std::pair<std::string, Intent>> cases = {
      {"what's my balance?", Intent::Wallet},
      {"is the balance in a block yet", Intent::Wallet},  // wallet words are tested first
      {"FUNDING", Intent::Wallet},
      {"how's the chain", Intent::Vitals},
      {"any Peers?", Intent::Vitals},
      {"do you remember the blockchain", Intent::Memory},  // memory words before sync words
      {"show me your memory", Intent::Memory},
      {"nice weather today", Intent::None},
  };
  for (const auto& [line, intent] : cases) EXPECT_EQ(intent_of(line), intent) << line;
}

TEST(Keywords, WordsOfALine) {
  // Typographic apostrophes become the plain one, so "Don’t" and "don't" are the same word to the
  // entries matched later. A hyphen separates words.
  EXPECT_EQ(words_of("Don’t stop-me, now!"), (Words{"don't", "stop", "me", "now"}));
  EXPECT_EQ(words_of("thatʼs IT"), (Words{"that's", "it"}));
  EXPECT_EQ(words_of("café au lait"), (Words{"café", "au", "lait"}));
  // A combining accent stays inside its word instead of splitting it.
  EXPECT_EQ(words_of("R2-D2 e\u0301t\u00e9"), (Words{"r2", "d2", "e\u0301t\u00e9"}));
  // Plain quotes are kept as apostrophes, so this is a different word from "yes".
  EXPECT_EQ(words_of("'yes'"), (Words{"'yes'"}));
  EXPECT_EQ(words_of("  — … "), Words{});
}

TEST(Keywords, HoldsEntry) {
  const Words im_not_sure = {"i'm", "not", "sure"};
  // Spaces and punctuation around an entry do not count: " not " and "no," match as "not" and
  // "no".
  EXPECT_TRUE(holds_entry(im_not_sure, " not "));
  EXPECT_TRUE(holds_entry(Words{"no"}, "no,"));
  // This entry also matches as the end of a word, which covers isn't, don't and the like in one
  // go; the apostrophe is required.
  EXPECT_TRUE(holds_entry(Words{"isn't", "it"}, "n't"));
  EXPECT_TRUE(holds_entry(Words{"n't"}, "n't"));
  EXPECT_FALSE(holds_entry(Words{"nt"}, "n't"));
  // An entry of several words needs them all, side by side and in order.
  EXPECT_TRUE(holds_entry(Words{"please", "hold", "on"}, "hold on"));
  EXPECT_FALSE(holds_entry(Words{"on", "hold"}, "hold on"));
  EXPECT_FALSE(holds_entry(Words{"hold", "it", "on"}, "hold on"));
  EXPECT_FALSE(holds_entry(Words{"lock", "it"}, "lock it in"));
  EXPECT_FALSE(holds_entry(Words{"yesterday"}, "yes"));
  // An entry with no word in it must match nothing; otherwise it would match every line.
  EXPECT_FALSE(holds_entry(Words{"any"}, " , "));
}

TEST(Keywords, Negations) {
  // The last rows contain "no", "not" or "wait" only as part of a longer word, and so do not
  // negate.
  const std::vector<std::pair<Words, bool>> cases = {
      {{"no"}, true},    {{"do", "it", "later"}, true}, {{"don't"}, true},   {{"shouldn't"}, true},
      {{"dont"}, true},  {{"hold", "it"}, true},        {{"cannot"}, false}, {{"nothing"}, false},
      {{"know"}, false}, {{"waiting"}, false},
  };
  // The first word labels a failure, so no row may have an empty word list.
  for (const auto& [words, expected] : cases) EXPECT_EQ(holds_negation(words), expected) << words.front();
}

TEST(Keywords, Consent) {
  // Consent takes a consenting word or phrase and no negation anywhere: "do it later" has the
  // phrase but fails on "later". Whole words keep "yesterday" and "anchoring" from passing as
  // "yes" and "anchor".
  const std::vector<BoolCase> cases = {
      {"yes please", true},
      {"Yes.", true},
      {"go ahead", true},
      {"anchor it", true},
      {"please do", true},
      {"YES!", true},
      {"no, don't do it", false},
      {"don't anchor yet", false},
      {"Don’t do it", false},
      {"yes — but wait", false},
      {"do it later", false},
      {"I saw it yesterday", false},
      {"anchoring sounds fun", false},
      {"ok", false},
  };
  for (const auto& c : cases) EXPECT_EQ(consents(c.line), c.expected) << c.line;
}

TEST(Keywords, OriginConfirmation) {
  // Whatever is not a clear yes is Reshape, "ok" included. "eyes" contains "yes" but is another
  // word, and "hmm yes" shows that the word being present is not enough. A yes followed by a wish
  // for change, as in "Yes, but shorter", does not seal either.
  const std::vector<std::pair<std::string, OriginAnswer>> cases = {
      {"yes", OriginAnswer::Seal},
      {"love it", OriginAnswer::Seal},
      {"that's it", OriginAnswer::Seal},
      {"that’s it", OriginAnswer::Seal},
      {"  Perfect!  ", OriginAnswer::Seal},
      {"lock it in", OriginAnswer::Seal},
      {"Sounds good to me", OriginAnswer::Seal},
      {"Yes, but shorter", OriginAnswer::Reshape},
      {"ok", OriginAnswer::Reshape},
      {"not sure", OriginAnswer::Reshape},
      {"I'm not sure", OriginAnswer::Reshape},
      {"blue eyes", OriginAnswer::Reshape},
      {"yessss", OriginAnswer::Reshape},
      {"no", OriginAnswer::Reshape},
      {"yes, change the ending", OriginAnswer::Reshape},
      {"hmm yes", OriginAnswer::Reshape},
      {"yes, isn’t it", OriginAnswer::Reshape},
      {"sure, later", OriginAnswer::Reshape},
  };
  for (const auto& [line, answer] : cases) EXPECT_EQ(confirms_origin(line), answer) << line;
}

}  // namespace
}  // namespace dozez::world
