/*
 * Rebuilds a Vesk's token coins from stored texts alone, without asking the chain. Transaction ids
 * and the category are parsed from hex, while amounts and output indexes are constants. A text
 * that cannot be read leaves out the coins that depend on it, so a short list is a normal result
 * and not an error.
 */
#include "world/estate.hpp"

#include <algorithm>

namespace dozez::world {

namespace {

// Output indexes fixed by the registry genesis and the badge mint transactions.
constexpr std::uint32_t kMintingTokenVout = 0;
constexpr std::uint32_t kBadgeVout = 1;

}  // namespace

std::optional<vesk::ByteArray<32>> badge_soul(std::string_view covenant_category) {
  auto category = vesk::tx::txid_from_hex(covenant_category);
  if (!category) return std::nullopt;
  return category->bytes();
}

std::optional<vesk::ByteArray<vesk::badge::kSkillCodeSize>> skill_code(std::string_view skill_id) {
  // The copy below has no bound of its own: a longer id would write past the array and a shorter
  // one would leave bytes unset.
  if (skill_id.size() != vesk::badge::kSkillCodeSize) return std::nullopt;
  vesk::ByteArray<vesk::badge::kSkillCodeSize> code;
  std::ranges::copy(vesk::as_bytes(skill_id), code.begin());
  return code;
}

std::vector<vesk::tx::TokenCoin> estate_outputs(std::optional<std::string_view> skills_category,
                                                std::optional<std::string_view> minting_token_txid,
                                                std::span<const store::EarnedBadge> earned_badges,
                                                std::optional<std::string_view> covenant_category) {
  std::vector<vesk::tx::TokenCoin> coins;
  // Every coin carries this category, so without it nothing can be described, not even the minting
  // token.
  const auto category = skills_category ? vesk::tx::txid_from_hex(*skills_category) : std::nullopt;
  if (!category) return coins;
  const auto coin = [&](const vesk::tx::Txid& txid, std::uint32_t vout, vesk::tx::NftCapability capability,
                        vesk::Bytes commitment) {
    coins.push_back(vesk::tx::TokenCoin{
        .token = {.category = *category, .capability = capability, .commitment = std::move(commitment)},
        .value = vesk::badge::kTokenOutputValue,
        .outpoint = {.txid = txid, .vout = vout}});
  };

  if (const auto minting = minting_token_txid ? vesk::tx::txid_from_hex(*minting_token_txid) : std::nullopt) {
    // The minting token's commitment is empty; only badges carry one.
    coin(*minting, kMintingTokenVout, vesk::tx::NftCapability::Minting, {});
  }

  const auto soul = covenant_category ? badge_soul(*covenant_category) : std::nullopt;
  if (!soul) return coins;  // without the soul no badge commitment can be rebuilt
  for (const auto& badge : earned_badges) {
    const auto code = skill_code(badge.skill_id);
    const auto txid = vesk::tx::txid_from_hex(badge.txid);
    // One unreadable badge costs only itself: if the second of three has a five-byte skill id, the
    // first and third still come back, in that order.
    if (!code || !txid) continue;
    const auto commitment = vesk::badge::commitment(*code, *soul);
    coin(*txid, kBadgeVout, vesk::tx::NftCapability::None, vesk::Bytes(commitment.begin(), commitment.end()));
  }
  return coins;
}

}  // namespace dozez::world
