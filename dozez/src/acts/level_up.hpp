#pragma once
// The level-up: the level the Vesk's quests have earned, signed by its oracle and written into
// its State NFT.
#include <boost/asio/awaitable.hpp>

#include "acts/frame.hpp"
#include "world/world.hpp"

namespace dozez::acts {

// Ok(a sentence for the mind) or Err(the sentence to say). Runs under the act lock.
boost::asio::awaitable<ActResult> claim_level_up(world::WorldPtr world);

// The level-up route's task: an Err is said, an Ok reaches the mind as a life event.
boost::asio::awaitable<void> level_up_task(world::WorldPtr world);

}  // namespace dozez::acts
