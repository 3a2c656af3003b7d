// What of the estate at a Vesk's address a melt burns as the Vesk's, apart from the sweeps that
// carry it home.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <vesk/hex.hpp>

#include "acts/melt_parts.hpp"
#include "acts/registry.hpp"
#include "chain/amount.hpp"
#include "world/estate.hpp"

namespace dozez::acts::melt_parts {

namespace {

// The categories among `tokens` shaped as a Vesk's own registry is at its address: at most one
// minting token (no commitment, at output 0), and besides it only badges bound to a soul of the
// Vesk's (`badges`), each of a skill of its own. A stranger's registry of hundreds of one badge
// is not; one made to look the same holds no more than a Vesk's own.
std::vector<std::string> own_shaped(const std::vector<const chain::TokenUtxo*>& tokens, const SoulBadges& badges) {
  struct Shape {
    bool minting = false;
    std::vector<std::string_view> skills;
    bool own = true;
  };
  std::map<std::string, Shape> shapes;
  for (const auto* t : tokens) {
    Shape& shape = shapes[t->category];
    if (t->capability == vesk::tx::NftCapability::Minting && t->commitment.empty() && t->vout == 0) {
      shape.own = shape.own && !std::exchange(shape.minting, true);
      continue;
    }
    const auto skill = badges.skill_of(*t);
    if (!skill || std::find(shape.skills.begin(), shape.skills.end(), *skill) != shape.skills.end()) {
      shape.own = false;
      continue;
    }
    shape.skills.push_back(*skill);
  }
  std::vector<std::string> out;
  for (const auto& [category, shape] : shapes) {
    if (shape.own) out.push_back(category);
  }
  return out;
}

// The token dust among what the chain lists at the Vesk's address: every token of `registries`,
// and every badge bound to one of `souls` (the categories of its State NFTs) whatever its
// registry, as the soul still tells them once a registry's minting token is gone. The Vesk's own
// go first, so that a sweep cut short leaves none of them behind a stranger's: its registry on
// record (caught up with the chain) in its order (the minting token, the badges as earned, any
// the record lacks), then the registries shaped as its own (own_shaped), then the rest as listed.
EstateDust listed_dust(const world::MeltPlan& plan, const std::vector<chain::TokenUtxo>& tokens,
                       const std::vector<std::string>& registries, const std::vector<std::string>& souls) {
  const SoulBadges badges(souls);
  std::vector<const chain::TokenUtxo*> ordered;
  for (const auto& t : tokens) {
    if (std::find(registries.begin(), registries.end(), t.category) != registries.end() || badges.skill_of(t)) {
      ordered.push_back(&t);
    }
  }
  const std::vector<std::string> shaped = own_shaped(ordered, badges);
  const auto rank = [&](const chain::TokenUtxo& t) {
    const std::size_t whose = plan.skills_category == t.category                                     ? 0
                              : std::find(shaped.begin(), shaped.end(), t.category) != shaped.end() ? 1
                                                                                                      : 2;
    if (t.capability == vesk::tx::NftCapability::Minting) return std::pair{whose, std::size_t{0}};
    const auto& earned = plan.earned_badges;
    const auto at = std::find_if(earned.begin(), earned.end(), [&](const store::EarnedBadge& e) { return e.txid == t.txid; });
    return std::pair{whose, 1 + static_cast<std::size_t>(at - earned.begin())};
  };
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto* a, const auto* b) { return rank(*a) < rank(*b); });
  EstateDust dust;
  for (const auto* t : ordered) {
    const auto category = vesk::tx::txid_from_hex(t->category);
    const auto outpoint = vesk::tx::outpoint_from_hex(t->txid, t->vout);
    auto commitment = vesk::hex::decode(t->commitment);
    if (!category || !outpoint || !commitment) continue;
    dust.tokens.push_back(vesk::tx::TokenCoin{.token = {.category = *category, .capability = t->capability,
                                                        .commitment = std::move(*commitment)},
                                              .value = t->value,
                                              .outpoint = *outpoint});
    if (rank(*t).first < 2) ++dust.own;
  }
  return dust;
}

}  // namespace

std::uint64_t dust_sats(std::span<const vesk::tx::TokenCoin> dust) {
  std::uint64_t sats = 0;
  for (const auto& coin : dust) sats = chain::add_sats(sats, coin.value);
  return sats;
}

EstateDust estate_dust(const world::MeltPlan& plan, const std::optional<std::vector<chain::TokenUtxo>>& listed,
                       const std::vector<std::string>& registries, const std::vector<std::string>& souls) {
  if (listed) return listed_dust(plan, *listed, registries, souls);
  std::optional<std::string_view> covenant_category;
  if (plan.covenant) covenant_category = plan.covenant->category;
  std::optional<std::string_view> skills_category, minting_token;
  if (plan.skills_category) skills_category = *plan.skills_category;
  if (plan.minting_token_txid) minting_token = *plan.minting_token_txid;
  EstateDust dust{.tokens = world::estate_outputs(skills_category, minting_token, plan.earned_badges, covenant_category)};
  dust.own = dust.tokens.size();
  return dust;
}

boost::asio::awaitable<bool> any_left(const world::WorldPtr& world, std::span<const vesk::tx::TokenCoin> tokens,
                                      std::string script) {
  for (const auto& token : tokens) {
    const auto unspent =
        co_await chain::output_unspent(*world->chain(), token.outpoint.txid.hex(), token.outpoint.vout, script);
    if (!unspent || *unspent) co_return true;
  }
  co_return false;
}

}  // namespace dozez::acts::melt_parts
