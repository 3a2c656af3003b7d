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
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "http/message.hpp"
#include "http/router.hpp"
#include "json/utf8.hpp"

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

enum class FieldType { text, optional_text, flag, u64, u32, f64 };

template <class M>
constexpr FieldType field_type() {
  if constexpr (std::same_as<M, std::string>) return FieldType::text;
  else if constexpr (std::same_as<M, std::optional<std::string>>) return FieldType::optional_text;
  else if constexpr (std::same_as<M, bool>) return FieldType::flag;
  else if constexpr (std::same_as<M, std::uint64_t>) return FieldType::u64;
  else if constexpr (std::same_as<M, std::uint32_t>) return FieldType::u32;
  else {
    static_assert(std::same_as<M, double>, "a request field is text, optional text, a flag, u64, u32 or f64");
    return FieldType::f64;
  }
}

// One field of the record being read: where its value goes and how it is read.
struct Slot {
  std::string_view key;
  FieldType type;
  Presence presence;
  void* target;  // the member, of the type `type` names
};

// The slots of `record`'s fields, in declared order.
template <class R>
auto slots_of(R& record) {
  return std::apply(
      [&](const auto&... f) {
        return std::array<Slot, sizeof...(f)>{
            Slot{f.key, field_type<std::remove_cvref_t<decltype(record.*(f.member))>>(), f.presence,
                 static_cast<void*>(&(record.*(f.member)))}...};
      },
      R::fields());
}

// Reads `body` into the slots' record in one pass; the first refusal, or nothing when the record
// is complete.
std::optional<Refusal> read_record(std::string_view body, std::string_view record, std::span<const Slot> slots);
// The same, on the blocking pool when the body is larger than kInlineBodyBytes.
boost::asio::awaitable<std::optional<Refusal>> read_record_async(std::string_view body, std::string_view record,
                                                                 std::span<const Slot> slots);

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
template <class R>
std::expected<R, Refusal> read_body(std::string_view body) {
  R record{};
  const auto slots = body_detail::slots_of(record);
  if (auto refused = body_detail::read_record(body, R::kName, slots)) return std::unexpected(std::move(*refused));
  return record;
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

// A handler that runs with its request record, or answers the refusal without running. A large
// body is read on the blocking pool.
template <class R, class F>
http::Handler with_body(F f) {
  return [f = std::move(f)](http::Request& req) -> boost::asio::awaitable<http::Response> {
    R record{};
    const auto slots = body_detail::slots_of(record);
    auto refused = co_await body_detail::read_record_async(req.body, R::kName, slots);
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
