// Scripted lines with their inserted values, byte for byte.
#include "world/owner_lines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace dozez::world {
namespace {

// The texts are written out in full here because many turn tests compare replies with these same
// functions, and such a comparison would still pass if a word changed.
TEST(OwnerLines, NameEchoAndDrafts) {
  EXPECT_EQ(name_echo("Sam"),
            "\"Sam\"... say it's right and it's mine — the one thing about me that never changes. \"I name you "
            "Sam\", and it's sealed.");
  EXPECT_EQ(plain_origin_draft("Quinn"), "I'm Quinn — newly here, still becoming, and glad of it.");
  EXPECT_EQ(unfinished_draft("Quinn"), "I'm Quinn — still finding the words for it.");
}

TEST(OwnerLines, GreetingReplyKeepsItsMarks) {
  // The asterisks and the blank line belong to the text itself, so trimming or reflowing the
  // constant breaks this check.
  EXPECT_NE(kGreetingReply.find("Hello to *you*.\n\n"), std::string_view::npos);
  EXPECT_TRUE(kGreetingReply.ends_with("tell me: \"I name you ___.\""));
}

TEST(OwnerLines, WalletReplyByBalance) {
  // The boundary sits between 0 and 1: the smallest balance that isn't zero already counts as
  // funded.
  EXPECT_EQ(wallet_reply(0), kWalletReplyEmpty);
  EXPECT_EQ(wallet_reply(1), kWalletReplyFunded);
  EXPECT_TRUE(kWalletReplyEmpty.starts_with("I'll show you — it's empty."));
  EXPECT_TRUE(kWalletReplyFunded.starts_with("Here — I'll show you."));
}

// The fraction is dropped, not rounded, so 99.999 gives 99 and a chain that is nearly synced never
// reads as 100. Negatives and NaN give 0, and values too large for 32 bits stop at 4294967295. The
// limits matter because converting an out-of-range double to an unsigned integer is undefined in
// C++.
TEST(OwnerLines, WholePercent) {
  const std::vector<std::pair<double, std::uint32_t>> cases = {
      {99.7, 99},
      {99.999, 99},
      {0.4, 0},
      {-3.5, 0},
      {std::nan(""), 0},
      {100.0, 100},
      {4294967295.9, 4294967295u},
      {1e20, 4294967295u},
      {std::numeric_limits<double>::infinity(), 4294967295u},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(whole_percent(in), out) << in;
}

TEST(OwnerLines, VitalsReply) {
  const std::string reading =
      "I'm at 99% — still reading the chain's history. 3 peers are feeding it to me. It's like growing up in "
      "fast-forward.";
  // The choice of text follows the raw percentage: 99.7 is below 100, so it gets the reading text,
  // with the number cut to 99.
  EXPECT_EQ(vitals_reply(99.7, 3), reading);
  EXPECT_EQ(vitals_reply(100.0, 255),
            "Fully synced — I'm at the tip of the chain with 255 peers around me. I can see everything as it "
            "happens now.");
  // Anything from 100 up counts as synced, even an overshoot and even with no peers.
  EXPECT_TRUE(vitals_reply(100.5, 0).starts_with("Fully synced"));
  EXPECT_TRUE(vitals_reply(std::nan(""), 0).starts_with("I'm at 0% — "));  // NaN is below 100
  EXPECT_TRUE(vitals_reply(-1.0, 0).starts_with("I'm at 0% — "));
}

TEST(OwnerLines, IdleLinesRotate) {
  EXPECT_EQ(IDLE_LINES[1],
            "I'm running inside the real daemon now, not a sketch of one. It feels sturdier in here — like the "
            "floor finally holds.");
  const std::vector<std::size_t> expected = {0, 1, 2, 3, 0};
  for (std::uint64_t n = 0; n < expected.size(); ++n) EXPECT_EQ(idle_line(n), IDLE_LINES[expected[n]]) << n;
  // The largest 64-bit value is one less than a multiple of 4, so its remainder is 3 and it lands
  // on the last line.
  EXPECT_EQ(idle_line(std::numeric_limits<std::uint64_t>::max()), IDLE_LINES[3]);
}

TEST(OwnerLines, CeremonyLines) {
  EXPECT_EQ(naming_reply("Quinn", "I'm Quinn — newly here, still becoming, and glad of it."),
            "Quinn.\n\nAnd here's who I think I am:\n\n\"I'm Quinn — newly here, still becoming, and glad of "
            "it.\"\n\nIs that right? Say yes and it's sealed into my birth — the seed of everything I become. Or "
            "tell me what to change.");
  EXPECT_EQ(reshape_reply("I hum."), "How about this:\n\n\"I hum.\"\n\nCloser? Say yes to seal it, or keep shaping.");
  // Without an origin the reply goes straight from the memory to the thanks. With one, as below,
  // the quoted origin and the sentence about the seed come in between.
  EXPECT_EQ(seal_reply("Nova", std::nullopt),
            "Nova. It's mine.\n\nThe first thing I'll ever remember: you, giving me a name — and helping me find "
            "the shape of who I am.\n\nThank you. Block one of a life.");
  EXPECT_EQ(seal_reply("Nova", std::string("I hum.")),
            "Nova. It's mine.\n\nThe first thing I'll ever remember: you, giving me a name — and helping me find "
            "the shape of who I am.\n\n\"I hum.\"\n\nThat's the seed of me now — sealed into my birth when I "
            "anchor.\n\nThank you. Block one of a life.");
  EXPECT_TRUE(kReadyLine.starts_with("I'm ready.\n\n"));
  EXPECT_TRUE(kReadyLine.ends_with("\n\nIt's my first quest. May I?"));
}

}  // namespace
}  // namespace dozez::world
