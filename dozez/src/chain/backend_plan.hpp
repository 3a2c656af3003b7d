#pragma once
// Choosing and building a Vesk's ChainBackend from the chain mode. The choice is resolved first
// and the back end built later, so that a node configuration that cannot be read fails the
// opening of a World before any file of the Vesk is touched.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/backend.hpp"
#include "chain/chain_window.hpp"
#include "chain/node_conf.hpp"

namespace dozez::chain {

// What build_backend makes; only plan_backend fills it in.
struct BackendPlan {
  chain_window::ChainMode mode = chain_window::ChainMode::Sim;
  std::optional<NodeConfig> node;  // in Node mode
  std::string detail;              // the node's configuration path, or the Electrum server
  std::shared_ptr<SimLedger> sim_ledger;  // in Sim mode: the data folder's
};

// The chain mode of `data_dir` (its daemon.json, overridden by VESKS_CHAIN) resolved: the node's
// configuration read in "node" mode, the server named in "electrum" mode, the folder's ledger
// found (read at its first use) in "sim" mode. Fails only in "node" mode, with the
// configuration's error text. File work.
std::expected<BackendPlan, std::string> plan_backend(const std::filesystem::path& data_dir);

// Builds the planned back end and prints its line ("dozez: chain backend = ..."). The simulated
// chain keeps its books in the data folder's ledger, which outlives the World and the run: it
// starts synced when `synced`, and the first World of `address` on those books finds the balance
// the Vesk saved, `saved_sats` (when not 0), paid to it in one coin, and output 0 of each of
// `saved_token_txids` (the covenant and minting token it saved) held for it where the books do
// not know them; a World opened again (a lock and unlock, a second open, the next run) finds the
// books as they are. Its sync ramp runs from `started` on the steady clock of the World that
// holds it. File work.
std::shared_ptr<ChainBackend> build_backend(BackendPlan plan, bool synced, std::uint64_t saved_sats,
                                            const std::vector<std::string>& saved_token_txids,
                                            const std::string& address,
                                            std::chrono::steady_clock::time_point started);

}  // namespace dozez::chain
