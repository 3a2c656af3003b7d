#include "acts/registry.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

#include "acts/locate.hpp"
#include "chain/backend.hpp"
#include "runtime/console.hpp"
#include "world/act_ops.hpp"
#include "world/badges.hpp"
#include "world/estate.hpp"

namespace dozez::acts {

namespace {

using Fail = std::unexpected<RegistryFailure>;
using Capability = vesk::tx::NftCapability;

Fail failure(RegistryFailure::Kind kind, std::string error = {}, std::vector<std::string> unshown = {}) {
  return Fail(RegistryFailure{kind, std::move(error), std::move(unshown)});
}
Fail listing_failure(std::string error) { return failure(RegistryFailure::Kind::Listing, std::move(error)); }

// Records the badges of the registry's category among `tokens` that the record lacks, then the
// registry's minting token `minting`.
AdoptedBadges adopt(world::World& world, const world::MeltPlan& plan, const std::vector<chain::TokenUtxo>& tokens,
                    const chain::TokenUtxo& minting) {
  AdoptedBadges adopted;
  // Without its covenant a Vesk has no soul to tell its badges by; the melt burns them all the
  // same, as tokens of its category.
  const auto soul = plan.covenant ? world::badge_soul(plan.covenant->category) : std::nullopt;
  for (const auto& badge : world::SKILL_BADGES) {
    if (!soul) break;
    const bool recorded = std::any_of(plan.earned_badges.begin(), plan.earned_badges.end(),
                                      [&](const store::EarnedBadge& e) { return e.skill_id == badge.id; });
    if (recorded) continue;
    const auto code = world::skill_code(badge.id);
    if (!code) continue;
    const auto commitment = vesk::badge::commitment(*code, *soul);
    const std::string wanted = vesk::hex::encode(vesk::ByteView(commitment.data(), commitment.size()));
    const auto found = std::find_if(tokens.begin(), tokens.end(), [&](const chain::TokenUtxo& t) {
      return t.category == minting.category && t.capability == Capability::None && t.commitment == wanted;
    });
    if (found == tokens.end()) continue;
    world::record_badges_minted(world, found->txid, badge.id);
    caught_up(world, *found, "badge " + std::string(badge.id));
    adopted.push_back(std::string(badge.icon) + " " + std::string(badge.name));
  }
  world::record_skills_registry(world, minting.category, minting.txid);
  caught_up(world, minting, "skills registry");
  return adopted;
}

// Whether a badge of `category` among `tokens` carries the soul of the Vesk's covenant on record,
// or of one of `souls` (State NFTs naming the Vesk that the caller takes for its own): what the
// Vesk's own registry holds once a claim has minted, and a stranger's only by design.
bool bears_soul(const world::MeltPlan& plan, const std::vector<chain::TokenUtxo>& tokens, const std::string& category,
                const std::vector<std::string>& souls) {
  std::vector<std::string> covenants = souls;
  if (plan.covenant) covenants.push_back(plan.covenant->category);
  const SoulBadges badges(covenants);
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](const chain::TokenUtxo& t) { return t.category == category && badges.skill_of(t); });
}

// Whether `t` has the registry's shape: a minting token with no commitment at output 0, of
// `category` (any when empty).
bool is_registry_minting(const chain::TokenUtxo& t, std::string_view category) {
  return t.capability == Capability::Minting && t.commitment.empty() && t.vout == 0 &&
         (category.empty() || t.category == category);
}

std::optional<chain::TokenUtxo> minting_of(const std::vector<chain::TokenUtxo>& tokens, std::string_view category) {
  for (const auto& t : tokens) {
    if (is_registry_minting(t, category)) return t;
  }
  return std::nullopt;
}

}  // namespace

SoulBadges::SoulBadges(std::span<const std::string> souls) {
  for (const auto& covenant : souls) {
    const auto soul = world::badge_soul(covenant);
    if (!soul) continue;
    for (const auto& badge : world::SKILL_BADGES) {
      const auto code = world::skill_code(badge.id);
      if (!code) continue;
      const auto commitment = vesk::badge::commitment(*code, *soul);
      commitments_.emplace_back(vesk::hex::encode(vesk::ByteView(commitment.data(), commitment.size())), badge.id);
    }
  }
}

std::optional<std::string_view> SoulBadges::skill_of(const chain::TokenUtxo& t) const {
  if (t.capability != Capability::None) return std::nullopt;
  for (const auto& [commitment, skill] : commitments_) {
    if (t.commitment == commitment) return skill;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<AdoptedBadges, RegistryFailure>> catch_up_registry(world::World& world,
                                                                                       std::vector<std::string> souls) {
  auto& backend = *world.chain();
  // The melt's snapshot holds what is needed here: the address, the key and the whole record.
  const auto plan = world::melt_plan(world);
  if (!plan) co_return failure(RegistryFailure::Kind::Busy);
  const auto script_bytes = vesk::identity::address_to_script(plan->address);
  if (!script_bytes) co_return AdoptedBadges{};
  const std::string script = vesk::hex::encode(*script_bytes);

  if (plan->skills_category && plan->minting_token_txid) {
    const auto unspent = co_await chain::output_unspent(backend, *plan->minting_token_txid, 0, script);
    if (!unspent || *unspent) co_return AdoptedBadges{};
    const auto found = co_await chain::locked_token_outputs(backend, script, plan->address, *plan->skills_category);
    if (!found) co_return listing_failure(found.error());
    const auto successor = minting_of(*found, *plan->skills_category);
    if (!successor) co_return failure(RegistryFailure::Kind::Missing);
    co_return adopt(world, *plan, *found, *successor);
  }

  const auto found = co_await chain::locked_token_outputs(backend, script, plan->address, {});
  if (!found) co_return listing_failure(found.error());
  const auto key = plan->agent_key.public_key().compressed();
  // Anyone may pay a minting token to the Vesk's address; only one of a category the Vesk made is
  // its registry. One not known yet to be a stranger's decides nothing while another is the
  // Vesk's; one the chain shows a stranger made is a stranger's.
  bool not_yet = false;
  // Every one that may be the Vesk's: a stranger's bearing its soul may be listed before its own.
  std::vector<std::string> unknown;
  for (const auto& candidate : *found) {
    if (!is_registry_minting(candidate, {})) continue;
    const auto maker = co_await category_maker(backend, candidate.category, candidate.txid, key);
    if (!maker) co_return listing_failure(maker.error());
    if (*maker == Maker::NotYet) not_yet = true;
    if (*maker == Maker::Unknown && std::find(unknown.begin(), unknown.end(), candidate.category) == unknown.end() &&
        bears_soul(*plan, *found, candidate.category, souls)) {
      unknown.push_back(candidate.category);
    }
    if (*maker == Maker::Vesk) co_return adopt(world, *plan, *found, candidate);
  }
  if (not_yet) co_return failure(RegistryFailure::Kind::NotYet);
  if (!unknown.empty()) co_return failure(RegistryFailure::Kind::Unknown, {}, std::move(unknown));
  co_return AdoptedBadges{};
}

}  // namespace dozez::acts
