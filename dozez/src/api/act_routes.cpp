#include "api/act_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "acts/send_approved.hpp"
#include "api/requests.hpp"
#include "api/vesk_frame.hpp"
#include "world/operations.hpp"
#include "world/send_ops.hpp"
#include "world/spawn.hpp"

namespace dozez::api {

Endpoint post_agent_send_approve(std::shared_ptr<AppState> state) {
  return vesk_query_only_route<SendApproveQuery>(
      std::move(state), "post_agent_send_approve",
      [](http::Request&, world::WorldPtr world, SendApproveQuery query) {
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
                    [](http::Request&, world::WorldPtr world) {
                      world::demo_fund(*world);
                      return accepted();
                    });
}

}  // namespace dozez::api
