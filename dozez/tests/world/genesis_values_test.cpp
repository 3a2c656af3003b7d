/*
 * Checks the pure values that go into a Vesk's genesis: the identity digest, the default name, the
 * choice of a funding coin and the transaction that tidies that coin. The digest is held against
 * fixed answers and also against a preimage put together by hand, so a change in field order shows
 * up in both. Coins and keys are made from single letters and bytes, which lets a failing case be
 * read straight from its txid. No world, clock or network is involved, and each test stands on its
 * own.
 */
#include "world/genesis_values.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

#include "world/funding.hpp"

namespace dozez::world {
namespace {

// Fills only the lowest byte of a big-endian scalar, so 3 means secret key 3. The parse result is
// dereferenced unchecked, and zero is not a valid secp256k1 key, so pass a non-zero byte.
vesk::SecretKey key_of(std::uint8_t last) {
  vesk::ByteArray<32> secret{};
  secret[31] = last;
  return *vesk::SecretKey::parse(secret);
}

vesk::crypto::Hash256 root_of(std::uint8_t fill) {
  vesk::crypto::Hash256 root;
  root.fill(fill);
  return root;
}

TEST(IdentityDigest, MatchesKnownAnswers) {
  // Secret key 1: its public key is the generator point.
  const auto key = key_of(1).public_key();
  EXPECT_EQ(identity_digest("Ada", "born of rain", key, root_of(0x11)).hex(),
            "85ddbaf6b50d566c4ddbb56e81b581b6bf1e0a678e1b6a696087a35b447cea6f");
  EXPECT_EQ(identity_digest(std::nullopt, std::nullopt, key, root_of(0x11)).hex(),
            "8ec991ed971d8caa6c4cb0a9ba38c72649b08a8cb2ee3357bcdcfd605bd4eafe");
}

TEST(IdentityDigest, LeavesOutWhatIsAbsent) {
  const auto key = key_of(7).public_key();
  const auto root = root_of(0xA5);
  struct Case {
    std::optional<std::string> name, origin;
  } cases[] = {{"Ada", "born of rain"}, {"Ada", std::nullopt}, {std::nullopt, "born of rain"}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    // The fields are joined with no separator or length, and an absent one adds no bytes. "Ada"
    // and "born of rain" give 3 + 12 bytes, and with the 33-byte key and 32-byte root the preimage
    // is 80 bytes long.
    std::string preimage = c.name.value_or("") + c.origin.value_or("");
    preimage.append(reinterpret_cast<const char*>(key.compressed().data()), 33);
    preimage.append(reinterpret_cast<const char*>(root.data()), 32);
    EXPECT_EQ(identity_digest(c.name, c.origin, key, root), vesk::crypto::sha256d(vesk::as_bytes(preimage)))
        << c.name.value_or("-") << " / " << c.origin.value_or("-");
  }
  // The key and the root are always in it.
  EXPECT_NE(identity_digest("Ada", std::nullopt, key, root), identity_digest("Ada", std::nullopt, key, root_of(0)));
  // Changing the key alone, from 7 to 8, must change the digest, as changing the root alone did
  // above.
  EXPECT_NE(identity_digest("Ada", std::nullopt, key, root),
            identity_digest("Ada", std::nullopt, key_of(8).public_key(), root));
}

TEST(NameOrDefault, FallsBackToVesk) {
  EXPECT_EQ(name_or_default(std::nullopt), "Vesk");
  EXPECT_EQ(name_or_default("Ada"), "Ada");
}

TEST(PickLatest, TakesTheLargestAndTheLaterOfEqualOnes) {
  // The letter is repeated to a full 64-character txid, so the winner can be told by its letter
  // even where values are equal.
  const auto coin = [](char c, std::uint64_t value) { return chain::Utxo{std::string(64, c), 0, value}; };
  struct Case {
    std::vector<chain::Utxo> coins;
    std::optional<char> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{coin('a', 5)}, 'a'},
      {{coin('a', 5), coin('b', 9), coin('c', 9)}, 'c'},
      {{coin('a', 9), coin('b', 9), coin('c', 5)}, 'b'},
      {{coin('a', 9), coin('b', 5), coin('c', 9), coin('d', 1)}, 'c'},
      {{coin('a', 0), coin('b', 0)}, 'b'},
  };
  for (const auto& c : cases) {
    // Walking 9, 5, 9, 1 must end on the third coin: an equal value replaces the earlier pick, a
    // smaller one does not. Coins worth zero still count, so two of them give the second.
    const auto picked = pick_latest(c.coins);
    ASSERT_EQ(picked.has_value(), c.expected.has_value());
    if (picked) {
      EXPECT_EQ(picked->txid, std::string(64, *c.expected));
    }
  }
}

TEST(FundingOutpoint, TidiesTheCoinToOutputZeroOfTheOwnAddress) {
  const auto key = key_of(3);
  // Only the last byte is non-zero, so a txid read in the wrong byte order would not match the
  // expected outpoint.
  const std::string txid = "00000000000000000000000000000000000000000000000000000000000000a1";
  const auto tidy = funding_outpoint(chain::Utxo{txid, 2, 10'000}, key, 400);
  ASSERT_TRUE(tidy) << tidy.error();
  ASSERT_EQ(tidy->inputs.size(), 1u);
  EXPECT_EQ(tidy->inputs[0].prevout, *vesk::tx::outpoint_from_hex(txid, 2));
  ASSERT_EQ(tidy->outputs.size(), 1u);
  // The fee comes off the single output: 10,000 - 400 = 9,600.
  EXPECT_EQ(tidy->outputs[0].value, 9'600u);
  const auto public_key = key.public_key();
  EXPECT_EQ(tidy->outputs[0].script_pubkey, vesk::tx::p2pkh_script(vesk::identity::hash160(public_key.view())));
}

TEST(FundingOutpoint, RefusesAMalformedTxidAndPassesTheBuildersErrorsOn) {
  const auto key = key_of(3);
  const std::string good(64, 'b');
  struct Case {
    chain::Utxo coin;
    std::uint64_t fee;
    std::string error;
  } cases[] = {
      {{"not a txid", 0, 10'000}, 400, "malformed funding txid"},
      {{std::string(63, 'b'), 0, 10'000}, 400, "malformed funding txid"},
      {{std::string(64, 'g'), 0, 10'000}, 400, "malformed funding txid"},
      {{good, 1, 500}, 400, "tidy output 100 would be dust"},
      {{good, 1, 300}, 400, "utxo too small to cover the tidy fee"},
  };
  for (const auto& c : cases) {
    // The amounts reach two different refusals: 500 - 400 leaves 100, which is dust, while 300 is
    // below the fee itself, where an unsigned subtraction would wrap.
    const auto tidy = funding_outpoint(c.coin, key, c.fee);
    ASSERT_FALSE(tidy) << c.coin.txid;
    EXPECT_EQ(tidy.error(), c.error);
  }
}

}  // namespace
}  // namespace dozez::world
