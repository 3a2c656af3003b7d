/*
 * Serves the chain window kept under the data directory and a small clock drawn from the active
 * World. The window routes do their file work on the blocking pool; the clock is put together in
 * the handler from two separate views of the World.
 */
#include "api/chain_window_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/answer.hpp"
#include "api/body.hpp"
#include "api/requests.hpp"
#include "chain/chain_window.hpp"
#include "runtime/blocking.hpp"
#include "world/memory_log.hpp"
#include "world/view_ops.hpp"

namespace dozez::api {

namespace {

nlohmann::json locked_clock() { return nlohmann::json{{"state", "locked"}}; }

nlohmann::json blockclock(AppState& state) {
  const WorldLookup found = state.active_world();
  // No World to show is a normal state for the clock, so it becomes a body and not the error
  // status of the failed lookup.
  if (!found) return locked_clock();
  world::World& world = **found;
  const std::optional<world::MemoryStatus> memory = world::memory_view(world);
  if (!memory) return locked_clock();
  // Only the memory view decides between locked and alive. When this second view is empty, a
  // default one stands in and the answer still says "alive" with the block count.
  const world::BlockclockView clock = world::blockclock_view(world).value_or(world::BlockclockView{});
  nlohmann::json out;
  out["height"] = memory->blocks;
  // The key is present even without a name, as null, so a client finds the same five keys in each
  // "alive" answer.
  out["name"] = clock.name ? nlohmann::json(*clock.name) : nlohmann::json(nullptr);
  out["operatingSats"] = clock.operating_sats;
  out["reserveSats"] = clock.reserve_sats;
  out["state"] = "alive";
  return out;
}

}  // namespace

Endpoint get_chain_window(std::filesystem::path data_dir) {
  return {[data_dir = std::move(data_dir)](http::Request&) -> boost::asio::awaitable<http::Response> {
    const auto window = co_await runtime::run_blocking([&] { return chain_window::get(data_dir); });
    co_return json_answer(window.to_json());
  }};
}

Endpoint put_chain_window(std::filesystem::path data_dir) {
  auto handler = [data_dir = std::move(data_dir)](
                     http::Request&, ChainWindowBody body) -> boost::asio::awaitable<http::Response> {
    // An absent server stays none, which is distinct from an empty string. The view points into
    // `body`, which lives in the coroutine's frame until the pool work is done.
    std::optional<std::string_view> server;
    if (body.electrum_server) server = *body.electrum_server;
    auto answer = co_await runtime::run_blocking(
        [&]() -> std::expected<chain_window::ChainWindow, daemon_json::Failure> {
          // Saving and reading back share one pool job, and the read happens only after a
          // successful save. The answer is thus what `get` finds, not an echo of the request.
          if (auto saved = chain_window::save(data_dir, body.mode, server); !saved) {
            return std::unexpected(std::move(saved.error()));
          }
          return chain_window::get(data_dir);
        });
    if (!answer) co_return settings_failure(answer.error());
    co_return json_answer(answer->to_json());
  };
  return {with_body<ChainWindowBody>(std::move(handler)), Input::json};
}

Endpoint get_blockclock(std::shared_ptr<AppState> state) {
  return {[state = std::move(state)](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return json_answer(blockclock(*state));
  }};
}

}  // namespace dozez::api
