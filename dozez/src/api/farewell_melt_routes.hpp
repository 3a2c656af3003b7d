#pragma once
// A Vesk's end, and its backup:
//   POST /v1/vesks/:id/farewell  FarewellBody; 200 {"text"}: the last words its mind chose
//   POST /v1/vesks/:id/melt      MeltBody; 200 {"txid"}: melted, swept and buried
//   GET  /v1/vesks/:id/backup    200 with the zip archive; 404 with a plain text
// Farewell and melt answer a failed lookup and their refusals with 400 {"error"}; a melt once
// the orderly exit has begun with 503 {"error"}, as the act routes do. The backup
// does no lookup at all: it reads the Vesk's folder, so it also works while the vault is locked.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/table.hpp"
#include "app/app_state.hpp"
#include "store/layout.hpp"

namespace dozez::api {

// How the melt removes a buried Vesk's folder: store::remove_vesk_dir unless steps are given.
struct MeltRouteOptions {
  std::optional<store::detail::RemoveSteps> remove_steps;
};

Endpoint post_agent_farewell(std::shared_ptr<AppState> state);
Endpoint post_agent_melt(std::shared_ptr<AppState> state, MeltRouteOptions options = {});
Endpoint get_agent_backup(std::shared_ptr<AppState> state);

// The headstone limit the mind is told for a tombstone prefix of `prefix_bytes` bytes:
// max(80, (220 − P) − 24), each subtraction stopping at 0.
std::size_t headstone_limit(std::size_t prefix_bytes);

// `name` inside a double-quoted header parameter: '"' and '\' escaped, control characters
// dropped.
std::string quoted_header_value(std::string_view name);

}  // namespace dozez::api
