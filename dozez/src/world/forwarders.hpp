#pragma once
// Token forwarders: the task that hands a streamed reply's pieces on as they arrive. One
// forwarder with two behaviours: emit each piece as a chat.token of the reply, or discard it so
// a distillation's model call never waits on a full queue and none of its text reaches the
// browser. A forwarder ends once every sending end of its queue is gone and the queue is
// drained; it never sends chat.done: whoever spawned it awaits it and then closes the reply.
//
// A reply's token queue is a runtime::TextPipe of llm::kTokenQueueCapacity pieces (token_pipe).
// The model call runs on the blocking pool and sends through llm::pipe_sender, waiting on its
// own thread while the queue is full; the forwarder awaits the queue on the runtime, so no pool
// thread waits on the browser and each piece is emitted the moment it arrives.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "llm/tokens.hpp"
#include "runtime/text_pipe.hpp"
#include "world/world.hpp"

namespace dozez::world {

// The token queue of one reply.
runtime::TextPipe token_pipe();

// Where a forwarder hands the pieces: chat.token events of one reply of `world`.
struct ReplyTokens {
  WorldPtr world;
  std::string message_id;
};

// The forwarder itself: emits each piece to `to`, in order, or discards it without one.
boost::asio::awaitable<void> forward_tokens(runtime::TextReceiver pieces, std::optional<ReplyTokens> to);

// The emitting forwarders, by who spawns them: the mind turn, the naming-phase turn, the
// life-event turn and the block announcer's remark.
boost::asio::awaitable<void> mind_turn_forward(runtime::TextReceiver pieces, WorldPtr world, std::string message_id);
boost::asio::awaitable<void> naming_turn_forward(runtime::TextReceiver pieces, WorldPtr world, std::string message_id);
boost::asio::awaitable<void> life_event_forward(runtime::TextReceiver pieces, WorldPtr world, std::string message_id);
boost::asio::awaitable<void> block_remark_forward(runtime::TextReceiver pieces, WorldPtr world, std::string message_id);
// The discarding forwarders of the origin and reflection distillations.
boost::asio::awaitable<void> origin_distill_forward(runtime::TextReceiver pieces);
boost::asio::awaitable<void> reflect_distill_forward(runtime::TextReceiver pieces);

// A streamed model call given the only sending end of its reply's token queue (llm::chat_stream
// with everything but the tokens bound); it runs on the blocking pool.
using StreamCall = std::function<std::expected<std::string, std::string>(llm::TokenSender)>;
// One of the forwarders above with everything but the queue bound.
using Forwarder = std::function<boost::asio::awaitable<void>(runtime::TextReceiver)>;

// Makes the reply's token queue, runs `call` on the blocking pool beside `forward` on the runtime
// and gives the call's outcome once both have ended: every piece is handed on before the caller
// sends chat.done.
boost::asio::awaitable<std::expected<std::string, std::string>> stream_reply(StreamCall call, Forwarder forward);

}  // namespace dozez::world
