// Names as the owner gives them: tidied, limited to 24 characters and 2 words, capitalised by the
// full upper-case mapping, and found after a naming phrase.
#include "world/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dozez::world {
namespace {

// Checks the name rules through tables of input and expected result, where an empty optional means
// the text is refused as a name. The cleaning and naming-phrase tests share this row type and loop
// over their rows, while the capitalising test states its cases directly. Each test stands alone
// and keeps no state, so rows can be added or reordered freely.
struct NameCase {
  const char* what;
  std::string in;
  std::optional<std::string> out;
};

// Builds the length-limit inputs. The count is of pieces, not bytes: 24 times "é" is 48 bytes in
// UTF-8 but 24 characters. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(CleanName, TidiesOrRefuses) {
  // The two inner white space rows show that the length is taken before runs are folded: 11 + 1 +
  // 12 = 24 passes, while 11 + 2 + 12 = 25 is refused though folding would bring it back to 24.
  const std::vector<NameCase> cases = {
      {"quotes, marks and spaces stripped, inner run folded", "  'mister   ed'!!  ", "Mister Ed"},
      {"non-ASCII letters kept", "Ångström", "Ångström"},
      {"first character a digit", "3po", std::nullopt},
      {"digits after the first letter", "R2 D2", "R2 D2"},
      {"three words", "Jean Luc Picard", std::nullopt},
      {"24 letters", repeat("a", 24), "A" + repeat("a", 23)},
      {"25 letters", repeat("a", 25), std::nullopt},
      {"24 accented letters count as characters, not bytes", repeat("é", 24), "É" + repeat("é", 23)},
      {"25 accented letters", repeat("é", 25), std::nullopt},
      {"inner white space counts: 24", "abcdefghijk lmnopqrstuvw", "Abcdefghijk Lmnopqrstuvw"},
      {"inner white space counts: 25", "abcdefghijk  lmnopqrstuvw", std::nullopt},
      {"only punctuation", "...", std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \t\u3000", std::nullopt},
      {"full upper-case mapping", "ßen", "SSen"},
      {"accented first letter", "éclair", "Éclair"},
      {"decomposed accent stays with its letter", "e\u0301clair", "E\u0301clair"},
      {"letter number", "Ⅻ", "Ⅻ"},
      {"small letter number raised", "ⅻ", "Ⅻ"},
      {"inner capitals kept", "McGregor", "McGregor"},
      {"lower case after the first letter kept", "mcgregor", "Mcgregor"},
      {"each word capitalised", "star child", "Star Child"},
      {"Unicode white space trimmed and split", "\u00a0sam\u3000lee\u2029", "Sam Lee"},
      {"apostrophe inside kept", "o'brien", "O'brien"},
      {"full stop inside kept", "St. John", "St. John"},
      {"comma inside: a sentence, not a name", "sam, welcome", std::nullopt},
      {"question mark inside", "who? me", std::nullopt},
      {"symbol first", "_sam", std::nullopt},
      {"emoji first", "😀 joy", std::nullopt},
      {"Greek", "νίκη", "Νίκη"},
      {"invalid UTF-8", "sam\xff", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the label tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.what;
}

TEST(CapitalizeFirst, MapsOnlyTheFirstCharacter) {
  EXPECT_EQ(capitalize_first(""), "");
  EXPECT_EQ(capitalize_first("ßen"), "SSen");
  EXPECT_EQ(capitalize_first("mcGregor"), "McGregor");
  // A leading digit has no upper case and passes through unchanged; refusing such a name is left
  // to clean_name, as its "3po" row shows.
  EXPECT_EQ(capitalize_first("2pac"), "2pac");
  EXPECT_EQ(capitalize_first("ǆemal"), "Ǆemal");  // upper case, not title case
  const std::vector<std::string> words = {"star", "ßen", "R2"};
  // The parentheses around the expected vector keep the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ(capitalized_words(words), (std::vector<std::string>{"Star", "SSen", "R2"}));
}

TEST(ParseNaming, TakesTheNameAfterAPhrase) {
  // Expected names have lost inner capitals, unlike in clean_name: "McGregor" comes back as
  // "Mcgregor". A phrase followed by too much text does not end the search, so "big red dog" is
  // passed over and "Rex" is found.
  const std::vector<NameCase> cases = {
      {"phrase then a name and a full stop", "Your name is Nova.", "Nova"},
      {"two words after the phrase", "I'll call you star child", "Star Child"},
      {"the longer phrase, not 'lock in'", "Lock it in as Ember", "Ember"},
      {"nothing after the phrase", "lock in", std::nullopt},
      {"more than a name after the phrase", "I name you Sam, welcome!", std::nullopt},
      {"search goes on to a later phrase", "I name you Sam, welcome! Your name is Sam.", "Sam"},
      {"later phrase of the table", "I name you big red dog, lets call you Rex", "Rex"},
      {"name taken from the lower-cased line", "I name you McGregor", "Mcgregor"},
      {"phrase inside a longer line", "ok then. i'm naming you   Juno  ", "Juno"},
      {"no phrase", "hello there", std::nullopt},
      {"upper-case phrase", "YOUR NAME SHALL BE ORION!", "Orion"},
      {"letter number", "I will name you Ⅻ", "Ⅻ"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_naming(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace dozez::world
