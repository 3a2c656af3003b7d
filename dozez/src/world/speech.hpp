#pragma once
// A Vesk's said lines: written to its memory, then paced out to the browser piece by piece as
// chat.token events closed by one chat.done, one speaker at a time (the World's speech lock).
// And the cleaning of text before it is synthesized aloud.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "world/world.hpp"

namespace dozez::world {

// The pause after each piece of a paced line, and the silence after its chat.done before the
// next speaker of the World may start.
inline constexpr std::chrono::milliseconds kPieceGap{34};
inline constexpr std::chrono::milliseconds kAfterLine{450};

// The Vesk says `line`: appends "self: " + line to its memory (kind system when `narration`,
// conversation otherwise), draws the line's message id (empty when the state lock is poisoned)
// and starts pace_say_task; returns without waiting for it. The caller must not hold the
// World's state lock (asserted in test and debug builds).
void say(const WorldPtr& world, std::string line, bool narration);

// Paces `line` out under the World's speech lock: one chat.token per piece, each followed by a
// kPieceGap sleep, then chat.done (no model, not an announcement, stamped in Unix milliseconds),
// then kAfterLine of silence before the lock is let go. Sleeps on the World's steady clock.
boost::asio::awaitable<void> pace_say_task(WorldPtr world, std::string line, std::string message_id,
                                           bool narration);

// `text` cut after every space (U+0020 only): each piece keeps its space, the last piece is what
// follows the last space, if anything. The pieces joined give `text` back; "" gives none.
std::vector<std::string_view> cut_at_spaces(std::string_view text);

// `text` as it should be read aloud: every run of 16 or more ASCII letters and digits that holds
// a digit (a txid, an address after its prefix) becomes its first 6 characters and "…";
// everything else is copied unchanged.
std::string speakable_text(std::string_view text);

}  // namespace dozez::world
