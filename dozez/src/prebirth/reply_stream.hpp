#pragma once
// The channel that carries one pre-birth reply to the browser: up to 64 text chunks in flight,
// a receiving end that the route streams out, and the sending ends of the reply task and its
// token forwarder. The stream ends once every sending end is gone; dropping the receiving end
// (the browser left) makes every later send fail, so the forwarder stops.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "runtime/bounded_queue.hpp"

namespace dozez::prebirth {

inline constexpr std::size_t kReplyStreamCapacity = 64;

using ReplyChannel = runtime::BoundedQueue<std::string>;

// The receiving end; closes the channel when dropped.
class ReplyStream {
 public:
  explicit ReplyStream(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ~ReplyStream() { close(); }
  ReplyStream(ReplyStream&& other) noexcept = default;
  ReplyStream& operator=(ReplyStream&&) = delete;
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  // The next chunk, waiting for one; nothing once the stream has ended (or after close()).
  // Honours cancellation.
  boost::asio::awaitable<std::optional<std::string>> next();
  // Wants no more: every later send fails.
  void close();

 private:
  std::shared_ptr<ReplyChannel> channel_;
};

// A sending end. Copies share one hold on the channel, which ends the stream when the last copy
// is dropped.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> channel);

  // Waits for room; false when the receiving end is gone.
  boost::asio::awaitable<bool> send(std::string chunk) const;

 private:
  struct Hold;
  std::shared_ptr<Hold> hold_;
};

struct ReplyPipe {
  ReplySender sender;
  ReplyStream stream;
};

// A new channel with room for kReplyStreamCapacity chunks.
ReplyPipe reply_pipe();

}  // namespace dozez::prebirth
