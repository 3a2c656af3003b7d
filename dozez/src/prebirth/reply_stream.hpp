#pragma once
// The channel that carries one pre-birth reply to the browser: up to 64 text chunks in flight,
// a receiving end that the route streams out, and the sending ends of the reply task and its
// token forwarder. The stream ends once every sending end is gone; dropping the receiving end
// (the browser left) makes every later send fail, so the forwarder stops.
#include <cstddef>

#include "runtime/text_pipe.hpp"

namespace dozez::prebirth {

inline constexpr std::size_t kReplyStreamCapacity = 64;

// The receiving end; closes the channel when dropped.
using ReplyStream = runtime::TextReceiver;
// A sending end; the stream ends when the last copy is dropped.
using ReplySender = runtime::TextSender;
using ReplyPipe = runtime::TextPipe;

// A new channel with room for kReplyStreamCapacity chunks.
inline ReplyPipe reply_pipe() { return runtime::text_pipe(kReplyStreamCapacity); }

}  // namespace dozez::prebirth
