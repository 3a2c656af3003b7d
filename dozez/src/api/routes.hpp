#pragma once
// The daemon's HTTP API: every built route of the route table (api/table.hpp) registered in the
// table's order with the shared state, and the 16 MiB body limit over them. Start-up adds the UI
// folder as the fallback afterwards, outside the limit.
#include <memory>

#include "api/backup_routes.hpp"
#include "api/engine_routes.hpp"
#include "api/events.hpp"
#include "api/farewell_melt_routes.hpp"
#include "api/install_routes.hpp"
#include "api/daemon_wide_routes.hpp"
#include "api/node_routes.hpp"
#include "api/table.hpp"
#include "api/vram_routes.hpp"
#include "app/app_state.hpp"
#include "http/router.hpp"
#include "runtime/clock.hpp"
#include "vault/create_unlock.hpp"
#include "vault/mint.hpp"
#include "vesk/keystore.hpp"
#include "world/chain_pulse.hpp"

namespace dozez::api {

struct ApiOptions {
  // The cost of the keystore that vault create writes; the default outside tests.
  vesk::keystore::KdfParams keystore_kdf = vesk::keystore::kDefaultKdf;
  // Called before each step of a mint; none outside tests.
  vault::MintProbe mint_probe;
  // Called before the boot of a vault create; none outside tests.
  vault::CreateProbe create_probe;
  // The event stream's keep-alive clock; the steady clock outside tests.
  EventStreamOptions events;
  // Times the pre-birth mind probe; the steady clock when null.
  std::shared_ptr<runtime::Clock> probe_clock;
  // The backup mirror; the process-wide one (mirror::state) when empty.
  MirrorAccess mirror;
  // The voice engine lanes; the process-wide registry (sidecar::registry) when empty.
  SidecarAccess lanes;
  // The node and Electrum reads of the chain dashboard; the daemon's own by default.
  NodeDashboardOptions node_dashboard;
  // The node, miner and clock the self-view reads its pulse from; the daemon's own by default.
  world::ChainReads chain_reads = world::system_chain_reads();
  // The miner of the mining routes; the process-wide one (mining::state) when empty.
  MinerAccess miner;
  // Where the GPU memory routes read NVML, the processes and Ollama; the machine's own by default.
  vram::SummarySources vram;
  // How the melt route removes a buried Vesk's folder.
  MeltRouteOptions melt;
  // The release check and self-update; the daemon's record, release server and installation by
  // default.
  update::Context update;
  // The Ollama job and runtime; the daemon's own by default.
  ollama::Context ollama;
};

// The handlers built so far, by their table name. Throws std::invalid_argument without a state.
Endpoints endpoints(std::shared_ptr<AppState> state, ApiOptions options);

// Registers every built route on `router` in table order, then the body limit over them.
void register_routes(http::Router& router, std::shared_ptr<AppState> state, ApiOptions options);

// A new router holding the API.
std::shared_ptr<http::Router> router(std::shared_ptr<AppState> state, ApiOptions options);

}  // namespace dozez::api
