/*
 * Serves the state reads of a Vesk through a single switch. Each endpoint keeps only the enum
 * value of its read, and the coroutine uses it to choose the World operation and the way its
 * result becomes an answer. Some results go through snapshot_answer together with the read's name,
 * the others are serialised directly.
 */
#include "api/state_routes.hpp"

#include <stdexcept>
#include <utility>

#include "api/vesk_frame.hpp"
#include "runtime/blocking.hpp"
#include "tools/catalogue_json.hpp"
#include "world/badges.hpp"
#include "world/memory_log.hpp"
#include "world/view_ops.hpp"

namespace dozez::api {

// A coroutine only for the sake of the block list; the other cases finish without suspending.
boost::asio::awaitable<http::Response> state_answer(VeskRead read, world::World& world) {
  switch (read) {
    case VeskRead::self: co_return json_answer(nlohmann::ordered_json(world::self_view(world)));
    case VeskRead::memory: co_return snapshot_answer(read, world::memory_view(world));
    case VeskRead::memory_blocks: {
      // One decryption and up to one prefix root per entry: never on an I/O thread.
      auto rows = co_await runtime::run_blocking([&world] { return world::memory_blocks(world); });
      co_return snapshot_answer(read, rows);
    }
    case VeskRead::quests: co_return snapshot_answer(read, world::quests(world));
    case VeskRead::progress: co_return json_answer(nlohmann::ordered_json(world::progress(world)));
    case VeskRead::wallet: co_return snapshot_answer(read, world::wallet_view(world));
    case VeskRead::badges: co_return json_answer(nlohmann::ordered_json(world::badges(world)));
    case VeskRead::toolset: co_return json_answer(nlohmann::ordered_json(world::toolset(world)));
    default: break;
  }
  // VeskRead also names reads served elsewhere, such as settings; passing one of those ends here
  // when the answer is awaited, not at registration.
  throw std::logic_error("not a state read");
}

Endpoint get_agent_state(std::shared_ptr<AppState> state, const StateRoute& route) {
  // Copied out because the handler outlives this call and should not depend on the `route`
  // reference.
  const VeskRead read = route.read;
  return vesk_route(std::move(state), route.handler,
                    [read](http::Request&, world::WorldPtr world) -> boost::asio::awaitable<http::Response> {
                      co_return co_await state_answer(read, *world);
                    });
}

}  // namespace dozez::api
