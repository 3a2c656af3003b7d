#pragma once
// The memory checkpoint: the memory log's current Merkle root written into the State NFT.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "acts/frame.hpp"
#include "world/world.hpp"

namespace dozez::acts {

inline constexpr std::string_view kCheckpointLabel = "memory · checkpoint anchored";

// Ok(txid of the checkpoint) or Err(the sentence to say). Runs under the act lock.
boost::asio::awaitable<ActResult> anchor_checkpoint(world::WorldPtr world);

// The checkpoint route's task: the Vesk says the outcome.
boost::asio::awaitable<void> checkpoint_task(world::WorldPtr world);

}  // namespace dozez::acts
