#pragma once
// The frame of every route under /v1/vesks/:id/. A request is taken in this order:
//   1. the path: a segment that does not decode is refused by the router (400); `:id` is used
//      as sent, neither trimmed nor checked;
//   2. the body or query, read into its record by api/body.hpp (415, 413, 400, 422), so a bad
//      request is refused before the lookup, also while the vault is locked;
//   3. the lookup of the Vesk, by the route's rule below; the worlds lock is released before the
//      route's own work and the route holds its own handle on the World, so a World melted
//      meanwhile serves the request to its end;
//   4. the route's work, which starts what outlives the request through world::spawn;
//   5. the answer, in one of the forms below.
//
// Lookup rules, by the route's table name: most routes take AppState::world (the single loaded
// World answers for any id). The routes that spend, sign, delete or rewrite settings take
// AppState::world_exact, so an id left over from a melted Vesk never reaches the other one.
// A failed lookup is answered bare (423, 404), except by the farewell and melt routes (400 with
// a JSON error of their own) and the avatar upload (the status with the text "locked").
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/answer.hpp"
#include "api/body.hpp"
#include "api/table.hpp"
#include "api/vesk_answers.hpp"
#include "app/app_state.hpp"
#include "http/message.hpp"
#include "world/world.hpp"

namespace dozez::api {

inline constexpr std::string_view kNoVeskToFarewell = "there's no Vesk to say goodbye";
inline constexpr std::string_view kNoVeskToMelt = "there's no Vesk to melt";
inline constexpr std::string_view kAvatarLocked = "locked";

// How a route answers a lookup that found no World.
enum class LookupAnswer {
  bare,          // the status alone: 423 or 404
  locked_text,   // the status with the plain text "locked" (the avatar upload)
  farewell,      // 400 {"error": kNoVeskToFarewell}
  melt,          // 400 {"error": kNoVeskToMelt}
};

// What the frame does for one per-Vesk route.
struct VeskRouteRule {
  bool exact_id = false;  // AppState::world_exact in place of AppState::world
  LookupAnswer on_failure = LookupAnswer::bare;

  friend bool operator==(const VeskRouteRule&, const VeskRouteRule&) = default;
};

// The rule of the route with this table name (the single-World fallback and a bare answer for
// any name the frame does not list).
VeskRouteRule vesk_route_rule(std::string_view handler);

// The table names of the routes that require the exact id.
std::span<const std::string_view> exact_id_routes();

// Step 3: the World of `id` under `rule`.
WorldLookup look_up_vesk(AppState& state, const VeskRouteRule& rule, std::string_view id);

// Answer forms.
//
// 202 with an empty body: the write or start was accepted (also when it then did nothing).
inline http::Response accepted() { return http::Response::bare(202); }
// A failed lookup, in the route's form.
http::Response lookup_answer(const VeskRouteRule& rule, LookupError error);
// 400 with a plain-text message: a refused operation.
inline http::Response refused(std::string message) { return http::Response::text(400, std::move(message)); }
// 400 with {"error": message}: the farewell and melt refusals.
inline http::Response refused_json(std::string_view message) { return http::Response::json_error(400, message); }
// The others: json_answer (200 with compact JSON, api/answer.hpp), snapshot_answer and
// poisoned_answer (a read of a World snapshot, 500 when poisoned; api/vesk_answers.hpp).

namespace frame_detail {

// The input of the table row named `handler`; std::logic_error when no row has that name.
Input table_input(std::string_view handler);
// Checks that the row named `handler` takes `expected` (std::logic_error otherwise).
void require_input(std::string_view handler, Input expected);
// The input of a route without a record (none, or raw bytes); std::logic_error for another.
Input plain_input(std::string_view handler);

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<boost::asio::awaitable<T>> : std::true_type {};

// Steps 3 to 5: the lookup, then the route's work with the World and the record, if any,
// whether it answers at once or awaits.
template <class F, class... R>
boost::asio::awaitable<http::Response> on_vesk(AppState& state, VeskRouteRule rule, const F& f, http::Request& req,
                                               R... record) {
  auto found = look_up_vesk(state, rule, req.param("id"));
  if (!found) co_return lookup_answer(rule, found.error());
  if constexpr (is_awaitable<std::invoke_result_t<const F&, http::Request&, world::WorldPtr, R...>>::value) {
    co_return co_await f(req, std::move(*found), std::move(record)...);
  } else {
    co_return f(req, std::move(*found), std::move(record)...);
  }
}

// The frame after a record is read.
template <class F>
auto after_record(std::shared_ptr<AppState> state, std::string_view handler, F f) {
  return [state = std::move(state), rule = vesk_route_rule(handler), f = std::move(f)](
             http::Request& req, auto record) -> boost::asio::awaitable<http::Response> {
    co_return co_await on_vesk(*state, rule, f, req, std::move(record));
  };
}

}  // namespace frame_detail

// A per-Vesk route without a record: `f(http::Request&, world::WorldPtr)` gives the answer,
// directly or as an awaitable. Its input (none, or the raw bytes in req.body) is its table row's.
template <class F>
Endpoint vesk_route(std::shared_ptr<AppState> state, std::string_view handler, F f) {
  const Input input = frame_detail::plain_input(handler);
  http::Handler h = [state = std::move(state), rule = vesk_route_rule(handler),
                     f = std::move(f)](http::Request& req) -> boost::asio::awaitable<http::Response> {
    co_return co_await frame_detail::on_vesk(*state, rule, f, req);
  };
  return {std::move(h), input};
}

// A per-Vesk route with a JSON body: `f(http::Request&, world::WorldPtr, R)`. The body is read
// into R before the lookup.
template <class R, class F>
Endpoint vesk_body_route(std::shared_ptr<AppState> state, std::string_view handler, F f) {
  frame_detail::require_input(handler, Input::json);
  return {with_body<R>(frame_detail::after_record(std::move(state), handler, std::move(f))), Input::json};
}

// A per-Vesk route with raw bytes and a query record: `f(http::Request&, world::WorldPtr, Q)`.
// The query is read before the lookup; the bytes are in req.body.
template <class Q, class F>
Endpoint vesk_query_route(std::shared_ptr<AppState> state, std::string_view handler, F f) {
  frame_detail::require_input(handler, Input::raw_query);
  return {with_query<Q>(frame_detail::after_record(std::move(state), handler, std::move(f))), Input::raw_query};
}

// A per-Vesk route with a query record and no body: `f(http::Request&, world::WorldPtr, Q)`.
// The query is read before the lookup.
template <class Q, class F>
Endpoint vesk_query_only_route(std::shared_ptr<AppState> state, std::string_view handler, F f) {
  frame_detail::require_input(handler, Input::query);
  return {with_query<Q>(frame_detail::after_record(std::move(state), handler, std::move(f))), Input::query};
}

}  // namespace dozez::api
