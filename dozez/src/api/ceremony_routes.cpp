/*
 * Shows the birth ceremony and advances it. Both handlers pass a small function to
 * on_default_world, which supplies the World to act on, so neither takes an id from the request.
 */
#include "api/ceremony_routes.hpp"

#include "api/default_world.hpp"
#include "world/birth.hpp"
#include "world/view_ops.hpp"

namespace dozez::api {

Endpoint get_ceremony(std::shared_ptr<AppState> state) {
  return {[state = std::move(state)](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return co_await on_default_world(*state, [](const world::WorldPtr& world) {
      const auto view = world::ceremony_view(*world);
      // An empty view is kept apart from a ceremony state: it must not be dereferenced, and it
      // answers 500.
      if (!view) return http::Response::bare(500);
      return json_answer(nlohmann::ordered_json(*view));
    });
  }};
}

Endpoint advance_ceremony(std::shared_ptr<AppState> state) {
  return {[state = std::move(state)](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return co_await on_default_world(*state, [](const world::WorldPtr& world) {
      // Its events and the birth task leave from here; a poisoned World takes no step.
      world::ceremony_advance(world);
      return http::Response::bare(202);
    });
  }};
}

}  // namespace dozez::api
