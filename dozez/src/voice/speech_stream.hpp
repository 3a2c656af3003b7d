#pragma once
// The body of a streamed synthesis on its way from the engine to one reader. One chunk is in
// flight at a time: the exchange waits until the reader has taken the last one, joining what
// arrives meanwhile to the chunk that waits (up to 64 KiB), and stops once the reader drops the
// stream.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/text_pipe.hpp"

namespace dozez::voice {

namespace detail {
struct StreamExchange;
}

class SpeechStream {
 public:
  SpeechStream(runtime::TextReceiver chunks, std::shared_ptr<detail::StreamExchange> exchange);
  SpeechStream(SpeechStream&&) noexcept;
  SpeechStream& operator=(SpeechStream&&) = delete;
  SpeechStream(const SpeechStream&) = delete;
  SpeechStream& operator=(const SpeechStream&) = delete;
  // Stops the exchange when it is still running.
  ~SpeechStream();

  // The next chunk as it arrived; nothing once the body has ended; the client's error text when
  // the body broke off or ran past its time.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next();

 private:
  runtime::TextReceiver chunks_;
  std::shared_ptr<detail::StreamExchange> exchange_;
};

}  // namespace dozez::voice
