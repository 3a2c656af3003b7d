#include "api/act_routes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "acts/badges.hpp"
#include "acts/checkpoint.hpp"
#include "acts/frame.hpp"
#include "acts/level_up.hpp"
#include "acts/send_approved.hpp"
#include "api/requests.hpp"
#include "api/vesk_frame.hpp"
#include "world/operations.hpp"
#include "world/send_ops.hpp"
#include "world/spawn.hpp"

namespace dozez::api {
namespace {

// A route that starts `task` on its own handle of the World, detached: every request starts one
// more, and whatever the act decides about overlap or readiness it says itself. Refused with 503
// once the orderly exit has begun.
template <class Task>
Endpoint act_start_route(std::shared_ptr<AppState> state, std::string_view handler, std::string_view what,
                         Task task) {
  return vesk_route(std::move(state), handler, [what, task](http::Request&, world::WorldPtr world) {
    if (acts::shutting_down()) return http::Response::json_error(503, kNoActsNow);
    world::spawn(world, std::string(what), task(world));
    return accepted();
  });
}

}  // namespace

Endpoint post_agent_checkpoint(std::shared_ptr<AppState> state) {
  return act_start_route(std::move(state), "post_agent_checkpoint", "the checkpoint", acts::checkpoint_task);
}

Endpoint post_agent_levelup(std::shared_ptr<AppState> state) {
  return act_start_route(std::move(state), "post_agent_levelup", "the level-up", acts::level_up_task);
}

Endpoint post_agent_badges_claim(std::shared_ptr<AppState> state) {
  return act_start_route(std::move(state), "post_agent_badges_claim", "the badge claim",
                         acts::badge_claim_task);
}

Endpoint post_agent_send_approve(std::shared_ptr<AppState> state) {
  return vesk_query_only_route<SendApproveQuery>(
      std::move(state), "post_agent_send_approve",
      [](http::Request&, world::WorldPtr world, SendApproveQuery query) {
        if (acts::shutting_down()) return http::Response::json_error(503, kNoActsNow);
        // Only the payment held as the request arrives, or the one the owner named: one proposed
        // meanwhile is never sent unseen. Nothing held: an empty txid matches nothing.
        std::optional<std::string> txid = std::move(query.txid);
        if (!txid) {
          auto held = world::pending_send(*world).value_or(std::nullopt);
          txid = held ? held->txid : std::string();
        }
        world::spawn(world, "the approved send",
                     acts::send_approved_task(world, std::move(txid)));
        return accepted();
      });
}

Endpoint post_agent_send_reject(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "post_agent_send_reject",
                    [](http::Request&, world::WorldPtr world) {
                      world::reject_send(world);
                      return accepted();
                    });
}

Endpoint post_agent_demo_fund(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "post_agent_demo_fund",
                    [](http::Request&, world::WorldPtr world) -> boost::asio::awaitable<http::Response> {
                      if (!co_await world::demo_fund(std::move(world))) co_return http::Response::bare(500);
                      co_return accepted();
                    });
}

}  // namespace dozez::api
