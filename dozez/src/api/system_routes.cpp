/*
 * Answers the daemon-wide questions about status, vault, loaded Vesks and graveyard. The status
 * and the Vesk list are synchronous handlers, while the vault and the graveyard await disk work on
 * the blocking pool. Every endpoint captures the shared AppState, so the state lives as long as
 * its handler does.
 */
#include "api/system_routes.hpp"

#include "api/answer.hpp"
#include "autostop/mode.hpp"
#include "json/number.hpp"
#include "json/write.hpp"
#include "runtime/blocking.hpp"
#include "store/graveyard.hpp"
#include "world/summary.hpp"

namespace dozez::api {

// The append order is the key order, and each key literal after the first brings its own leading
// comma. With no Vesk, both flags off and 3 connections the text ends in
// "vesk_id":null,"autostop_browser":false,"autostop_node":false,"ui_connections":3}.
std::string SystemStatus::to_text() const {
  using namespace std::string_view_literals;
  std::string out;
  // Just a size hint to spare reallocations; longer text still grows the string.
  out.reserve(160);
  out += R"({"version":)"sv;
  json::append_quoted(out, version);
  out += R"(,"mode":)"sv;
  json::append_quoted(out, mode);
  out += R"(,"vesk_id":)"sv;
  if (vesk_id)
    json::append_quoted(out, *vesk_id);
  else
    out += "null"sv;
  out += R"(,"autostop_browser":)"sv;
  out += autostop_browser ? "true"sv : "false"sv;
  out += R"(,"autostop_node":)"sv;
  out += autostop_node ? "true"sv : "false"sv;
  out += R"(,"ui_connections":)"sv;
  json::append_unsigned(out, ui_connections);
  out += '}';
  return out;
}

SystemStatus system_status(AppState& state) {
  SystemStatus status;
  // Read once, so both flags come from the same reading.
  const autostop::Mode watches = autostop::mode(state.data_dir());
  status.autostop_browser = watches.browser;
  status.autostop_node = watches.node;
  // The default Vesk, not the selected one; none loaded is no error here.
  if (auto world = state.default_world()) status.vesk_id = (*world)->vesk_id();
  status.ui_connections = state.ui_connections()->open.load();
  return status;
}

Endpoint get_system_status(std::shared_ptr<AppState> state) {
  return {http::sync_handler([state](http::Request&) {
    // Text that is not valid UTF-8 makes to_text throw; the poll then gets a 500 with the reason
    // instead of an exception leaving the handler.
    try {
      return http::Response::json(200, system_status(*state).to_text());
    } catch (const json::WriteError& e) {
      return http::Response::text(500, e.what());
    }
  })};
}

Endpoint get_vault(std::shared_ptr<AppState> state) {
  return {[state](http::Request&) -> boost::asio::awaitable<http::Response> {
    // Reads keystore.vk to tell whether it can be one.
    const VaultStatus status = co_await runtime::run_blocking([&] { return state->vault_state(); });
    co_return http::Response::json(200, status.serialize());
  }};
}

Endpoint list_vesks(std::shared_ptr<AppState> state) {
  return {http::sync_handler([state](http::Request&) {
    // Taken once: a Vesk loaded after this is not listed, one removed after it still is.
    const auto worlds = state->worlds();
    // Both conditions count: an unlocked vault without Vesks answers an empty list, and Vesks that
    // are already loaded are listed whatever the vault says.
    if (worlds.empty() && !state->unlocked()) {
      return http::Response::bare(423);
    }
    // Created as an array because a default JSON value would be written as null when nothing is
    // added.
    auto out = nlohmann::ordered_json::array();
    for (const auto& world : worlds) {
      // The summary is looped over because it may be empty; such a Vesk simply adds no element.
      for (const auto& summary : world::summary(*world)) out.push_back(summary);
    }
    return json_answer(out);
  })};
}

Endpoint get_graveyard(std::shared_ptr<AppState> state) {
  return {[state](http::Request&) -> boost::asio::awaitable<http::Response> {
    const auto graves =
        co_await runtime::run_blocking([&] { return store::list_graves(state->data_dir()); });
    // The graves keep the order list_graves gave them, and no graves gives [] rather than null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& grave : graves) out.push_back(store::to_json(grave));
    co_return json_answer(out);
  }};
}

}  // namespace dozez::api
