#pragma once
// GET /v1/node/mempool  get_node_mempool  [{"txid","vsize","kind"[,"own"]}]
// The local node's mempool, whatever the chain mode: at most 600 rows (the largest first when
// cut), up to 20 new transactions classified per request, and payments to a loaded Vesk
// labelled and queued for the incoming-payment watcher. A node that fails or stays silent (10 s a
// call) gives [] and leaves the kind cache as it was.
#include <memory>
#include <string>
#include <vector>

#include "api/node_routes.hpp"
#include "api/table.hpp"
#include "app/app_state.hpp"
#include "node/mempool.hpp"

namespace dozez::api {

// The receiving address and display name of every loaded Vesk whose wallet reads and has one.
std::vector<node::OwnAddress> own_addresses(AppState& state);

// The answer's body for one request.
boost::asio::awaitable<nlohmann::ordered_json> mempool_answer(std::vector<node::OwnAddress> own, NodeDashboardOptions options);

Endpoint get_node_mempool(std::shared_ptr<AppState> state, NodeDashboardOptions options);

}  // namespace dozez::api
