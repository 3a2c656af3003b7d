#pragma once
// The daemon's one HTTP client (libcurl underneath, kept out of this header).
//
// send blocks the calling thread until the exchange ends, so asynchronous code runs it on the
// blocking pool (`co_await run_blocking(...)`); send_async runs a plain http exchange on the
// calling coroutine's thread. One Client is safe to use from many threads at once and keeps idle
// connections for reuse between its calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <vesk/bytes.hpp>

namespace dozez::http_client {

using Millis = std::chrono::milliseconds;

struct Header {
  std::string name;
  std::string value;
};
using ClientHeaders = std::vector<Header>;

// The value of the first header with that name (compared without regard to case).
std::optional<std::string_view> find_header(const ClientHeaders& headers, std::string_view name);

// The answer: status and headers of the final response, and the body unless it was streamed.
struct ClientResponse {
  long status = 0;
  ClientHeaders headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  bool ok() const { return status >= 200 && status <= 299; }
};

// "Range: bytes=first-last"; without `last` the range runs to the end.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

struct BasicAuth {
  std::string user;
  vesk::SecureString password;
};

// Time limits. Zero means "no limit"; a ClientRequest's unset field takes the Client's value.
struct Timeouts {
  Millis connect{0};  // establishing the connection
  Millis head{0};     // from the start until the response's status line and headers are in
  Millis total{0};    // the whole exchange
  Millis idle{0};     // silence between pieces of the body; time spent in callbacks does not count
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  ClientHeaders headers;
  std::string body;
  std::optional<ByteRange> range;
  std::optional<BasicAuth> basic_auth;

  std::optional<Millis> connect_timeout;
  std::optional<Millis> head_timeout;
  std::optional<Millis> total_timeout;
  std::optional<Millis> idle_timeout;

  bool follow_redirects = false;  // off by default: a redirect could carry API-key headers elsewhere
  // With follow_redirects: a redirect to anything but https ends the exchange with an error,
  // for files that are run or installed once fetched.
  bool redirect_https_only = false;
  // Refuse (ErrorKind::bad_request) unless the address names this machine, so that credentials
  // meant for a local service never leave it.
  bool loopback_only = false;
  // Called with the numeric address and port of every connection before it is opened, the
  // connections of redirects included; returning false refuses that address. The check has to see
  // the real peer, so a request that sets it never goes through a proxy.
  std::function<bool(std::string_view ip, unsigned short port)> allow_peer;
  // Cap on a body held in memory (the whole body, or one unfinished line when streaming lines).
  std::size_t max_body_bytes = std::size_t{256} << 20;

  // Streaming. on_head sees the final status and headers before any body byte. When the status
  // is 2xx and on_data or on_line is set, the body goes to that callback instead of
  // ClientResponse::body; other statuses (errors, redirects) are always collected whole, so a caller
  // can quote them. A callback returning false ends the exchange with ErrorKind::cancelled.
  std::function<bool(const ClientResponse& head)> on_head;
  // Raw body bytes as they arrive (downloads).
  std::function<bool(std::string_view bytes)> on_data;
  // Whole lines as valid UTF-8 (ill-formed bytes become U+FFFD), without the line feed or a
  // carriage return before it. Bytes are collected until the line feed, so a character is never
  // cut between two calls.
  std::function<bool(std::string_view line)> on_line;
  // Whether text after the last line feed is handed over as a line when the body ends.
  bool deliver_unterminated_line = true;

  // Another thread may stop the exchange (ErrorKind::cancelled).
  std::stop_token stop;
  // Further texts that must never appear in an error message (header values named like
  // credentials, the basic-auth password and a password in the URL are always kept out).
  std::vector<std::string> secrets;
};

enum class ErrorKind {
  bad_request,    // the request could not be formed (address that does not parse, unknown scheme)
  connect,        // no connection: name not resolved, refused, TLS failure, connect time-out
  no_response,    // connected, but the exchange failed before a response head arrived
  head_timeout,   // no response head within the head limit
  total_timeout,  // the whole exchange took longer than the total limit
  idle_timeout,   // the body fell silent for longer than the idle limit
  broken,         // the body broke off after the head had arrived
  too_large,      // a body held in memory outgrew max_body_bytes
  cancelled,      // a callback returned false, or the stop token was triggered
  peer_refused,   // allow_peer refused the address the connection would have gone to
};

struct Error {
  ErrorKind kind = ErrorKind::no_response;
  std::string message;  // one line, free of secrets
  long status = 0;      // the response status when the head had arrived, else 0
};

struct ClientOptions {
  Timeouts timeouts;
  std::string user_agent = "dozez/2.0.0";
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks until the exchange ends. Never throws for network failures; exceptions thrown by the
  // callbacks propagate after the connection has been dropped.
  std::expected<ClientResponse, Error> send(const ClientRequest& request) const;

  // As send, run by the calling coroutine's own thread: libcurl is driven by that thread's event
  // loop, so the head and the lines of a streamed body reach the caller without a hand-over
  // between threads. For plain http only (a TLS handshake or loading certificates would hold that
  // thread): an https address, or a redirect to one, fails. The lines of a 2xx body go to
  // `on_line` one at a time, each awaited before libcurl reads on, so a caller that waits holds
  // the peer back; the request's own on_line and on_data are not used, and on_head runs on this
  // thread. Cancelling the awaiting coroutine ends the exchange as cancelled.
  using AsyncLines = std::function<boost::asio::awaitable<bool>(std::string line)>;
  boost::asio::awaitable<std::expected<ClientResponse, Error>> send_async(const ClientRequest& request,
                                                                          AsyncLines on_line) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sets the body to the compact JSON text of `value` (ill-formed UTF-8 in strings is replaced)
// and the Content-Type to application/json.
void set_json_body(ClientRequest& request, const nlohmann::json& value);

// Parses a body as JSON in one pass, linear in its size (json::parse_tree); the error text reads
// like "parse error at line 1, column 1: ..." or "value nests deeper than 512 levels".
std::expected<nlohmann::json, std::string> parse_json(std::string_view body);

// "30s" for whole seconds, "250ms" otherwise.
std::string describe_duration(Millis duration);

}  // namespace dozez::http_client
