#pragma once
// The block announcer: in chain mode "node", a task that follows the local node's tip and, for
// every new block, writes a short factual description and lets one Vesk remark on it when
// announcements are on or when a Vesk on this machine mined the block.
//
// The Vesks stand above this module: start-up hands in how to read their addresses and how to
// let the chosen one speak (VeskAccess).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chain/chain_window.hpp"
#include "chain/node_conf.hpp"
#include "node/registries.hpp"
#include "runtime/clock.hpp"

namespace dozez::announcer {

inline constexpr std::chrono::seconds kPollInterval{5};
inline constexpr std::size_t kMaxBlocksPerPoll = 4;
inline constexpr std::chrono::seconds kPauseBase{3};
inline constexpr std::size_t kPauseCharsPerSecond = 12;
inline constexpr std::uint64_t kPauseMaxExtraSecs = 42;

inline constexpr std::string_view kMinedHereLine =
    "*** A VESK ON THIS MACHINE MINED THIS BLOCK — THE REWARD IS YOURS ***";

// What the announcer reaches of the loaded Vesks.
struct VeskAccess {
  // The receiving address of every loaded Vesk whose state can be read.
  std::function<std::vector<std::string>()> own_addresses;
  // Lets a Vesk remark on the block: the one `agent` names when it is loaded, else the active
  // one. Gives the reply's length in characters when a remark was made (a pause follows),
  // nothing when none was (no Vesk, no mind, a failed model call).
  std::function<boost::asio::awaitable<std::optional<std::size_t>>(std::optional<std::string> agent,
                                                                   std::string description, bool mined_here)>
      remark;
};

// Where the announcer finds the node, its settings and its time; the daemon's own by default.
struct Sources {
  chain::NodeDirSources node_dir = chain::system_node_dir_sources();
  http_client::ClientOptions node_client = chain::node_client_options();
  std::shared_ptr<runtime::Clock> clock = runtime::steady_clock();
  std::filesystem::path data_dir;  // daemon.json's folder; settings::data_dir() when empty
  // The daemon's own transactions with their labels; node::own_txs when empty.
  std::function<std::vector<node::OwnTxRow>()> own_txs;
};

// What the task remembers between polls.
struct Progress {
  std::optional<std::string> last_tip;
  std::optional<std::uint64_t> prev_block_time;
};

// Whether the block's coinbase pays one of `own_addresses`: an address of an output's
// "scriptPubKey" "addresses" equals one of them once both are normalised; an empty one never
// matches.
bool mined_here(const nlohmann::json& block, std::span<const std::string> own_addresses);

// The block's description, one line-feed-ended line each: the block and its miner,
// transactions, size, fees against the subsidy of the block's height, the minutes when given,
// the banner when mined here, and one line per own transaction the block confirms.
std::string describe_block(const nlohmann::json& block, std::optional<std::uint64_t> minutes,
                           std::span<const std::string> own_addresses, std::span<const node::OwnTxRow> own_txs);

// The subsidy at `height` in satoshis: 50 BCH halved every 210,000 blocks, in whole satoshis.
std::uint64_t subsidy_sats(std::uint64_t height);

// The pause after a remark of `chars` characters: 3 s + min(chars / 12, 42) s.
std::chrono::seconds pause_after(std::size_t chars);

// One cycle after the sleep: the tip, the walk back, and each new block described and, when
// due, remarked on (pauses included).
boost::asio::awaitable<void> poll(Progress& progress, const VeskAccess& vesks, const Sources& sources);

// Never returns: poll every kPollInterval after the end of the previous cycle.
boost::asio::awaitable<void> run(VeskAccess vesks, Sources sources);

// Spawns run on `executor` when `mode` is Node; does nothing otherwise. True when it started.
bool start(const boost::asio::any_io_executor& executor, chain_window::ChainMode mode, VeskAccess vesks,
           Sources sources = {});

}  // namespace dozez::announcer
