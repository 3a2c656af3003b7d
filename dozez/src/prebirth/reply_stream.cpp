/*
 * Ties a reply channel's life to its ends: copies of a sender share one Hold, whose destructor
 * closes the channel, while the receiver can close it earlier through close.
 */
#include "prebirth/reply_stream.hpp"

#include <utility>

namespace dozez::prebirth {

struct ReplySender::Hold {
  explicit Hold(std::shared_ptr<ReplyChannel> c) : channel(std::move(c)) {}
  ~Hold() { channel->close(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  std::shared_ptr<ReplyChannel> channel;
};

boost::asio::awaitable<std::optional<std::string>> ReplyStream::next() {
  if (!channel_) co_return std::nullopt;
  // Held for the whole wait, since close may reset channel_ while pop is suspended.
  std::shared_ptr<ReplyChannel> channel = channel_;
  co_return co_await channel->pop();
}

void ReplyStream::close() {
  if (channel_) {
    channel_->close();
    channel_.reset();
  }
}

ReplySender::ReplySender(std::shared_ptr<ReplyChannel> channel)
    : hold_(std::make_shared<Hold>(std::move(channel))) {}

boost::asio::awaitable<bool> ReplySender::send(std::string chunk) const {
  // Keeps the channel from closing under a suspended push when the last sender is dropped
  // meanwhile.
  std::shared_ptr<Hold> hold = hold_;
  co_return co_await hold->channel->push(std::move(chunk));
}

ReplyPipe reply_pipe() {
  auto channel = std::make_shared<ReplyChannel>(kReplyStreamCapacity);
  return ReplyPipe{ReplySender(channel), ReplyStream(channel)};
}

}  // namespace dozez::prebirth
