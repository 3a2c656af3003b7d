#include "prebirth/conversation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

#include "llm/chat_stream.hpp"
#include "prebirth/newborn_prompt.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace dozez::prebirth {

std::expected<ReplyStream, std::string> begin(std::shared_ptr<PrebirthState> prebirth,
                                              const boost::asio::any_io_executor& ex) {
  auto input = prebirth->awaken();
  if (!input) return std::unexpected(std::string(kNoMind));
  return spawn_reply(std::move(prebirth), std::move(*input), ex);
}

std::expected<ReplyStream, std::string> chat(std::shared_ptr<PrebirthState> prebirth,
                                             std::string line,
                                             const boost::asio::any_io_executor& ex) {
  auto input = prebirth->add_owner_line(std::move(line));
  if (!input) return std::unexpected(std::string(kNoMind));
  return spawn_reply(std::move(prebirth), std::move(*input), ex);
}

ReplyStream spawn_reply(std::shared_ptr<PrebirthState> prebirth, ReplyInput input,
                        const boost::asio::any_io_executor& ex) {
  auto [sender, stream] = reply_pipe();
  runtime::spawn(ex, reply_task(std::move(input), std::move(prebirth), std::move(sender)),
                 "a pre-birth reply");
  return std::move(stream);
}

boost::asio::awaitable<void> forward_tokens(llm::TokenReceiver pieces, ReplySender out) {
  while (auto piece = co_await pieces.next()) {
    if (!co_await out.send(std::move(*piece))) co_return;
  }
}

boost::asio::awaitable<void> reply_task(ReplyInput input, std::shared_ptr<PrebirthState> prebirth,
                                        ReplySender out) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [tokens, pieces] = llm::token_queue();
  // The model call holds a blocking thread; the forwarder runs beside it on the runtime, and
  // both have finished before the reply is judged, so every piece is in the stream by then.
  auto call = [&input, tokens = std::move(tokens)]() mutable {
    return llm::chat_stream(input.mind, kNewbornPrompt, input.transcript, std::move(tokens));
  };
  auto reply = co_await (runtime::run_blocking(std::move(call)) &&
                         forward_tokens(std::move(pieces), out));
  if (reply) {
    prebirth->add_reply(input.generation, std::move(*reply));
    co_return;
  }
  // The browser may have gone; the failure line is then dropped like the pieces before it.
  co_await out.send(std::string(kMindSilentOpen) + reply.error() + ")");
}

}  // namespace dozez::prebirth
