/*
 * Gathers the loaded wallets' addresses, asks the node for its mempool and lets
 * node::mempool_listing turn both into the rows of the JSON answer.
 */
#include "api/mempool_route.hpp"

#include <utility>

#include "api/answer.hpp"
#include "world/operations.hpp"
#include "world/view_ops.hpp"

namespace dozez::api {

std::vector<node::OwnAddress> own_addresses(AppState& state) {
  std::vector<node::OwnAddress> own;
  for (const world::WorldPtr& world : state.worlds()) {
    auto wallet = world::wallet_view(*world);
    if (!wallet || wallet->address.empty()) continue;
    own.push_back({std::move(wallet->address), world::display_name(*world)});
  }
  return own;
}

boost::asio::awaitable<nlohmann::ordered_json> mempool_answer(std::vector<node::OwnAddress> own, NodeDashboardOptions options) {
  nlohmann::json params = nlohmann::json::array();
  // The `true` asks for the verbose form, an object keyed by txid; the plain form is an array of
  // ids, which the is_object check below would reject.
  params.push_back(true);
  const auto mempool = co_await dashboard_node_call(options, "getrawmempool", std::move(params));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (!mempool || !mempool->is_object()) co_return out;
  // Refers to `options` in this coroutine's frame, which lasts until the awaited listing is done.
  node::NodeCall call = [&options](std::string method, nlohmann::json p) {
    return dashboard_node_call(options, std::move(method), std::move(p));
  };
  const std::vector<node::MempoolRow> rows = co_await node::mempool_listing(
      *mempool, std::move(own), std::move(call), {options.kind_cache, options.own_txs, options.sightings});
  for (const node::MempoolRow& row : rows) out.push_back(row.to_json());
  co_return out;
}

Endpoint get_node_mempool(std::shared_ptr<AppState> state, NodeDashboardOptions options) {
  return {[state = std::move(state), options = std::move(options)](http::Request&) -> boost::asio::awaitable<http::Response> {
    // `options` is copied, not moved: the endpoint needs it again for the next request.
    co_return json_answer(co_await mempool_answer(own_addresses(*state), options));
  }};
}

}  // namespace dozez::api
