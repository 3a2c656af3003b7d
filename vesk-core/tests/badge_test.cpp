// Skill badge commitments, the skills registry's genesis and badge mints.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "own_spend_check.hpp"
#include "vesk/badge.hpp"
#include "vesk/hex.hpp"

using namespace vesk;
using own_spend::filled;
using own_spend::filled_txid;
using own_spend::kKeyOneScript;
using own_spend::signed_by_key_one;
using own_spend::unhex;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Copies at most four characters: a longer string would write past the array, a shorter one leaves
// zero bytes at the end. The tests pass exactly four.
ByteArray<4> code(std::string_view s) {
  ByteArray<4> c{};
  std::copy(s.begin(), s.end(), c.begin());
  return c;
}

// Serves both as the token expected on output 0 and as the token of the spent registry coin when
// its signature is checked. The commitment is empty, so the registry NFT itself carries no data.
tx::TokenData minting(const tx::Txid& category) {
  return {category, tx::NftCapability::Minting, {}};
}

crypto::Hash160 recipient() {
  crypto::Hash160 h;
  h.fill(0xab);
  return h;
}

// The 800 matches the value the genesis gives its minting output, so mint tests start from the
// coin a genesis would leave behind.
badge::SkillsRegistryCoin registry() { return {filled_txid(0xca), 800, {filled_txid(0x91), 0}}; }

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

std::string hex_of(const tx::Transaction& t) { return hex::encode(tx::serialize(t)); }

// Sequence 0xFFFFFFFE is one below final, which leaves lock_time in force, but a lock_time of 0
// holds nothing back. The parse round trip shows that serializing loses no field, token data
// included.
void expect_common_shape(const tx::Transaction& t) {
  EXPECT_EQ(t.version, 2u);
  EXPECT_EQ(t.lock_time, 0u);
  for (const auto& in : t.inputs) EXPECT_EQ(in.sequence, 0xFFFFFFFEu);
  EXPECT_EQ(tx::parse(tx::serialize(t)), t);
}

}  // namespace

TEST(BadgeCommitment, SkillCodeThenValue) {
  // Four code bytes and 32 value bytes fill the 36 exactly, with no separator or length between
  // them; "brth" is 62 72 74 68 in hex.
  const ByteArray<36> c = badge::commitment(code("brth"), filled(0x5a));
  EXPECT_EQ(hex::encode(c), "62727468" + repeat("5a", 32));
  EXPECT_EQ(std::string(c.begin(), c.begin() + 4), "brth");
}

