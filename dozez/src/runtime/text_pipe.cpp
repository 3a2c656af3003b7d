/*
 * Joins the two ends of a channel through one shared bounded queue that either end can close.
 * Copies of a sender share one Hold, whose destructor closes the queue; the receiver closes it
 * directly.
 */
#include "runtime/text_pipe.hpp"

#include <utility>

namespace dozez::runtime {

struct TextSender::Hold {
  explicit Hold(std::shared_ptr<TextQueue> q) : queue(std::move(q)) {}
  ~Hold() { queue->close(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  std::shared_ptr<TextQueue> queue;
};

boost::asio::awaitable<std::optional<std::string>> TextReceiver::next() {
  if (!queue_) co_return std::nullopt;
  // The queue outlives the wait even when this end is moved or closed meanwhile.
  std::shared_ptr<TextQueue> queue = queue_;
  co_return co_await queue->pop();
}

void TextReceiver::close() {
  if (queue_) {
    queue_->close();
    // Letting go here makes a second close, or the destructor after it, do nothing.
    queue_.reset();
  }
}

TextSender::TextSender(std::shared_ptr<TextQueue> queue)
    : hold_(std::make_shared<Hold>(std::move(queue))) {}

boost::asio::awaitable<bool> TextSender::send(std::string text) const {
  // This copy keeps the queue open until the push ends, even if the sender goes away meanwhile.
  std::shared_ptr<Hold> hold = hold_;
  co_return co_await hold->queue->push(std::move(text));
}

bool TextSender::send_blocking(std::string text, std::stop_token stop) const {
  return hold_->queue->push_blocking(std::move(text), std::move(stop));
}

TextPipe text_pipe(std::size_t capacity) {
  auto queue = std::make_shared<TextQueue>(capacity);
  return TextPipe{TextSender(queue), TextReceiver(queue)};
}

}  // namespace dozez::runtime
