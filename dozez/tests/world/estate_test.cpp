/*
 * Checks how the coins of an estate are worked out from stored texts alone: a minting token plus
 * one token for each earned badge, in the order given. Txids and categories arrive as display hex
 * and must come out in internal byte order, which is the reverse. The tests therefore build ids in
 * both forms and compare coins field by field through `expect_coins`. Text that can't be read
 * costs the coins that depend on it and does not fail the whole call.
 */
#include "world/estate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vesk/hex.hpp>

namespace dozez::world {
namespace {

using vesk::tx::NftCapability;

// 32 bytes counting up from `first`, shown as a txid shows them: back to front.
struct Id {
  vesk::ByteArray<32> internal;
  std::string display;
};
// Starting from 0x10, the internal bytes run from 0x10 to 0x2f and the display text begins with
// "2f". No such id reads the same both ways, so a forgotten reversal shows up.
Id id_from(std::uint8_t first) {
  Id id;
  for (std::size_t i = 0; i < 32; ++i) id.internal[i] = static_cast<std::uint8_t>(first + i);
  vesk::ByteArray<32> shown;
  for (std::size_t i = 0; i < 32; ++i) shown[i] = id.internal[31 - i];
  id.display = vesk::hex::encode(shown);
  return id;
}

// The starts are at least 32 apart, so no two ids share a byte and a mix-up between them can't
// pass unnoticed.
const Id kSkills = id_from(0x10);
const Id kMinting = id_from(0x40);
const Id kBadge1 = id_from(0x70);
const Id kBadge2 = id_from(0xA0);
const Id kCovenant = id_from(0xC0);

// The inner copy returns the position just after the code, and the outer one goes on from there.
// Four bytes of code and 32 of category make 36.
vesk::Bytes commitment_of(std::string_view code, const vesk::ByteArray<32>& soul) {
  vesk::Bytes bytes(code.size() + soul.size());
  std::ranges::copy(soul, std::ranges::copy(code, bytes.begin()).out);
  return bytes;
}

struct Expected {
  // Points at one of the constants above, which outlive each test.
  const Id* txid;
  std::uint32_t vout;
  NftCapability capability;
  vesk::Bytes commitment;
};

void expect_coins(const std::vector<vesk::tx::TokenCoin>& coins, const std::vector<Expected>& expected) {
  // Has to stop the helper on a mismatch, because the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(coins.size(), expected.size());
  for (std::size_t i = 0; i < coins.size(); ++i) {
    SCOPED_TRACE("coin " + std::to_string(i));
    EXPECT_EQ(coins[i].outpoint.txid.bytes(), expected[i].txid->internal);
    EXPECT_EQ(coins[i].outpoint.vout, expected[i].vout);
    // The value and the category are the same for every coin, so they are not part of `Expected`.
    EXPECT_EQ(coins[i].value, 800u);
    EXPECT_EQ(coins[i].token.category.bytes(), kSkills.internal);
    EXPECT_EQ(coins[i].token.capability, expected[i].capability);
    EXPECT_EQ(coins[i].token.commitment, expected[i].commitment);
  }
}

TEST(EstateOutputs, RegistryAndTwoBadgesGiveThreeCoins) {
  const std::vector<store::EarnedBadge> badges{{"brth", kBadge1.display}, {"chrn", kBadge2.display}};
  const auto coins = estate_outputs(kSkills.display, kMinting.display, badges, kCovenant.display);
  // The minting token sits at output 0 of its transaction and the badges at output 1 of theirs. A
  // badge's commitment ties its skill code to the covenant category.
  expect_coins(coins, {{&kMinting, 0, NftCapability::Minting, {}},
                       {&kBadge1, 1, NftCapability::None, commitment_of("brth", kCovenant.internal)},
                       {&kBadge2, 1, NftCapability::None, commitment_of("chrn", kCovenant.internal)}});
  for (std::size_t i = 1; i < coins.size(); ++i) EXPECT_EQ(coins[i].token.commitment.size(), 36u);
}

TEST(EstateOutputs, UnreadableTextsGiveFewerCoins) {
  const std::vector<store::EarnedBadge> badges{{"brth", kBadge1.display}, {"chrn", kBadge2.display}};
  const auto brth = Expected{&kBadge1, 1, NftCapability::None, commitment_of("brth", kCovenant.internal)};
  const auto chrn = Expected{&kBadge2, 1, NftCapability::None, commitment_of("chrn", kCovenant.internal)};
  const auto minting = Expected{&kMinting, 0, NftCapability::Minting, {}};
  // Each text has its own reach. Without the skills category there is no coin at all, as every
  // coin carries it. Without the covenant category the badges go and the minting token stays, and
  // without a minting txid it is the other way round. A bad badge is skipped alone: of the five in
  // the last case, "brth" and "chrn" remain in order.
  struct Case {
    const char* what;
    std::optional<std::string> skills, minting_txid;
    std::vector<store::EarnedBadge> badges;
    std::optional<std::string> covenant;
    std::vector<Expected> expected;
  } cases[] = {
      {"no skills category", std::nullopt, kMinting.display, badges, kCovenant.display, {}},
      {"skills category not a txid", "skills", kMinting.display, badges, kCovenant.display, {}},
      {"skills category one digit short", kSkills.display.substr(1), kMinting.display, badges, kCovenant.display, {}},
      {"no covenant category", kSkills.display, kMinting.display, badges, std::nullopt, {minting}},
      {"unreadable covenant category", kSkills.display, kMinting.display, badges, "c0ffee", {minting}},
      {"no minting token", kSkills.display, std::nullopt, badges, kCovenant.display, {brth, chrn}},
      {"malformed minting token", kSkills.display, std::string(64, 'z'), badges, kCovenant.display, {brth, chrn}},
      {"3-byte skill id and a bad badge txid skipped", kSkills.display, kMinting.display,
       {{"brt", kBadge1.display}, {"brth", kBadge1.display}, {"asnd", "not-a-txid"}, {"asndx", kBadge2.display},
        {"chrn", kBadge2.display}},
       kCovenant.display, {minting, brth, chrn}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_coins(estate_outputs(c.skills, c.minting_txid, c.badges, c.covenant), c.expected);
  }
}

TEST(BadgeSoul, IsTheCategoryInInternalOrder) {
  EXPECT_EQ(badge_soul(kCovenant.display), kCovenant.internal);
  std::string upper = kCovenant.display;
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(badge_soul(upper), kCovenant.internal);
  // The third text is one byte too long. The last has the right length but ends in two characters
  // that are not hex.
  const std::vector<std::string> bad_texts{"", "c0ffee", kCovenant.display + "00", kCovenant.display.substr(2) + "zz"};
  for (const auto& bad : bad_texts) {
    EXPECT_EQ(badge_soul(bad), std::nullopt) << bad;
  }
}

TEST(SkillCode, IsExactlyFourBytes) {
  // The code keeps its reading order and is not reversed as an id is. Other lengths are refused,
  // neither padded nor cut, since the commitment has a fixed layout.
  EXPECT_EQ(skill_code("brth"), (vesk::ByteArray<4>{'b', 'r', 't', 'h'}));
  EXPECT_EQ(skill_code("brt"), std::nullopt);
  EXPECT_EQ(skill_code("brths"), std::nullopt);
  EXPECT_EQ(skill_code(""), std::nullopt);
}

}  // namespace
}  // namespace dozez::world
