#include "llm/tokens.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace dozez::llm {

// Lock order: the channel's mutex is a leaf; nothing else is taken while it is held.
class TokenChannel final : public TokenSink {
 public:
  explicit TokenChannel(std::size_t capacity) : capacity_(capacity) {}

  bool send(std::string piece, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return receiver_closed_ || items_.size() < capacity_; });
    if (receiver_closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(piece));
    changed_.notify_all();
    return true;
  }

  void close() override {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    changed_.notify_all();
  }

  std::optional<std::string> receive(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return receiver_closed_ || sender_closed_ || !items_.empty(); };
    if (limit) {
      if (!changed_.wait_for(lock, *limit, ready)) return std::nullopt;
    } else {
      changed_.wait(lock, ready);
    }
    if (receiver_closed_ || items_.empty()) return std::nullopt;
    std::optional<std::string> out(std::move(items_.front()));
    items_.pop_front();
    changed_.notify_all();
    return out;
  }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_ || (sender_closed_ && items_.empty());
  }

  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    items_.clear();
    changed_.notify_all();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::string> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

TokenReceiver& TokenReceiver::operator=(TokenReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

std::optional<std::string> TokenReceiver::receive() {
  return channel_ ? channel_->receive(std::nullopt) : std::nullopt;
}

std::optional<std::string> TokenReceiver::receive_for(std::chrono::milliseconds limit) {
  return channel_ ? channel_->receive(limit) : std::nullopt;
}

bool TokenReceiver::ended() const { return !channel_ || channel_->ended(); }

void TokenReceiver::close() {
  if (channel_) {
    channel_->close_receiver();
    channel_.reset();
  }
}

TokenQueue token_queue(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a token queue needs room for one piece");
  auto channel = std::make_shared<TokenChannel>(capacity);
  return TokenQueue{TokenSender(channel), TokenReceiver(channel)};
}

}  // namespace dozez::llm
