// The request and answer types that route handlers see. They hold plain strings so that handlers
// never include Beast; the server converts at the socket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dozez::http {

enum class Method { get, head, post, put, del, patch, options, other };

// "GET", "HEAD", ... ; "DELETE" for Method::del. Empty for Method::other.
std::string_view method_name(Method m);
// The method for a request-line token (case-sensitive, as HTTP defines it); Method::other if unknown.
Method method_from_name(std::string_view token);

// Header fields in arrival order. Names compare case-insensitively; a name may repeat.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the first field with this name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) > 0; }
  // Replaces every field of this name by one field.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  Method method = Method::get;
  std::string method_text;  // as sent, e.g. "PROPFIND" when method is Method::other
  std::string target;       // the request target as sent: path and query
  std::string path;         // the target up to '?', still percent-encoded
  std::string query;        // the target after '?', still encoded; empty without one
  // Template parameters of the matched route, percent-decoded, in template order.
  std::vector<std::pair<std::string, std::string>> params;
  Headers headers;
  std::string body;  // empty for routes that do not take their body

  // The decoded value of a template parameter; empty when the route has no such parameter.
  std::string_view param(std::string_view name) const;
};

// Writes a streamed answer. Every write goes out at once (one chunk on a chunked answer), which is
// what an event stream needs. Call it only from the stream function's own coroutine, one write at a
// time.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // False once the client has gone or a write failed; nothing is sent after that.
  virtual boost::asio::awaitable<bool> write(std::string_view data) = 0;
  // True once the client closed its side or a write failed.
  virtual bool client_gone() const = 0;
  // Ends the answer as broken: the connection is closed without the end of the body, so the client
  // knows it is incomplete. Nothing is sent after that.
  virtual void cut() = 0;
};

// Produces a streamed answer. It runs after the header has gone out; when the client goes away it is
// cancelled (its pending wait ends with operation_aborted) and client_gone() turns true.
using StreamFn = std::function<boost::asio::awaitable<void>(StreamWriter&)>;

// Told, once the server is done with an answer, whether all of it was written to a client that was
// still there. An answer that carries it goes only to a client that has not closed or reset its
// side of the connection: to one that has, nothing is written and it is told false, as it is when a
// write fails. True says only that every byte left this end: a client that dies before reading
// them is beyond the server's knowing. Awaited before the connection takes its next request.
using SentFn = std::function<boost::asio::awaitable<void>(bool written)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the answer is streamed: `body` is unused and `stream` writes the content.
  StreamFn stream;
  // A streamed answer of known length is sent with Content-Length instead of chunked.
  std::optional<std::uint64_t> stream_length;
  // For an answer whose handler must know whether it reached the client (see SentFn).
  SentFn on_sent;

  // A status alone with an empty body.
  static Response bare(int status);
  // One of the daemon's own messages, unwrapped, as "text/plain; charset=utf-8".
  static Response text(int status, std::string message);
  // A JSON text written by the caller, as "application/json".
  static Response json(int status, std::string json_text);
  // The JSON object {"error": message}.
  static Response json_error(int status, std::string_view message);
  static Response streamed(int status, std::string content_type, StreamFn fn,
                           std::optional<std::uint64_t> length = std::nullopt);
  // Server-sent events: "text/event-stream", not cached.
  static Response event_stream(StreamFn fn);
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// Percent-decoding of one path segment ('+' stays '+'). A '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view s);
// Percent-decoding of form data: as percent_decode, and '+' is a space.
std::string form_decode(std::string_view s);
// Splits a query string into key and value pairs, decoded as form data ('+' is a space). Empty
// pieces between ampersands are skipped; a piece without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// A Content-Type value naming JSON: "application/json" or "application/<anything>+json", with any
// parameters (a charset).
bool is_json_media_type(std::string_view content_type);

}  // namespace dozez::http
