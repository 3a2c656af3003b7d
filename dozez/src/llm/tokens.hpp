#pragma once
// The token queue between a streaming model call and whoever shows its pieces: a bounded
// first-in-first-out queue of texts with one sending and one receiving end. The sender waits
// while the queue is full; a receiver that closes its end makes every later piece vanish
// without stopping the sender; releasing the sending end tells the receiver "no more".
//
// The sending end blocks the calling thread, like the HTTP client that feeds it (the call runs
// on the blocking pool). The receiving end is read either by a thread (receive) or by a
// coroutine (next), which parks on the runtime instead of holding a thread.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "runtime/text_pipe.hpp"

namespace dozez::llm {

inline constexpr std::size_t kTokenQueueCapacity = 64;

// The sending side of a token queue, open to other queue kinds (an adapter to an async queue).
class TokenSink {
 public:
  virtual ~TokenSink() = default;
  // Hands one piece over, waiting while the queue is full. False when the piece was dropped:
  // the receiving end is closed, or `stop` was triggered while waiting.
  virtual bool send(std::string piece, std::stop_token stop) = 0;
  // No more pieces will come; idempotent.
  virtual void close() = 0;
};

// Owns the sending end and releases it when dropped or moved from, so a call that takes it by
// value releases it on every path. A default-built sender has no receiver: it drops every piece.
class TokenSender {
 public:
  TokenSender() = default;
  explicit TokenSender(std::shared_ptr<TokenSink> sink) : sink_(std::move(sink)) {}
  ~TokenSender() { close(); }
  TokenSender(TokenSender&& other) noexcept : sink_(std::move(other.sink_)) {}
  TokenSender& operator=(TokenSender&& other) noexcept {
    if (this != &other) {
      close();
      sink_ = std::move(other.sink_);
    }
    return *this;
  }
  TokenSender(const TokenSender&) = delete;
  TokenSender& operator=(const TokenSender&) = delete;

  bool send(std::string piece, std::stop_token stop = {}) {
    return sink_ ? sink_->send(std::move(piece), std::move(stop)) : false;
  }
  void close() {
    if (sink_) {
      sink_->close();
      sink_.reset();
    }
  }

 private:
  std::shared_ptr<TokenSink> sink_;
};

class TokenChannel;

// The receiving end of the built-in queue; closes itself when dropped.
class TokenReceiver {
 public:
  TokenReceiver() = default;
  explicit TokenReceiver(std::shared_ptr<TokenChannel> channel) : channel_(std::move(channel)) {}
  ~TokenReceiver() { close(); }
  TokenReceiver(TokenReceiver&& other) noexcept : channel_(std::move(other.channel_)) {}
  TokenReceiver& operator=(TokenReceiver&& other) noexcept;
  TokenReceiver(const TokenReceiver&) = delete;
  TokenReceiver& operator=(const TokenReceiver&) = delete;

  // The next piece, waiting for one; nothing once the sender is gone and every piece was taken
  // (or after close()).
  std::optional<std::string> receive();
  // As receive(), giving up after `limit`: nothing then, with ended() still false.
  std::optional<std::string> receive_for(std::chrono::milliseconds limit);
  // As receive(), for a coroutine. Honours cancellation (operation_aborted).
  boost::asio::awaitable<std::optional<std::string>> next();
  // True once the sender is gone and every piece was taken.
  bool ended() const;
  // Wants no more: queued pieces are dropped and a waiting sender is freed.
  void close();

 private:
  std::shared_ptr<TokenChannel> channel_;
};

struct TokenQueue {
  TokenSender sender;
  TokenReceiver receiver;
};

// A new queue with room for `capacity` pieces (at least one).
TokenQueue token_queue(std::size_t capacity = kTokenQueueCapacity);

// A sending end that feeds an asynchronous pipe read by a coroutine: each piece waits for room
// on the calling thread (the model call's, on the blocking pool), so the call waits while the
// pipe is full and its reader never holds a thread. Releasing it lets go of this hold on the
// pipe; the pipe ends once its other sending ends are gone too.
TokenSender pipe_sender(runtime::TextSender pipe);

}  // namespace dozez::llm
