#pragma once
// The owner's approval of the held payment: broadcast as it was built, without a second test.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "world/world.hpp"

namespace dozez::acts {

inline constexpr std::string_view kChangedBeforeApproval =
    "That payment changed before your approval reached me — nothing was sent; the new one is "
    "still waiting for your word.";

// "{amount / 1e8}" with exactly eight decimals, by integer arithmetic.
std::string bch_text(std::uint64_t sats);

// Sends the payment that was held when the owner approved, `txid` naming it; none: whichever is
// held when the task runs. Under the act lock. The amount is counted before the broadcast and
// given back when it fails. When that payment is gone nothing is sent: a newer one held gets
// kChangedBeforeApproval, otherwise the task ends without a word.
boost::asio::awaitable<void> send_approved_task(world::WorldPtr world,
                                                std::optional<std::string> txid);

}  // namespace dozez::acts