TEST(BadgeRegistryGenesis, MintsTheMintingNftFromAVoutZeroCoin) {
  const SecretKey key = own_spend::key_one();
  const tx::Coin coin{{filled_txid(0x81), 0}, 2'000};
  // The last argument is the change, not the fee. The fee is what remains: 2,000 - 800 for the
  // registry output - 1,000 change = 200.
  auto t = badge::build_registry_genesis(coin, key, 1'000);
  ASSERT_TRUE(t) << t.error();
  expect_common_shape(*t);
  ASSERT_EQ(t->inputs.size(), 1u);
  EXPECT_EQ(t->inputs[0].prevout, coin.outpoint);
  ASSERT_EQ(t->outputs.size(), 2u);
  // The category is the funding coin's txid, in the outpoint's own byte order.
  EXPECT_EQ(t->outputs[0], (tx::TxOutput{800, minting(filled_txid(0x81)), unhex(kKeyOneScript)}));
  EXPECT_EQ(t->outputs[1], (tx::TxOutput{1'000, std::nullopt, unhex(kKeyOneScript)}));
  // The spent value and token go into the signed digest, so the check must be given the coin's
  // 2,000 and no token, not the values of the new outputs.
  EXPECT_TRUE(signed_by_key_one(*t, 0, 2'000, std::nullopt));
  // The whole transaction, signatures included: RFC 6979 nonces make them fixed.
  EXPECT_EQ(hex_of(*t),
      "02000000018181818181818181818181818181818181818181818181818181818181818181000000006b4830"
      "45022100ed4aba9781fdf865f7b7fbe80abdb7da47f968357b385ae5672b04d378cbc9b902201179ca30f64f"
      "14140698f7d8b2f0d013f5aeb39192ce68396527b6323511fea441210279be667ef9dcbbac55a06295ce870b"
      "07029bfcdb2dce28d959f2815b16f81798feffffff0220030000000000003bef818181818181818181818181"
      "81818181818181818181818181818181818181812276a914751e76e8199196d454941c45d1b3a323f1433bd6"
      "88ace8030000000000001976a914751e76e8199196d454941c45d1b3a323f1433bd688ac00000000");
}

// The fee is worked out as value - 800 - change and may be 0 to 10,000.
TEST(BadgeRegistryGenesis, FeeBoundsAndErrorOrder) {
  const SecretKey key = own_spend::key_one();
  struct Case {
    std::uint32_t vout;
    std::uint64_t value, change;
    std::string error;  // empty: built
  };
  // The second row breaks two rules at once, a wrong vout and a coin worth nothing, and pins that
  // the vout is judged first. In the wrapping row, kMax - 100 + 800 would come out as 699, which
  // 2,000 easily covers, so the sum has to be checked for overflow.
  const std::vector<Case> cases = {
      {1, 2'000, 1'000, "skills genesis must spend a vout-0 outpoint (category = its txid)"},
      {1, 0, 1'000, "skills genesis must spend a vout-0 outpoint (category = its txid)"},
      {0, 2'000, 1'200, ""},  // fee 0 is accepted
      {0, 2'000, 0, ""},      // the change output stays, at zero
      {0, 2'000, 1'201, "outputs exceed inputs"},
      {0, 799, 0, "outputs exceed inputs"},
      // change + 800 would wrap to a small sum
      {0, 2'000, kMax - 100, "outputs exceed inputs"},
      {0, 10'800, 0, ""},
      {0, 10'801, 0, "fee 10001 exceeds sane maximum 10000"},
      {0, kMax, 0, "fee " + std::to_string(kMax - 800) + " exceeds sane maximum 10000"},
  };
  for (const auto& c : cases) {
    auto t = badge::build_registry_genesis({{filled_txid(0x82), c.vout}, c.value}, key, c.change);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.value << "/" << c.change << ": " << t.error();
      // Two outputs are expected even for a change of 0: this builder neither drops small change
      // nor adds it to the fee, so callers choose the amount themselves.
      ASSERT_EQ(t->outputs.size(), 2u);
      EXPECT_EQ(t->outputs[1].value, c.change);
    } else {
      ASSERT_FALSE(t) << c.value << "/" << c.change;
      EXPECT_EQ(t.error(), c.error);
    }
  }
}

TEST(BadgeMint, PassesTheRegistryOnAndMintsAnImmutableBadge) {
  const SecretKey key = own_spend::key_one();
  const auto reg = registry();
  // Output index 3 is fine here, unlike in the genesis, because a mint creates no new category and
  // only reuses the registry's.
  const tx::Coin funding{{filled_txid(0x92), 3}, 5'000};
  const ByteArray<36> commit = badge::commitment(code("chrn"), filled(0x33));
  // The registry's 800 goes in and comes out again, so the funding coin alone pays for the badge
  // and the fee: 5,000 - 800 - 3,900 = 300.
  auto t = badge::build_mint(reg, key, commit, recipient(), funding, 3'900);
  ASSERT_TRUE(t) << t.error();
  expect_common_shape(*t);
  ASSERT_EQ(t->inputs.size(), 2u);
  EXPECT_EQ(t->inputs[0].prevout, reg.outpoint);
  EXPECT_EQ(t->inputs[1].prevout, funding.outpoint);
  ASSERT_EQ(t->outputs.size(), 3u);
  EXPECT_EQ(t->outputs[0], (tx::TxOutput{800, minting(reg.category), unhex(kKeyOneScript)}));
  // Capability None makes the badge immutable: its holder can pass it on but cannot change the
  // commitment or mint from it.
  const tx::TokenData badge_token{reg.category, tx::NftCapability::None,
                                  Bytes(commit.begin(), commit.end())};
  // Written out as raw script bytes so that the expected value does not come from the same script
  // helper the builder may use.
  const Bytes recipient_script = unhex("76a914" + repeat("ab", 20) + "88ac");
  EXPECT_EQ(t->outputs[1], (tx::TxOutput{800, badge_token, recipient_script}));
  EXPECT_EQ(t->outputs[2], (tx::TxOutput{3'900, std::nullopt, unhex(kKeyOneScript)}));
  EXPECT_TRUE(signed_by_key_one(*t, 0, reg.value, minting(reg.category)));
  EXPECT_TRUE(signed_by_key_one(*t, 1, funding.value, std::nullopt));
  // The same signature must fail when the spent coin is described without its token, which proves
  // that the token is part of what was signed.
  EXPECT_FALSE(signed_by_key_one(*t, 0, reg.value, std::nullopt));
  EXPECT_EQ(hex_of(*t),
      "02000000029191919191919191919191919191919191919191919191919191919191919191000000006a4730"
      "4402207fc19a42f2e71793b560bfc93d219e517c16744d72df7a71fa9fff4f526026c902207b8fe953507a95"
      "f533cd2320900de553177f47fe4fe0529bc04a0b932d18323841210279be667ef9dcbbac55a06295ce870b07"
      "029bfcdb2dce28d959f2815b16f81798feffffff929292929292929292929292929292929292929292929292"
      "9292929292929292030000006b483045022100f96c6eac9ed58b96ad22f4c784bf44d5ca509f0880fcdf1317"
      "9b0b8cdfc6bbad022009811ed6dfa63dbcd5927f13c4fb81999d25aeb61a651b847a817660c7c9adc9412102"
      "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798feffffff0320030000000000"
      "003befcacacacacacacacacacacacacacacacacacacacacacacacacacacacacacacaca2276a914751e76e819"
      "9196d454941c45d1b3a323f1433bd688ac200300000000000060efcacacacacacacacacacacacacacacacaca"
      "cacacacacacacacacacacacacacaca60246368726e3333333333333333333333333333333333333333333333"
      "33333333333333333376a914abababababababababababababababababababab88ac3c0f0000000000001976"
      "a914751e76e8199196d454941c45d1b3a323f1433bd688ac00000000");
}

TEST(BadgeMint, RegistryMintsAgainFromItsNewOutpoint) {
  const SecretKey key = own_spend::key_one();
  // A value other than 800 shows that the mint hands on what the registry coin holds and does not
  // reset it to a fixed amount.
  badge::SkillsRegistryCoin reg{filled_txid(0xca), 1'234, {filled_txid(0x91), 0}};
  const tx::Coin funding{{filled_txid(0x92), 0}, 3'000};
  auto first = badge::build_mint(reg, key, badge::commitment(code("brth"), filled(1)), recipient(),
                                 funding, 1'000);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->outputs[0].value, 1'234u);

  // The id covers the unlocking scripts too, so the next outpoint is known only once the first
  // mint is fully signed.
  const tx::Outpoint next{first->id(), 0};
  reg.outpoint = next;
  // Output 2 of the first mint is its change. These 1,000 pay for the second badge and leave a fee
  // of 200 with a change of 0.
  const tx::Coin change{{first->id(), 2}, 1'000};
  auto second = badge::build_mint(reg, key, badge::commitment(code("asnd"), filled(2)),
                                  recipient(), change, 0);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->inputs[0].prevout, next);
  // Whole outputs are compared: value, token and script must stay the same from mint to mint, or
  // the registry could not be spent the same way again.
  EXPECT_EQ(second->outputs[0], first->outputs[0]);
  EXPECT_TRUE(signed_by_key_one(*second, 0, 1'234, minting(reg.category)));
  EXPECT_TRUE(signed_by_key_one(*second, 1, 1'000, std::nullopt));
}

TEST(BadgeMint, FeeBounds) {
  const SecretKey key = own_spend::key_one();
  const auto commit = badge::commitment(code("asnd"), filled(7));
  struct Case {
    std::uint64_t funding, change;
    std::string error;
  };
  // Here the fee is funding - 800 - change, so 20,000 - 800 - 9,200 gives the allowed 10,000. In
  // the last row kMax + 800 would wrap to 799 and yield a fee error instead of the overspend
  // expected.
  const std::vector<Case> cases = {
      {20'000, 9'200, ""},  // fee exactly 10,000
      {20'000, 9'199, "fee 10001 exceeds sane maximum 10000"},
      {20'000, 19'200, ""},  // fee 0
      {20'000, 19'201, "outputs exceed inputs"},
      {799, 0, "outputs exceed inputs"},
      {20'000, kMax, "outputs exceed inputs"},
  };
  for (const auto& c : cases) {
    // A registry worth a fortune changes nothing: its value only passes through.
    badge::SkillsRegistryCoin reg{filled_txid(0xca), kMax, {filled_txid(0x91), 0}};
    auto t = badge::build_mint(reg, key, commit, recipient(), {{filled_txid(0x93), 1}, c.funding},
                               c.change);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.funding << "/" << c.change << ": " << t.error();
      EXPECT_EQ(t->outputs.at(0).value, kMax);
    } else {
      ASSERT_FALSE(t) << c.funding << "/" << c.change;
      EXPECT_EQ(t.error(), c.error);
    }
  }
}

TEST(Badge, BuildingTwiceGivesTheSameBytes) {
  const SecretKey key = own_spend::key_one();
  // With a change of 1,000 both builders are left a fee of 200. The results below are dereferenced
  // unchecked, so these amounts must stay ones that build.
  const tx::Coin coin{{filled_txid(0x81), 0}, 2'000};
  EXPECT_EQ(hex_of(*badge::build_registry_genesis(coin, key, 1'000)),
            hex_of(*badge::build_registry_genesis(coin, key, 1'000)));
  const auto commit = badge::commitment(code("brth"), filled(9));
  EXPECT_EQ(hex_of(*badge::build_mint(registry(), key, commit, recipient(), coin, 1'000)),
            hex_of(*badge::build_mint(registry(), key, commit, recipient(), coin, 1'000)));
}
