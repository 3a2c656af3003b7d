#pragma once
// The prompts a Vesk's replies and acts are built from. Each operation takes the World's state
// lock once, reads (and, for a reply, draws its message id) in that one hold, and lets go before
// it returns; nothing is awaited. A poisoned lock gives nothing and changes nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/mind.hpp"
#include "world/world.hpp"

namespace dozez::world {

inline constexpr std::size_t kTurnHistoryEntries = 40;
inline constexpr std::size_t kReflectionHistoryEntries = 60;
inline constexpr std::size_t kFarewellEntries = 80;
inline constexpr std::size_t kFarewellWordChars = 200;

// A reply with a conversation behind it: its system text, the prompt history, its message id
// and the log positions of the history's owner lines, oldest first.
struct TurnContext {
  std::string system;
  std::vector<llm::ChatTurn> history;
  std::string message_id;
  std::vector<std::uint64_t> owner_lines;

  friend bool operator==(const TurnContext&, const TurnContext&) = default;
};

// A reply to something that happened: its system text and its message id.
struct EventPrompt {
  std::string system;
  std::string message_id;

  friend bool operator==(const EventPrompt&, const EventPrompt&) = default;
};

struct GenesisPrompt {
  std::string identity;
  std::string display_name;  // the name, or "this Vesk"

  friend bool operator==(const GenesisPrompt&, const GenesisPrompt&) = default;
};

struct FarewellContext {
  std::string identity;
  std::string memory_lines;  // "· [{kind}] {words}\n" per entry, oldest first
  std::string display_name;  // the name, or "this Vesk"

  friend bool operator==(const FarewellContext&, const FarewellContext&) = default;
};

struct OnchainStateLine {
  std::uint8_t level = 1;  // the level the Vesk holds now
  std::string line;

  friend bool operator==(const OnchainStateLine&, const OnchainStateLine&) = default;
};

// The mind turn: the identity block followed by the block-remarks section, the prompt window of
// the newest kTurnHistoryEntries entries (prompt_window: with the waiting owner lines older than
// them), a new message id and the positions of the history's owner lines.
std::optional<TurnContext> mind_turn_context(World& world);
// The same, built in the caller's hold of the state lock.
TurnContext mind_turn_context(WorldState& state, const runtime::WallClock& clock);

// The naming phase: the newborn's system text (its Vesk id, the model it thinks with when it has
// a mind, the local time), the prompt window of the newest kTurnHistoryEntries entries as above,
// a message id and the positions of the history's owner lines.
std::optional<TurnContext> newborn_context(World& world);
TurnContext newborn_context(WorldState& state, const runtime::WallClock& clock);

// A life event: the identity block and the instructions for reacting to the event that follows
// the "[Life event]" tag; a new message id.
std::optional<EventPrompt> life_event_context(World& world);

// A new block to announce: the identity block, the block remarks and the instructions for the
// "[Block found]" remark, celebrating when `mined_here` (a Vesk on this machine mined it) and
// otherwise crediting a stranger; a new message id.
std::optional<EventPrompt> block_found_prompt(World& world, bool mined_here);

// What the genesis first words are built around.
std::optional<GenesisPrompt> genesis_prompt(World& world);

// The identity block and one line per entry of the newest kFarewellEntries, every kind: the
// words without their speaker prefix, cut to kFarewellWordChars characters ("<sealed>" and
// "<binary>" for entries that cannot be read).
std::optional<FarewellContext> farewell_context(World& world);

// The prompt histories of the origin distillation (kTurnHistoryEntries) and the reflection
// (kReflectionHistoryEntries).
std::optional<std::vector<llm::ChatTurn>> origin_history(World& world);
std::optional<std::vector<llm::ChatTurn>> reflection_history(World& world);

// The Vesk's level and the line that tells its mind where it stands on chain: quests and
// experience (counted from the entry headers, nothing opened), any level and badges earned but
// not claimed, the badges held, the balances, the address and the latest anchor.
std::optional<OnchainStateLine> onchain_state_line(World& world);

}  // namespace dozez::world
