#pragma once
// The bodies of the tools that only read, each taking the World and the arguments the executor
// read for it. None changes anything; each answers with one text.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tool_exec/executor.hpp"
#include "world/world.hpp"

namespace dozez::tool_exec {

// Read the node through world::node_for_tools, one call after another.
boost::asio::awaitable<std::string> node_status(world::World& world, const ToolOptions& options);
boost::asio::awaitable<std::string> network_stats(world::World& world, const ToolOptions& options);
boost::asio::awaitable<std::string> peers(world::World& world, const ToolOptions& options);
// Without a height, the tip.
boost::asio::awaitable<std::string> who_mined(world::World& world, std::optional<std::uint64_t> height,
                                              const ToolOptions& options);
boost::asio::awaitable<std::string> tx_status(world::World& world, std::string txid, const ToolOptions& options);
boost::asio::awaitable<std::string> token_info(world::World& world, std::string txid, const ToolOptions& options);

// The Vesk's own address and every address on the simulated chain are read through the Vesk's
// chain back end; any other through the machine's own indexer, then, only when that fails and
// the owner allowed it, the public fallback.
boost::asio::awaitable<std::string> check_address(world::World& world, std::string address,
                                                  const ToolOptions& options);
// Always an indexer, the Vesk's own address included.
boost::asio::awaitable<std::string> address_history(world::World& world, std::string address,
                                                    const ToolOptions& options);

}  // namespace dozez::tool_exec
