/*
 * Turns a data folder's chain mode into a ready back end in two steps. plan_backend does the
 * reading that can fail and hands the error back as text; build_backend takes the plan by value
 * and moves out the one field its mode needs, so mode and fields must have been filled together.
 */
#include "chain/backend_plan.hpp"

#include <utility>

#include "chain/backend_forms.hpp"
#include "chain/sim.hpp"
#include "runtime/console.hpp"

namespace dozez::chain {

using chain_window::ChainMode;

std::expected<BackendPlan, std::string> plan_backend(const std::filesystem::path& data_dir) {
  BackendPlan plan;
  plan.mode = chain_window::chain_mode(data_dir);
  switch (plan.mode) {
    case ChainMode::Node: {
      plan.detail = node_datadir();
      auto config = node_config(plan.detail);
      if (!config) return std::unexpected(std::move(config.error()));
      // Reached only with a configuration in hand, so a Node plan always carries one and
      // build_backend can dereference it without a test.
      plan.node = std::move(*config);
      break;
    }
    case ChainMode::Electrum:
      plan.detail = chain_window::electrum_server(data_dir);
      break;
    case ChainMode::Sim:
      plan.sim_ledger = sim_ledger_of(data_dir);
      break;
  }
  return plan;
}

std::shared_ptr<ChainBackend> build_backend(BackendPlan plan, bool synced, std::uint64_t saved_sats,
                                            const std::vector<std::string>& saved_token_txids,
                                            const std::string& address,
                                            std::chrono::steady_clock::time_point started) {
  switch (plan.mode) {
    case ChainMode::Node:
      console::progress("chain backend = LocalNode (" + plan.detail + ")");
      return make_local_node(std::move(*plan.node));
    case ChainMode::Electrum:
      console::progress("chain backend = Electrum (" + plan.detail + ") — nodeless window");
      return make_electrum(std::move(plan.detail));
    case ChainMode::Sim:
      break;
  }
  console::progress("chain backend = Sim");
  auto backend = make_sim(synced, started, std::move(plan.sim_ledger));
  // The books are opened for the address before the back end is returned, so its holder never gets
  // one without them.
  sim_open(std::get<Sim>(backend->form()).chain, address, saved_sats, saved_token_txids);
  return backend;
}

}  // namespace dozez::chain
