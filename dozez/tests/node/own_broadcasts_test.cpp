// The daemon's own broadcasts: the newest 4,096 txids, a txid noted again counting as new.
#include <gtest/gtest.h>

#include <string>

#include "node/registries.hpp"

namespace dozez::node {
namespace {

std::string txid(int n) { return "tx" + std::to_string(n); }

TEST(OwnBroadcasts, TheNewestFourThousandNinetySixAreKept) {
  OwnBroadcasts kept;
  for (int i = 0; i <= 4096; ++i) kept.note(txid(i));
  EXPECT_FALSE(kept.contains(txid(0))) << "the oldest went";
  EXPECT_TRUE(kept.contains(txid(1)));
  EXPECT_TRUE(kept.contains(txid(4096)));

  // Noted again, the oldest becomes the newest: the next one to go is the one after it.
  kept.note(txid(1));
  kept.note(txid(5000));
  EXPECT_TRUE(kept.contains(txid(1)));
  EXPECT_FALSE(kept.contains(txid(2)));
  EXPECT_TRUE(kept.contains(txid(3)));

  // Many notes of one txid take one place only.
  for (int i = 0; i < 10'000; ++i) kept.note(txid(7));
  EXPECT_TRUE(kept.contains(txid(4)));
  EXPECT_TRUE(kept.contains(txid(5000)));
}

TEST(OwnBroadcasts, TheDaemonsSetIsOneForTheProcess) {
  note_own_broadcast("abc-own");
  EXPECT_TRUE(is_own_broadcast("abc-own"));
  EXPECT_FALSE(is_own_broadcast("abc-not-own"));
}

}  // namespace
}  // namespace dozez::node
