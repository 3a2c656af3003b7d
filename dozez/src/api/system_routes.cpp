#include "api/system_routes.hpp"

#include "api/answer.hpp"
#include "autostop/mode.hpp"
#include "json/write.hpp"
#include "runtime/blocking.hpp"
#include "store/graveyard.hpp"
#include "world/summary.hpp"

namespace dozez::api {

nlohmann::ordered_json SystemStatus::to_json() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["mode"] = mode;
  out["vesk_id"] = json::or_null(vesk_id);
  out["autostop_browser"] = autostop_browser;
  out["autostop_node"] = autostop_node;
  out["ui_connections"] = ui_connections;
  return out;
}

SystemStatus system_status(AppState& state) {
  SystemStatus status;
  const autostop::Mode watches = autostop::mode(state.data_dir());
  status.autostop_browser = watches.browser;
  status.autostop_node = watches.node;
  // The default Vesk, not the selected one; none loaded is no error here.
  if (auto world = state.default_world()) status.vesk_id = (*world)->vesk_id();
  status.ui_connections = state.ui_connections()->open.load();
  return status;
}

Endpoint get_system_status(std::shared_ptr<AppState> state) {
  return {http::sync_handler([state](http::Request&) { return json_answer(system_status(*state).to_json()); })};
}

Endpoint get_vault(std::shared_ptr<AppState> state) {
  return {http::sync_handler(
      [state](http::Request&) { return http::Response::json(200, state->vault_state().serialize()); })};
}

Endpoint list_vesks(std::shared_ptr<AppState> state) {
  return {http::sync_handler([state](http::Request&) {
    // Taken once: a Vesk loaded after this is not listed, one removed after it still is.
    const auto worlds = state->worlds();
    if (worlds.empty() && state->vault_state().state != VaultState::Unlocked) {
      return http::Response::bare(423);
    }
    auto out = nlohmann::ordered_json::array();
    for (const auto& world : worlds) {
      for (const auto& summary : world::summary(*world)) out.push_back(summary);
    }
    return json_answer(out);
  })};
}

Endpoint get_graveyard(std::shared_ptr<AppState> state) {
  return {[state](http::Request&) -> boost::asio::awaitable<http::Response> {
    const auto graves =
        co_await runtime::run_blocking([&] { return store::list_graves(state->data_dir()); });
    auto out = nlohmann::ordered_json::array();
    for (const auto& grave : graves) out.push_back(store::to_json(grave));
    co_return json_answer(out);
  }};
}

}  // namespace dozez::api
