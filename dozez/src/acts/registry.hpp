#pragma once
// Where the Vesk's skills registry and its badges really are. The record can lag the chain (a
// stop between a registry genesis or a badge mint and its record, a state.json that could not be
// written); the badge claim and the melt ask here first, so a lost record catches up instead of
// a second registry being minted or the Vesk's tokens being left behind at its address.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/backend.hpp"
#include "world/world.hpp"

namespace dozez::acts {

inline constexpr std::string_view kRegistryMissing =
    "My skills registry isn't where I left it — I won't mint a second one. Nothing was minted.";

// The badge claim's answer while a minting token at the Vesk's address may yet prove to be its
// registry (RegistryFailure::Kind::NotYet).
inline constexpr std::string_view kBadgesPastNotYet =
    "My node is still reading my past from the chain, so I can't tell yet whether I already have a skills registry "
    "— I won't mint a second one. Nothing was minted; ask me again in a few minutes.";

// The badge claim's answer while a skills registry that may be the Vesk's sits at its address
// and the node has pruned the blocks that would show its making (RegistryFailure::Kind::Unknown).
inline constexpr std::string_view kBadgesPastUnshown =
    "A skills registry with badges of mine sits at my address, but my node has pruned the blocks that would show "
    "whether I made it — I won't mint a second one. Nothing was minted. A node that keeps those blocks (one that "
    "doesn't prune, or one rebuilt with -reindex) can tell.";

struct RegistryFailure {
  // NotYet: a minting token whose maker is not known yet (category_maker). Unknown: one whose
  // maker the node can never show (pruned blocks) and whose category holds badges of this
  // Vesk's soul at its address, as its own registry's does.
  enum class Kind { Listing, Missing, Busy, NotYet, Unknown };
  Kind kind = Kind::Listing;
  std::string error;  // the chain's text, for a failed listing
  // For Unknown: the category of every such minting token, in listed order. The soul is public,
  // so a stranger can make one that looks the same; nothing here tells the Vesk's among them.
  std::vector<std::string> unshown;
};

// The skill badges bound to any of a Vesk's souls (State NFT categories, display hex): the
// commitment of each skill of the badge table with each soul.
class SoulBadges {
 public:
  explicit SoulBadges(std::span<const std::string> souls);
  // The skill id of `t` when it is such a badge (an immutable token of one of those commitments).
  std::optional<std::string_view> skill_of(const chain::TokenUtxo& t) const;

 private:
  std::vector<std::pair<std::string, std::string_view>> commitments_;  // hex, skill id
};

// The badges the record was missing and now has: "{icon} {name}", in table order.
using AdoptedBadges = std::vector<std::string>;

// On a real chain, the record brought up to the chain:
// - a registry on record whose minting token (output 0 of its txid, at the Vesk's own address) is
//   spent is followed to the minting NFT of its category now at that address (Missing when there
//   is none);
// - without a registry on record, a minting NFT with an empty commitment at output 0 at the
//   Vesk's address, of a category the Vesk made (category_maker), is the registry a lost record
//   left behind, wherever badge mints have moved it since;
// either way the badges of that category at the address that carry this Vesk's soul and are not
// on record are recorded (world::record_badges_minted, in table order), then the registry
// (world::record_skills_registry), each with a console line. A record that is up to date, or that
// the chain cannot check (the minting token's look-up fails), is left as it is. A minting token
// the chain cannot show the making of is a stranger's; one whose maker is not known yet, when no
// other is the Vesk's, is NotYet; one whose maker the node can never show is a stranger's
// unless badges of its category at the address carry the Vesk's soul, then Unknown, naming
// every such category (none being NotYet); none of them is recorded. `souls` are the categories
// of State NFTs naming the Vesk that the caller takes for its own though the node cannot show
// their making (the melt's): a badge carrying the soul of one of them tells such a registry the
// Vesk's as the covenant on record's does. A listing or look-up that could not ask the chain is a
// Listing failure with its text. Busy when the World is poisoned.
boost::asio::awaitable<std::expected<AdoptedBadges, RegistryFailure>> catch_up_registry(
    world::World& world, std::vector<std::string> souls = {});

}  // namespace dozez::acts
