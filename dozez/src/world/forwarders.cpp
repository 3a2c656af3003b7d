/*
 * Runs a blocking model call side by side with a coroutine that drains the call's token queue.
 * stream_reply creates the queue, gives the sending end to the call and the receiving end to the
 * forwarder, and returns the call's result after both finish. The named forwarders all delegate to
 * forward_tokens and differ only in whether they supply a destination.
 */
#include "world/forwarders.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

#include "runtime/blocking.hpp"
#include "world/emit.hpp"

namespace dozez::world {

runtime::TextPipe token_pipe() { return runtime::text_pipe(llm::kTokenQueueCapacity); }

boost::asio::awaitable<void> forward_tokens(runtime::TextReceiver pieces, std::optional<ReplyTokens> to) {
  // Tests whether next() gave a piece, not what the piece holds, so an empty string does not end
  // the loop.
  while (auto piece = co_await pieces.next()) {
    // Without a destination the piece has still been taken off the queue, which makes room for the
    // sender.
    if (to) emit(*to->world, events::ChatToken{to->world->vesk_id(), to->message_id, std::move(*piece)});
  }
}

boost::asio::awaitable<void> mind_turn_forward(runtime::TextReceiver pieces, WorldPtr world, std::string message_id) {
  // Not a coroutine itself: it returns the awaitable of forward_tokens, whose by-value parameters
  // then own the receiver and the World.
  return forward_tokens(std::move(pieces), ReplyTokens{std::move(world), std::move(message_id)});
}

boost::asio::awaitable<void> naming_turn_forward(runtime::TextReceiver pieces, WorldPtr world, std::string message_id) {
  return forward_tokens(std::move(pieces), ReplyTokens{std::move(world), std::move(message_id)});
}

boost::asio::awaitable<void> life_event_forward(runtime::TextReceiver pieces, WorldPtr world, std::string message_id) {
  return forward_tokens(std::move(pieces), ReplyTokens{std::move(world), std::move(message_id)});
}

boost::asio::awaitable<void> block_remark_forward(runtime::TextReceiver pieces, WorldPtr world, std::string message_id) {
  return forward_tokens(std::move(pieces), ReplyTokens{std::move(world), std::move(message_id)});
}

boost::asio::awaitable<void> origin_distill_forward(runtime::TextReceiver pieces) {
  return forward_tokens(std::move(pieces), std::nullopt);
}

boost::asio::awaitable<void> reflect_distill_forward(runtime::TextReceiver pieces) {
  return forward_tokens(std::move(pieces), std::nullopt);
}

boost::asio::awaitable<std::expected<std::string, std::string>> stream_reply(StreamCall call, Forwarder forward) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [sender, receiver] = token_pipe();
  // The call owns the only sending end, so the forwarder ends right after the call's last piece.
  auto run = [&call, tokens = llm::pipe_sender(std::move(sender))]() mutable { return call(std::move(tokens)); };
  // The void side adds nothing to the result of &&, leaving the call's expected alone. A call that
  // returns an error still completes normally, so the forwarder is not cancelled and drains what
  // was queued.
  co_return co_await (runtime::run_blocking(std::move(run)) && forward(std::move(receiver)));
}

}  // namespace dozez::world
