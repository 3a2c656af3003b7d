#pragma once
// Where the Vesk's State NFT really is. A tracker can lag the chain (a stop between a covenant
// spend's broadcast and its record, a state.json that could not be written); every covenant act
// asks here before it builds, so a lagging tracker catches up instead of wedging the Vesk.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include <vesk/bytes.hpp>

#include "world/world.hpp"

namespace dozez::acts {

inline constexpr std::string_view kCovenantMissing = "My covenant isn't where I left it — nothing was sent.";

// The tracker to spend: `tracked` while its output is unspent (or the chain cannot say), else
// the Vesk's own State NFT found at the covenant address, adopted into the World (tracker,
// level, title, state.json) with a console line. Err(kCovenantMissing) when none is found. The
// simulated chain keeps no covenant outputs and is not asked.
boost::asio::awaitable<std::expected<world::CovenantTracker, std::string>> locate_covenant(
    world::World& world, world::CovenantTracker tracked, vesk::ByteView redeem_script);

}  // namespace dozez::acts
