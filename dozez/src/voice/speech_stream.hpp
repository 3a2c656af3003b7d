#pragma once
// The body of a streamed synthesis on its way from the engine to one reader, read from the
// engine's connection by the reader itself, on its own thread, as a relay thread would: one
// chunk in flight, the next read from the engine only when the reader asks for it, so that a
// reader that stops holds the engine back. Dropping the stream closes the connection.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace dozez::voice {

// The most one chunk of a stream holds.
inline constexpr std::size_t kStreamChunkBytes = 64 * 1024;

namespace detail {
struct StreamExchange;
}

class SpeechStream {
 public:
  explicit SpeechStream(std::unique_ptr<detail::StreamExchange> exchange);
  SpeechStream(SpeechStream&&) noexcept;
  SpeechStream& operator=(SpeechStream&&) = delete;
  SpeechStream(const SpeechStream&) = delete;
  SpeechStream& operator=(const SpeechStream&) = delete;
  ~SpeechStream();

  // The next chunk as it arrived; nothing once the body has ended; a text naming the fault when
  // the body broke off or ran past its time.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next();

 private:
  std::unique_ptr<detail::StreamExchange> exchange_;
};

namespace detail {

// Where opening a stream ended: its body, or the status of a head that refused (0 when no head
// came: the address, the connection, the request or the head failed).
struct StreamOpening {
  std::optional<SpeechStream> stream;
  long status = 0;
};

// POSTs `json_body` to http://{endpoint}{path} and reads the answer's head; `limit` bounds the
// whole exchange, body included.
boost::asio::awaitable<StreamOpening> open_stream(std::string endpoint, std::string path, std::string json_body,
                                                  std::chrono::milliseconds limit);

}  // namespace detail

}  // namespace dozez::voice
