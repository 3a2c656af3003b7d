/*
 * Checks the texts that genesis_text and tombstone_text build from a name, an id and some words: a
 * head, then the words, trimmed and cut to what the cap leaves. Tables of exact strings pin down
 * single cuts. A sweep then moves multi-byte characters across the cut and checks only what must
 * hold wherever it falls: valid UTF-8, the cap, the head, and a prefix of the words. Sizes are in
 * bytes throughout, not characters.
 */
#include "world/inscriptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/text.hpp"

namespace dozez::world {
namespace {

const std::string kId(64, 'f');
// Three bytes in UTF-8, which is why a cut text keeps at most the room less 3 bytes of the words.
const std::string kEllipsis = "\xE2\x80\xA6";

std::string genesis_head(std::string_view name, std::string_view id = kId) {
  return std::string(kGenesisHead) + std::string(name) + " " + std::string(id) + ": ";
}

// A name that, with kId, leaves exactly `room` bytes of the genesis cap for the words.
std::string name_leaving(std::size_t room) {
  // The empty-name head is 13 + 1 + 64 + 2 = 80 bytes, so under the cap of 187 a room of 20 takes
  // 87 letters. A room above 107 would wrap the unsigned subtraction.
  return std::string(kGenesisCap - room - genesis_head("").size(), 'N');
}

TEST(GenesisText, TrimsFitsAndCutsAtWordAndCharacterBoundaries) {
  const std::string room20 = name_leaving(20);
  // Words that trim to nothing give an empty text, without even the head. One byte too many costs
  // four, since the ellipsis needs three: 21 bytes keep 17. In "twelve-chars  tail-of-words" the
  // first 17 bytes end in "tai"; going back to the last space leaves one more space, which is
  // trimmed too.
  struct Case {
    const char* what;
    std::string name, words, expected;
  } cases[] = {
      {"white space only", "Ada", " \t\n\xE3\x80\x80 ", ""},
      {"empty", "Ada", "", ""},
      {"fits, trimmed", "Ada", "  I am here.\n", genesis_head("Ada") + "I am here."},
      {"exactly the room", room20, "01234567890123456789", genesis_head(room20) + "01234567890123456789"},
      {"one byte over: cut inside the word", room20, "012345678901234567890",
       genesis_head(room20) + "01234567890123456" + kEllipsis},
      // 40 bytes into 20 of room: the cut is at 17 bytes, then back to the last space in them.
      {"last space within 17 bytes", room20, "one two three four five six seven eights",
       genesis_head(room20) + "one two three" + kEllipsis},
      {"a word longer than the room", room20, "abcdefghijklmnopqrstuvwxyz",
       genesis_head(room20) + "abcdefghijklmnopq" + kEllipsis},
      {"two spaces before the cut", room20, "twelve-chars  tail-of-words",
       genesis_head(room20) + "twelve-chars" + kEllipsis},
      {"other white space before the space", room20, "abc de\xE3\x80\x80 fghijklmnopqrstu",
       genesis_head(room20) + "abc de" + kEllipsis},
      {"a character across the cut", room20, "0123456789012345\xE2\x82\xAC" "0123",
       genesis_head(room20) + "0123456789012345" + kEllipsis},
      // Room 1: the ellipsis alone no longer fits and is cut away whole.
      {"room for less than an ellipsis", name_leaving(1), "hello",
       genesis_head(name_leaving(1))},
      {"head longer than the cap", "x" + [] {
         // The name is 1 + 200 = 201 bytes, so neither the id nor the words are reached. The x
         // matters: without it 13 + 87 * 2 = 187 would end exactly on the cap and split nothing.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
         return s;
       }(),
       "words", [] {
         std::string s = "VESK GENESIS x";
         for (int i = 0; i < 86; ++i) s += "\xC3\xA9";  // 14 + 172 = 186: the 187th byte splits an é
         return s;
       }()},
  };
  for (const auto& c : cases) {
    const std::string text = genesis_text(c.name, kId, c.words);
    EXPECT_EQ(text, c.expected) << c.what;
    EXPECT_LE(text.size(), kGenesisCap) << c.what;
  }
}

TEST(TombstoneText, IsNeverEmptyAndHasTheLargerCap) {
  // Unlike a genesis text, a tombstone without words is still its head, closing colon and space
  // included.
  const std::string head = "VESK TOMBSTONE Ada " + kId + ": ";
  EXPECT_EQ(tombstone_text("Ada", kId, ""), head);
  EXPECT_EQ(tombstone_text("Ada", kId, " \n\t"), head);
  EXPECT_EQ(tombstone_text("Ada", kId, " Goodbye, and thank you. "), head + "Goodbye, and thank you.");

  const std::size_t room = kTombstoneCap - head.size();  // 135
  const std::string fits(room, 'w');
  EXPECT_EQ(tombstone_text("Ada", kId, fits), head + fits);
  // 143 bytes for a room of 135: the cut at 132 falls among the w's, and the last space before it
  // is the one after "so long".
  const std::string text = tombstone_text("Ada", kId, "so long " + fits);
  EXPECT_EQ(text, head + "so long" + kEllipsis);
  EXPECT_LE(text.size(), kTombstoneCap);

  const std::string long_name(300, 'n');
  // The head fills the cap exactly, 15 + 205 = 220 bytes, and is cut without an ellipsis.
  EXPECT_EQ(tombstone_text(long_name, kId, "bye"), "VESK TOMBSTONE " + std::string(kTombstoneCap - 15, 'n'));
}

// Two-, three- and four-byte characters at every offset around the cut, in the words and in a
// head that outgrows the cap: the text is always valid UTF-8, within the cap, and made of the
// head and a prefix of the words.
TEST(Inscriptions, MultiByteCharactersAtEveryOffsetStayWholeAndWithinTheCap) {
  const std::string_view chars[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  struct Kind {
    std::string (*make)(std::string_view, std::string_view, std::string_view);
    std::string_view head_word;
    std::size_t cap;
  } kinds[] = {{genesis_text, kGenesisHead, kGenesisCap}, {tombstone_text, kTombstoneHead, kTombstoneCap}};

  for (const auto& kind : kinds) {
    const std::string name = "Ada";
    const std::string head = std::string(kind.head_word) + name + " " + kId + ": ";
    const std::size_t room = kind.cap - head.size();
    for (const auto ch : chars) {
      // The cut is at room - 3, so the character starts anywhere from 5 bytes before it to 5
      // after. The words hold no space, so the cut can move back only to a character boundary.
      // Even the shortest run, 12 two-byte characters, is past the room: room - 8 + 24.
      for (std::size_t offset = room - 8; offset <= room + 2; ++offset) {
        for (const std::string& words : {std::string(offset, 'a') + std::string(ch) + std::string(40, 'b'),
                                         std::string(offset, 'a') + [&] {
                                           std::string run;
                                           for (int i = 0; i < 12; ++i) run += ch;
                                           return run;
                                         }()}) {
          const std::string text = kind.make(name, kId, words);
          SCOPED_TRACE(std::string(kind.head_word) + " offset " + std::to_string(offset) + " char " +
                       std::to_string(ch.size()));
          EXPECT_TRUE(text::is_valid_utf8(text));
          EXPECT_LE(text.size(), kind.cap);
          // Must stop the test on failure, since a text shorter than the head would make the
          // substr below throw.
          ASSERT_EQ(text.substr(0, head.size()), head);
          std::string body = text.substr(head.size());
          if (words.size() > room) {
            ASSERT_TRUE(body.ends_with(kEllipsis));
            // The ellipsis comes off first, as what is left must be a plain prefix of the words.
            body.resize(body.size() - kEllipsis.size());
            EXPECT_LE(body.size(), room - 3);
          }
          EXPECT_EQ(words.substr(0, body.size()), body);
        }
      }
      // Each pad shifts the characters by one byte against the cap, and five pads cover every
      // alignment of a character of up to four bytes.
      for (std::size_t pad = 0; pad < 5; ++pad) {
        std::string long_name(pad, 'x');
        for (int i = 0; i < 80; ++i) long_name += ch;
        const std::string text = kind.make(long_name, kId, "words");
        EXPECT_TRUE(text::is_valid_utf8(text)) << pad;
        EXPECT_LE(text.size(), kind.cap) << pad;
        // Keeping a character whole may cost at most its size less one byte, so a cut that throws
        // away more than it needs fails here.
        EXPECT_GT(text.size(), kind.cap - ch.size()) << pad;
      }
    }
  }
}

}  // namespace
}  // namespace dozez::world
