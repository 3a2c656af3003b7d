#pragma once
// The read-only views of a World that the routes, the announcer and the tools ask for. Each
// takes the state lock once, copies what it needs and lets go; a poisoned lock gives the
// operation's "nothing" (none, an empty list, or the default named below). The summary and the
// display name live in summary.hpp and operations.hpp.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/catalogue.hpp"
#include "vesk/covenant.hpp"
#include "world/views.hpp"
#include "world/world.hpp"

namespace dozez::world {

std::optional<WalletView> wallet_view(World& world);
std::optional<NodeSync> sync_view(World& world);
std::optional<QuestsView> quests(World& world);
// The recovery phrase's words only while the stage is exactly "seed".
std::optional<CeremonyState> ceremony_view(World& world);
std::optional<BlockclockView> blockclock_view(World& world);
// Three nones when poisoned.
SelfView self_view(World& world);

inline constexpr std::uint32_t kLevelSpan = 300;

// Levels and experience from the quest entries and the covenant's level. When poisoned every
// number is 0 (level_span too), both titles are empty and nothing is claimable.
ProgressView progress(World& world);

// The tool catalogue at the Vesk's level (level 1 when poisoned).
std::vector<tools::ToolsetDomain> toolset(World& world);

// The "name" of each tool definition that has a string "name", in order.
std::vector<std::string> tool_names(const std::vector<nlohmann::json>& defs);

// Readers of the locked state that the views and the badge rule share.

// The covenant's commitment, when the World has a covenant and its commitment reads as a
// StateCommitment (exactly 59 bytes).
std::optional<vesk::covenant::StateCommitment> committed_state(const WorldState& state);
// The on-chain level: the commitment's level byte (0 read as 1), else 1.
std::uint8_t onchain_level(const WorldState& state);
// Memory entries of kind quest, by their headers (nothing is opened).
std::uint32_t quest_count(const WorldState& state);

}  // namespace dozez::world
