#pragma once
// Skill badges: each earned badge minted as a soulbound NFT of the Vesk's own skills registry,
// which the first claim establishes on chain.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "acts/frame.hpp"
#include "world/world.hpp"

namespace dozez::acts {

inline constexpr std::uint64_t kBadgeShare = 1600;
inline constexpr std::uint64_t kRegistryShareNew = 1900;
inline constexpr std::uint64_t kRegistryShareKept = 300;
inline constexpr std::uint64_t kBadgeBudgetBase = 500;
inline constexpr std::uint64_t kTokenSats = 800;
inline constexpr std::uint64_t kBadgeProvisionalDeduction = 1600;
inline constexpr std::uint64_t kBadgeTidyProvisionalFee = 300;

// The one coin a claim of `badges` needs, with or without a registry on file.
std::uint64_t badge_budget(std::size_t badges, bool registry_stored);

// Badges ("{icon} {name}") as the Vesk lists them: joined by ", ".
std::string listed(std::span<const std::string> items);

// What the Vesk says of badges (each "{icon} {name}") it found already minted on the chain and
// took into its record: "I found {badges} on the chain already, soulbound to me — my record
// caught up; nothing was minted."
std::string found_badges_line(std::span<const std::string> found);

// The claim's answer: Ok listing the `minted` badges, then the badges `found` already on the
// chain, with the rest's `failure` in brackets; Ok with found_badges_line when only found; Err
// with the failure, or "There was nothing new to mint.", when none was minted or found.
ActResult badge_answer(std::span<const std::string> found, std::span<const std::string> minted,
                       const std::optional<std::string>& failure);

// The text is always meant to be said: Ok when at least one badge was minted or found on the
// chain. Runs under the act lock.
boost::asio::awaitable<ActResult> mint_badges(world::WorldPtr world);

// The claim route's task: the Vesk says the text, Ok or Err alike.
boost::asio::awaitable<void> badge_claim_task(world::WorldPtr world);

}  // namespace dozez::acts
