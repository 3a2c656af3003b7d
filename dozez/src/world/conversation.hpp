#pragma once
// The conversation read back out of the memory log: texts taken apart by their prefixes, chat
// turns for the prompts, the visible chat history with its clear marker, and the memory search
// of the agent's recall tool.
//
// The texts the World stores: "owner: " (the owner's lines), "self: " (lines the Vesk said),
// "self[{provider}|{model}]: " (a model's replies), and system entries "tool {name}" (a tool the
// mind used during a reply).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/files.hpp"
#include "world/views.hpp"
#include "world/world.hpp"

namespace dozez::world {

inline constexpr std::size_t kChatHistoryTurns = 200;
inline constexpr std::size_t kRecallTurns = 400;
inline constexpr std::size_t kRecallShown = 6;
inline constexpr std::size_t kRecallChars = 220;

// A memory text taken apart by bytes, first match wins: "owner: " and the rest (7 bytes at
// least); under 5 bytes, the whole text and no speaker; "self[" with the bracket up to the first
// "]: " giving mind and model (mind only when it holds a "|"), or everything after "self[" when
// there is no "]: "; "self: " and the rest; otherwise the whole text and no speaker.
TranscriptLine transcript_line(std::string_view text);

// The conversation turns among the newest `n` entries of the locked state, none before the
// clear marker, in log order: owner lines ("user"), replies ("assistant", with the model of a
// "self[…]: " reply) and tools used ("tool", the tool's name). Entries that are not
// conversation or system, that cannot be opened or are not UTF-8, and system entries other than
// "tool …" (narration, act records) give nothing.
std::vector<MemoryTurn> chat_turns(const WorldState& state, std::size_t n);

// A turn of chat_turns with the log position of its entry.
struct PlacedTurn {
  std::uint64_t position = 0;
  MemoryTurn turn;
};
// chat_turns with each turn's log position: the owner's lines are the "user" turns.
std::vector<PlacedTurn> placed_chat_turns(const WorldState& state, std::size_t n);
// The same, led by the turns of the entries at `earlier` (log positions, ascending) that lie
// before the newest `n` entries and not before the clear marker.
std::vector<PlacedTurn> placed_chat_turns(const WorldState& state, std::size_t n,
                                          std::span<const std::uint64_t> earlier);

// The chat as the owner sees it, from the newest kChatHistoryTurns entries: each reply carries
// the activity labels of the tools used since the reply before it; labels after the last reply
// are dropped. Empty when poisoned.
std::vector<ChatLine> chat_history(World& world);

// Starts the chat history, the prompt history and the search after the entries there are now,
// those held for memory.vmem included (they were said before the clear), and writes state.json.
// state.json gets the mark no further than the log the file holds: a held entry may never reach
// it, and a mark past the log would hide the next lines after a restart; the mark is written
// again as the held entries are. Nothing is deleted. A state.json that cannot be written leaves
// the mark as it was and gives the store's failure (printed by the store). Does nothing when
// poisoned.
std::expected<void, store::Failure> clear_chat(World& world);

// The recall tool's answer for `query`: the six newest of the newest kRecallTurns turns whose
// text holds the query (full Unicode lower-casing on both sides), newest first, each cut to
// kRecallChars characters. A poisoned lock finds nothing.
std::string recall(World& world, std::string_view query);

}  // namespace dozez::world
