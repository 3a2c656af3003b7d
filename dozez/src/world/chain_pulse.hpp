#pragma once
// The World's read-only bridge to the local Bitcoin Cash node, so that whatever a Vesk says about
// the chain comes from its node at the moment it thinks: one RPC call with the Vesk's own refusal
// texts, the one-line pulse of the chain for the prompt, a plain explanation of a transaction,
// the transaction ids an owner's line mentions and the status lines of an address history.
//
// The node is the one configured on this machine, found afresh for every call, whatever the
// Vesk's chain mode; only a transaction of the simulated chain is read from its books. None of
// these take the World's state lock except the short read of its address; node calls are made
// one after another, never in parallel.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "chain/node_conf.hpp"
#include "electrum/queries.hpp"
#include "llm/mind.hpp"
#include "mining/status.hpp"
#include "runtime/wall_clock.hpp"
#include "world/world.hpp"

namespace dozez::world {

// What the chain reads consult besides the World. The daemon uses system_chain_reads(); tests
// hand in their own node discovery, client limits, miner status and clock.
struct ChainReads {
  chain::NodeDirSources node_dir = chain::system_node_dir_sources();
  http_client::ClientOptions node_client = chain::node_client_options();
  std::function<mining::MiningStatus()> miner = &mining::status;
  std::shared_ptr<const runtime::WallClock> clock = runtime::system_wall_clock();
};
const ChainReads& system_chain_reads();

inline constexpr std::string_view kNodeLessText =
    "I can only read the node when I'm hosted on one — I'm running node-less right now.";
inline constexpr std::string_view kNodeSilentPrefix = "the node didn't answer — ";

using NodeRead = std::expected<nlohmann::json, std::string>;

// One JSON-RPC call to the local node: its result, or the node-less text (no configuration could
// be built; the cause is not shown) or kNodeSilentPrefix followed by the call's error.
boost::asio::awaitable<NodeRead> node_for_tools(World& world, std::string method, nlohmann::json params,
                                                const ChainReads& reads = system_chain_reads());
// Transaction `txid` in the node's verbose form ("getrawtransaction" [txid, true]): from the
// books of the simulated chain when the Vesk is on it and the books hold it, else from the node
// as node_for_tools asks.
boost::asio::awaitable<NodeRead> transaction_for_tools(World& world, std::string txid,
                                                       const ChainReads& reads = system_chain_reads());
// The same call on the node's watch-only wallet (chain::kWatchWallet).
boost::asio::awaitable<NodeRead> watch_wallet_for_tools(World& world, std::string method, nlohmann::json params,
                                                        const ChainReads& reads = system_chain_reads());

// "tip block {blocks}, sealed {age} ago" with the mempool and the rig parts; nothing when the tip
// cannot be read or the clock reads before 1970.
boost::asio::awaitable<std::optional<std::string>> chain_pulse(World& world,
                                                               const ChainReads& reads = system_chain_reads());

// A first-person explanation of one transaction; failures are told in the text.
boost::asio::awaitable<std::string> explain_tx(World& world, std::string id,
                                               const ChainReads& reads = system_chain_reads());

// Every run of exactly 64 hex digits in `text`, lowercased, each once, in order of first sight.
std::vector<std::string> find_txids(std::string_view text);

// "\n\nGROUND TRUTH — " and the explanation of each of the first three ids in the last user turn
// (no earlier turn is searched); empty when it names none.
boost::asio::awaitable<std::string> ground_truth(World& world, std::span<const llm::ChatTurn> turns,
                                                 const ChainReads& reads = system_chain_reads());

// "{short}… (block {height})" or "{short}… (unconfirmed)" for the newest `maximum` entries of an
// address history given oldest first; newest first.
std::vector<std::string> tx_status_lines(std::span<const electrum::ElectrumHistoryEntry> entries,
                                         std::size_t maximum);

}  // namespace dozez::world
