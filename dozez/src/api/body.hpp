#pragma once
// Taking a route's input before its handler runs: a JSON body read into its request record, or a
// query string read into its query record. The refusals are the same for every route and are
// made here only, so that a bad body is answered before any lookup or lock:
//   415 the content type is not JSON (the server refuses it before reading the body)
//   413 the body is longer than the route's limit (the server)
//   400 "Failed to parse the request body as JSON: " + detail   (not well-formed, number beyond
//       the double range, an array with more elements than the record has fields)
//   422 "Failed to deserialize the JSON body into the target type: " + detail   (wrong shape)
//   400 "Failed to deserialize query string: " + detail
// A body is read once, in the order of its bytes, and reading stops at the first refusal of
// either kind: {"passphrase":5, "x": [1, is refused for its 5 (422), not for the syntax after it.
// The detail names the key at fault, the reason and where reading stopped ("text: invalid type:
// integer `5`, expected a string at line 1 column 10"). It never quotes a string from the body:
// bodies carry passphrases and API keys.
//
// The records are those of api/requests.hpp; they list their fields as json/record.hpp says and
// are read by its strict reader (first value only, array form allowed). A record that holds
// secrets is wiped, with the reader's buffers, when it is refused.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.hpp"
#include "http/router.hpp"
#include "json/record.hpp"

namespace dozez::api {

inline constexpr std::string_view kParseRefusal = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kShapeRefusal =
    "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryRefusal = "Failed to deserialize query string: ";

// Bodies larger than this are read on the blocking pool, so that a heavy one never holds an I/O
// thread.
inline constexpr std::size_t kInlineBodyBytes = 64 * 1024;

// A refused input: the status and the plain-text message answered in place of the handler.
struct Refusal {
  int status = 400;
  std::string message;

  http::Response response() const { return http::Response::text(status, message); }
};

namespace body_detail {

inline constexpr json::ReadOptions kBodyReading{json::Extent::first_value, /*array_form=*/true};

// The read's fault as the API answers it: 400 for bad syntax, 422 for the wrong shape.
Refusal refusal_of(json::ReadError error);

// Reads `body` into `record`, on the blocking pool when it is larger than kInlineBodyBytes.
boost::asio::awaitable<std::optional<Refusal>> read_record_async(std::string_view body, json::Target record, bool wipe);

std::optional<Refusal> read_query_into(std::string_view query, json::Target record);

}  // namespace body_detail

// Reads a request record from a body whose content type and length the server has passed.
template <class R>
std::expected<R, Refusal> read_body(std::string_view body) {
  R record{};
  if (auto error = json::read_into(body, record, body_detail::kBodyReading))
    return std::unexpected(body_detail::refusal_of(std::move(*error)));
  return record;
}

// Reads a query record (fields of text or optional text only) from a request's raw query.
// Pairs of other keys are ignored; a key given twice is refused; an absent key leaves none.
template <class R>
std::expected<R, Refusal> read_query(std::string_view query) {
  R record{};
  if (auto refused = body_detail::read_query_into(query, json::target_of(record)))
    return std::unexpected(std::move(*refused));
  return record;
}

// A handler that runs with its request record, or answers the refusal without running. A large
// body is read on the blocking pool.
template <class R, class F>
http::Handler with_body(F f) {
  return [f = std::move(f)](http::Request& req) -> boost::asio::awaitable<http::Response> {
    R record{};
    auto refused = co_await body_detail::read_record_async(req.body, json::target_of(record), json::holds_secrets<R>());
    if (refused) co_return refused->response();
    co_return co_await f(req, std::move(record));
  };
}

// A handler that runs with its query record (read before anything else of the request is looked
// at), or answers the refusal without running. Raw-body routes find their bytes in req.body.
template <class Q, class F>
http::Handler with_query(F f) {
  return [f = std::move(f)](http::Request& req) -> boost::asio::awaitable<http::Response> {
    auto record = read_query<Q>(req.query);
    if (!record) co_return record.error().response();
    co_return co_await f(req, std::move(*record));
  };
}

}  // namespace dozez::api
