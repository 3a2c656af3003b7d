#pragma once
// A bounded channel of texts with any number of sending ends and one receiving end: a reply's
// pieces on their way from whoever writes them to the one task that hands them on. The channel
// ends once every sending end is gone (the receiver drains what is left, then sees the end);
// dropping the receiving end makes every later send fail, so no sender waits on nobody.
//
// Coroutines send with send(); a thread of the blocking pool (a model call) sends with
// send_blocking(), which waits on that thread, never on the runtime's.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/bounded_queue.hpp"

namespace dozez::runtime {

using TextQueue = BoundedQueue<std::string>;

// The receiving end; closes the channel when dropped.
class TextReceiver {
 public:
  explicit TextReceiver(std::shared_ptr<TextQueue> queue) : queue_(std::move(queue)) {}
  ~TextReceiver() { close(); }
  TextReceiver(TextReceiver&& other) noexcept = default;
  TextReceiver& operator=(TextReceiver&&) = delete;
  TextReceiver(const TextReceiver&) = delete;
  TextReceiver& operator=(const TextReceiver&) = delete;

  // The next text, waiting for one; nothing once the channel has ended (or after close()).
  // Honours cancellation.
  boost::asio::awaitable<std::optional<std::string>> next();
  // Wants no more: every later send fails.
  void close();

 private:
  std::shared_ptr<TextQueue> queue_;
};

// A sending end. Copies share one hold on the channel, which ends it when the last copy is
// dropped.
class TextSender {
 public:
  explicit TextSender(std::shared_ptr<TextQueue> queue);

  // Waits for room; false when the receiving end is gone.
  boost::asio::awaitable<bool> send(std::string text) const;
  // As send, waiting on the calling thread, which must not be one of the runtime's; false too
  // when `stop` is triggered before there is room.
  bool send_blocking(std::string text, std::stop_token stop = {}) const;

 private:
  struct Hold;
  std::shared_ptr<Hold> hold_;
};

struct TextPipe {
  TextSender sender;
  TextReceiver receiver;
};

// A new channel with room for `capacity` texts (at least one).
TextPipe text_pipe(std::size_t capacity);

}  // namespace dozez::runtime
