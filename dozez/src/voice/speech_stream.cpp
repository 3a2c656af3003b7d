#include "voice/speech_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <utility>
#include <vector>

#include "http_client/client.hpp"

namespace dozez::voice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace detail {

struct StreamExchange {
  explicit StreamExchange(asio::any_io_executor ex) : stream(std::move(ex)), piece(kStreamChunkBytes) {
    // The body runs as long as the engine speaks, within the exchange's time.
    parser.body_limit(boost::none);
    // Beast reads as much as the buffer has room for: a chunk's worth a read, not 512 bytes.
    buffer.reserve(kStreamChunkBytes);
  }
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::vector<char> piece;
  std::chrono::milliseconds limit{0};
  bool ended = false;
};

}  // namespace detail

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port"; nothing for an address without both.
std::optional<HostPort> split_endpoint(std::string_view endpoint) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == endpoint.size()) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(endpoint.substr(colon + 1))};
}

std::string fault_text(const boost::system::error_code& ec, std::chrono::milliseconds limit) {
  if (ec == beast::error::timeout) return "timed out after " + http_client::describe_duration(limit);
  return "the engine's answer broke off: " + ec.message();
}

}  // namespace

SpeechStream::SpeechStream(std::unique_ptr<detail::StreamExchange> exchange) : exchange_(std::move(exchange)) {}
SpeechStream::SpeechStream(SpeechStream&&) noexcept = default;
SpeechStream::~SpeechStream() = default;

asio::awaitable<std::expected<std::optional<std::string>, std::string>> SpeechStream::next() {
  detail::StreamExchange& x = *exchange_;
  for (;;) {
    if (x.ended || x.parser.is_done()) {
      x.ended = true;
      co_return std::nullopt;
    }
    auto& room = x.parser.get().body();
    room.data = x.piece.data();
    room.size = x.piece.size();
    // Waits for the engine only while nothing has come; the parse stops after each of the
    // engine's chunks, so what else the read brought in is taken below, without a wait.
    auto [ec, read] = co_await bhttp::async_read_some(x.stream, x.buffer, x.parser, kTuple);
    while (!ec && !x.parser.is_done() && x.buffer.size() > 0 && room.size > 0) {
      const std::size_t used = x.parser.put(x.buffer.data(), ec);
      x.buffer.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};  // the rest of a piece of framing is still on its way
        break;
      }
      if (used == 0) break;
    }
    if (ec == bhttp::error::need_buffer) ec = {};  // the piece is full
    if (ec) {
      x.ended = true;
      x.stream.close();
      co_return std::unexpected(fault_text(ec, x.limit));
    }
    const std::size_t got = x.piece.size() - room.size;
    if (got > 0) co_return std::string(x.piece.data(), got);
  }
}

namespace detail {

asio::awaitable<StreamOpening> open_stream(std::string endpoint, std::string path, std::string json_body,
                                           std::chrono::milliseconds limit) {
  StreamOpening out;
  const auto address = split_endpoint(endpoint);
  if (!address) co_return out;
  const auto ex = co_await asio::this_coro::executor;
  auto exchange = std::make_unique<StreamExchange>(ex);
  exchange->limit = limit;
  // One time limit for the whole exchange: every step after it has passed fails.
  exchange->stream.expires_after(limit);

  tcp::resolver resolver(ex);
  auto [resolved, endpoints] = co_await resolver.async_resolve(address->host, address->port, kTuple);
  if (resolved) co_return out;
  auto [connected, peer] = co_await exchange->stream.async_connect(endpoints, kTuple);
  if (connected) co_return out;
  boost::system::error_code ignored;
  exchange->stream.socket().set_option(tcp::no_delay(true), ignored);

  bhttp::request<bhttp::string_body> request{bhttp::verb::post, path, 11};
  request.set(bhttp::field::host, endpoint);
  request.set(bhttp::field::user_agent, http_client::ClientOptions{}.user_agent);
  request.set(bhttp::field::content_type, "application/json");
  request.body() = std::move(json_body);
  request.prepare_payload();
  auto [written, sent] = co_await bhttp::async_write(exchange->stream, request, kTuple);
  if (written) co_return out;
  auto [head, taken] = co_await bhttp::async_read_header(exchange->stream, exchange->buffer, exchange->parser, kTuple);
  if (head) co_return out;

  out.status = static_cast<long>(exchange->parser.get().result_int());
  // A refusal's body is not read.
  if (out.status >= 200 && out.status <= 299) out.stream.emplace(std::move(exchange));
  co_return out;
}

}  // namespace detail

}  // namespace dozez::voice
