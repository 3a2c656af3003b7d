#include "llm/tokens.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "runtime/wait_list.hpp"

namespace dozez::llm {

// Lock order: the channel's mutex is a leaf; nothing else is taken while it is held.
class TokenChannel final : public TokenSink {
 public:
  explicit TokenChannel(std::size_t capacity) : capacity_(capacity) {}

  bool send(std::string piece, std::stop_token stop) override {
    std::unique_lock lock(mutex());
    changed_.wait(lock, stop, [&] { return receiver_closed_ || items_.size() < capacity_; });
    if (receiver_closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(piece));
    changed_locked();
    return true;
  }

  void close() override {
    std::lock_guard lock(mutex());
    sender_closed_ = true;
    changed_locked();
  }

  std::optional<std::string> receive(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex());
    const auto ready = [&] { return receiver_closed_ || sender_closed_ || !items_.empty(); };
    if (limit) {
      if (!changed_.wait_for(lock, *limit, ready)) return std::nullopt;
    } else {
      changed_.wait(lock, ready);
    }
    return take_locked();
  }

  boost::asio::awaitable<std::optional<std::string>> next() {
    std::optional<std::string> out;
    co_await readers_.wait_until([&] {
      out = take_locked();
      return out.has_value() || receiver_closed_ || sender_closed_;
    });
    co_return out;
  }

  bool ended() const {
    std::lock_guard lock(mutex());
    return receiver_closed_ || (sender_closed_ && items_.empty());
  }

  void close_receiver() {
    std::lock_guard lock(mutex());
    receiver_closed_ = true;
    items_.clear();
    changed_locked();
  }

 private:
  // One mutex guards the items and both kinds of waiters: the parked coroutines' list owns it.
  std::mutex& mutex() const { return readers_.mutex(); }

  // Wakes every waiter, thread or coroutine, to look again. Under mutex().
  void changed_locked() {
    changed_.notify_all();
    readers_.notify_all_locked();
  }

  // The front piece, freeing room for a waiting sender; nothing when closed or empty.
  std::optional<std::string> take_locked() {
    if (receiver_closed_ || items_.empty()) return std::nullopt;
    std::optional<std::string> out(std::move(items_.front()));
    items_.pop_front();
    changed_locked();
    return out;
  }

  const std::size_t capacity_;
  runtime::WaitList readers_;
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

boost::asio::awaitable<std::optional<std::string>> TokenReceiver::next() {
  if (!channel_) co_return std::nullopt;
  // The channel outlives the wait even when this end is moved or closed meanwhile.
  std::shared_ptr<TokenChannel> channel = channel_;
  co_return co_await channel->next();
}

bool TokenReceiver::ended() const { return !channel_ || channel_->ended(); }

void TokenReceiver::close() {
  if (channel_) {
    channel_->close_receiver();
    channel_.reset();
  }
}

namespace {

// Both calls come from the one thread that owns the sending end.
class PipeSink final : public TokenSink {
 public:
  explicit PipeSink(runtime::TextSender pipe) : pipe_(std::move(pipe)) {}

  bool send(std::string piece, std::stop_token stop) override {
    return pipe_ && pipe_->send_blocking(std::move(piece), std::move(stop));
  }
  void close() override { pipe_.reset(); }

 private:
  std::optional<runtime::TextSender> pipe_;
};

}  // namespace

TokenSender pipe_sender(runtime::TextSender pipe) {
  return TokenSender(std::make_shared<PipeSink>(std::move(pipe)));
}

TokenQueue token_queue(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a token queue needs room for one piece");
  auto channel = std::make_shared<TokenChannel>(capacity);
  return TokenQueue{TokenSender(channel), TokenReceiver(channel)};
}

}  // namespace dozez::llm
