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
// The detail names the key at fault, the reason and where reading stopped ("text: invalid type:
// integer `5`, expected a string at line 1 column 10"). It never quotes a string from the body:
// bodies carry passphrases and API keys.
//
// A record lists its fields, in declared order, from a static fields() function:
//   struct ChatBody {
//     std::string text;
//     static constexpr std::string_view kName = "ChatBody";
//     static constexpr auto fields() { return std::tuple{field("text", &ChatBody::text)}; }
//   };
// Field types: std::string (text), bool (flag), std::uint64_t, std::uint32_t, double and
// std::optional<std::string> (text or null).
#include <boost/asio/awaitable.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "http/message.hpp"
#include "http/router.hpp"
#include "json/read.hpp"
#include "json/utf8.hpp"

namespace dozez::api {

inline constexpr std::string_view kParseRefusal = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kShapeRefusal =
    "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryRefusal = "Failed to deserialize query string: ";

// A refused input: the status and the plain-text message answered in place of the handler.
struct Refusal {
  int status = 400;
  std::string message;

  http::Response response() const { return http::Response::text(status, message); }
};

enum class Presence {
  required,   // the key must be present (and the element in the array form)
  defaulted,  // absent: the field keeps its default; may be left off the end of the array form
  absent_none,  // absent key: none; unlike `defaulted`, the element cannot be left off an array
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member,
                            Presence presence = Presence::required) {
  return {key, member, presence};
}

namespace body_detail {

// Reads one value by its field type; the reason on refusal ("invalid type: ...").
std::optional<std::string> read_value(const json::Value& v, std::string& out);
std::optional<std::string> read_value(const json::Value& v, std::optional<std::string>& out);
std::optional<std::string> read_value(const json::Value& v, bool& out);
std::optional<std::string> read_value(const json::Value& v, std::uint64_t& out);
std::optional<std::string> read_value(const json::Value& v, std::uint32_t& out);
std::optional<std::string> read_value(const json::Value& v, double& out);

// "invalid type: integer `5`, expected struct ChatBody"
std::string wrong_top_level(const json::Value& v, std::string_view record);
// "invalid length 0, expected struct AnnouncerToggle with 1 element"
std::string invalid_length(std::size_t read, std::string_view record, std::size_t fields);

Refusal syntax_refusal(const json::ReadError& e);
Refusal shape_refusal(std::string_view key, std::string_view reason, json::Position where);
Refusal too_many_elements(std::string_view record, std::size_t fields, json::Position where);

Refusal query_refusal(std::string_view reason);

template <class F>
concept QueryField = std::same_as<F, std::string> || std::same_as<F, std::optional<std::string>>;

// Calls f(index, field) for each field in declared order until one answers true; whether one did.
template <class Tuple, class F>
bool any_field(const Tuple& fields, F&& f) {
  return std::apply(
      [&](const auto&... each) {
        std::size_t i = 0;
        return (f(i++, each) || ...);
      },
      fields);
}

}  // namespace body_detail

// Reads a request record from a body whose content type and length the server has passed.
// Members are taken in the order they stand and reading stops at the first refusal.
template <class R>
std::expected<R, Refusal> read_body(std::string_view body) {
  using body_detail::any_field;
  using body_detail::shape_refusal;

  auto parsed = json::parse_first(body);
  if (!parsed) return std::unexpected(body_detail::syntax_refusal(parsed.error()));
  const json::Value& root = *parsed;

  constexpr auto fields = R::fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  R record{};
  std::optional<Refusal> refused;
  auto read_field = [&](const auto& f, const json::Value& v) {
    if (auto reason = body_detail::read_value(v, record.*(f.member))) {
      refused = shape_refusal(f.key, *reason, v.end);
    }
  };

  if (root.kind == json::Value::Kind::Object) {
    std::array<bool, n> seen{};
    for (const auto& member : root.members) {
      // Keys compare byte for byte; a key the record does not have is passed over.
      any_field(fields, [&](std::size_t i, const auto& f) {
        if (member.key != f.key) return false;
        if (seen[i]) {
          refused = shape_refusal({}, "duplicate field `" + member.key + "`", member.key_end);
        } else {
          seen[i] = true;
          read_field(f, member.value);
        }
        return true;
      });
      if (refused) return std::unexpected(std::move(*refused));
    }
    any_field(fields, [&](std::size_t i, const auto& f) {
      if (seen[i] || f.presence != Presence::required) return false;
      refused = shape_refusal({}, "missing field `" + std::string(f.key) + "`", root.end);
      return true;
    });
    if (refused) return std::unexpected(std::move(*refused));
    return record;
  }

  if (root.kind == json::Value::Kind::Array) {
    // The elements are the fields in declared order.
    const std::size_t given = root.items.size();
    any_field(fields, [&](std::size_t i, const auto& f) {
      if (i < given) {
        read_field(f, root.items[i]);
        return refused.has_value();
      }
      if (f.presence == Presence::defaulted) return false;
      refused = shape_refusal({}, body_detail::invalid_length(given, R::kName, n), root.end);
      return true;
    });
    if (refused) return std::unexpected(std::move(*refused));
    if (given > n) return std::unexpected(body_detail::too_many_elements(R::kName, n, root.end));
    return record;
  }

  return std::unexpected(shape_refusal({}, body_detail::wrong_top_level(root, R::kName), root.end));
}

// Reads a query record (fields of text or optional text only) from a request's raw query.
// Pairs of other keys are ignored; a key given twice is refused; an absent key leaves none.
template <class R>
std::expected<R, Refusal> read_query(std::string_view query) {
  using body_detail::any_field;

  constexpr auto fields = R::fields();
  R record{};
  std::array<bool, std::tuple_size_v<decltype(fields)>> seen{};
  std::optional<Refusal> refused;
  for (auto& [key, value] : http::parse_query(query)) {
    any_field(fields, [&](std::size_t i, const auto& f) {
      static_assert(body_detail::QueryField<std::remove_cvref_t<decltype(record.*(f.member))>>);
      if (key != f.key) return false;
      if (seen[i]) {
        refused = body_detail::query_refusal("duplicate field `" + key + "`");
      } else if (!json::is_valid_utf8(value)) {
        refused = body_detail::query_refusal("invalid UTF-8 in field `" + key + "`");
      } else {
        seen[i] = true;
        record.*(f.member) = std::move(value);
      }
      return true;
    });
    if (refused) return std::unexpected(std::move(*refused));
  }
  any_field(fields, [&](std::size_t i, const auto& f) {
    if (seen[i] || f.presence != Presence::required) return false;
    refused = body_detail::query_refusal("missing field `" + std::string(f.key) + "`");
    return true;
  });
  if (refused) return std::unexpected(std::move(*refused));
  return record;
}

// A handler that runs with its request record, or answers the refusal without running.
template <class R, class F>
http::Handler with_body(F f) {
  return [f = std::move(f)](http::Request& req) -> boost::asio::awaitable<http::Response> {
    auto record = read_body<R>(req.body);
    if (!record) co_return record.error().response();
    co_return co_await f(req, std::move(*record));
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
