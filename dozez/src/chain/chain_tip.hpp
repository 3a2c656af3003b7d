#pragma once
// The chain's tip as a Vesk's mint saw it: where the past of a Vesk restored onto a node that
// never watched it begins, whatever the machine's clock said at the mint.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace dozez::chain {

struct ChainTip {
  std::uint64_t height = 0;
  std::string hash;  // of the block at that height, display order hex as the node gives it
  friend bool operator==(const ChainTip&, const ChainTip&) = default;
};

// How long a mint waits for the node's tip before it goes on without one.
inline constexpr std::chrono::seconds kTipWait{5};

// The chain's tip, asked within `limit`: in chain mode "node" as the node's "getblockchaininfo"
// gives it ("blocks" and "bestblockhash", read together); in mode "electrum" as the server's
// "blockchain.headers.subscribe" announces it (its height, and the hash of its header). Nothing
// on the simulated chain, and nothing when the node's configuration does not read or the node or
// server does not answer so in time (down, starting, stopping).
boost::asio::awaitable<std::optional<ChainTip>> node_tip(std::filesystem::path data_dir,
                                                        std::chrono::milliseconds limit = kTipWait);

}  // namespace dozez::chain
