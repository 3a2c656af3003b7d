#pragma once
// A Vesk's remark on a new block of the chain, for the block announcer: one "[Block found]" turn
// of its mind, streamed to the browser like a chat reply and closed by a chat.done marked as an
// announcement. Held under the Vesk's speech lock from the prompt to chat.done, so it never
// streams beside a chat reply of the same Vesk; it waits for the lock rather than skipping.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "llm/call_limits.hpp"
#include "world/world.hpp"

namespace dozez::world {

inline constexpr std::size_t kBlockRemarkChars = 280;
inline constexpr std::string_view kMinedBlockPrefix = "⛏ MINED A BLOCK — ";

// Lets `world` remark on the block `description` tells of (its first line names the block).
// With a reply: when `mined_here` and the reply is not empty, the memory gains
// kMinedBlockPrefix + the first line; a non-empty reply joins the block remarks (its first 280
// characters). Gives the reply's length in characters once the speech lock is released; nothing
// when no remark was made (no mind, no prompt, or a failed model call, which is printed and
// still closed with chat.done).
boost::asio::awaitable<std::optional<std::size_t>> remark_on_block(WorldPtr world, std::string description,
                                                                   bool mined_here, llm::StreamLimits limits = {});

// The description's first line: up to the first line feed, without a carriage return before it.
std::string first_line(std::string_view text);

}  // namespace dozez::world
