/*
 * Decides from a route's table name how its Vesk is looked up and how a failed lookup is answered,
 * and checks a route's input against its table row. The header's templates fetch the rule once,
 * while the endpoint is built, and the handler keeps it for its requests. Names are matched as
 * plain strings, so renaming a route means changing the table, kExactIdRoutes and vesk_route_rule
 * together.
 */
#include "api/vesk_frame.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace dozez::api {

namespace {

// The routes that spend, sign, delete or rewrite settings: a stale id must not reach the single
// World left loaded.
constexpr auto kExactIdRoutes = std::to_array<std::string_view>({
    "post_agent_checkpoint",
    "post_agent_levelup",
    "post_agent_badges_claim",
    "post_agent_send_approve",
    "post_agent_send_reject",
    "post_agent_demo_fund",
    "put_agent_settings",
    "put_agent_spend_policy",
    "put_agent_electrum_fallback",
    "put_agent_voice",
    "post_agent_voice_clip",
    "post_agent_voice_audition_keep",
    "post_agent_voice_use",
    "put_agent_voice_name",
    "delete_agent_voice",
    "post_agent_avatar",
    "delete_agent_avatar",
    "post_agent_farewell",
    "post_agent_melt",
});

// Null when no row matches; table_input turns that into the exception.
const RouteRow* row_named(std::string_view handler) {
  for (const RouteRow& row : route_table()) {
    if (row.handler == handler) return &row;
  }
  return nullptr;
}

}  // namespace

std::span<const std::string_view> exact_id_routes() { return kExactIdRoutes; }

// post_agent_melt gives {true, melt} and get_agent_voice gives {false, bare}. A new route that
// writes must be added to kExactIdRoutes, because an unlisted name silently gets the single-World
// fallback.
VeskRouteRule vesk_route_rule(std::string_view handler) {
  VeskRouteRule rule;
  rule.exact_id = std::ranges::find(kExactIdRoutes, handler) != kExactIdRoutes.end();
  if (handler == "post_agent_farewell") rule.on_failure = LookupAnswer::farewell;
  if (handler == "post_agent_melt") rule.on_failure = LookupAnswer::melt;
  if (handler == "post_agent_avatar") rule.on_failure = LookupAnswer::locked_text;
  return rule;
}

WorldLookup look_up_vesk(AppState& state, const VeskRouteRule& rule, std::string_view id) {
  return rule.exact_id ? state.world_exact(id) : state.world(id);
}

http::Response lookup_answer(const VeskRouteRule& rule, LookupError error) {
  switch (rule.on_failure) {
    case LookupAnswer::bare: return lookup_failure(error);
    // The enumerator's number is sent as the HTTP status, so LookupError must keep status codes as
    // its values.
    case LookupAnswer::locked_text: return http::Response::text(static_cast<int>(error), std::string(kAvatarLocked));
    // The error is dropped here and for melt: a locked vault and an unknown id get the same 400.
    case LookupAnswer::farewell: return refused_json(kNoVeskToFarewell);
    case LookupAnswer::melt: return refused_json(kNoVeskToMelt);
  }
  return lookup_failure(error);
}

namespace frame_detail {

Input table_input(std::string_view handler) {
  const RouteRow* row = row_named(handler);
  if (!row) throw std::logic_error("no route named " + std::string(handler));
  return row->input;
}

// Also throws, through table_input, when no row has the name.
void require_input(std::string_view handler, Input expected) {
  if (table_input(handler) != expected) {
    throw std::logic_error("route " + std::string(handler) + " takes another input than its frame");
  }
}

}  // namespace frame_detail

}  // namespace dozez::api
