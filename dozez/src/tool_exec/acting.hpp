#pragma once
// The tools that act: a payment, a post on chain, a memory checkpoint and a progression claim.
// The payment and the post list the Vesk's coins and spend them under its act lock, so neither
// can take a coin an act started elsewhere is spending; the checkpoint and the claim are the acts
// themselves, which take that lock on their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "world/world.hpp"

namespace dozez::tool_exec {

inline constexpr std::uint64_t kFeeFloor = 300;
inline constexpr std::uint64_t kLongestPost = 220;  // bytes

// 1.2 satoshis per byte of the estimated size, truncated, never below kFeeFloor.
std::uint64_t payment_fee(std::size_t coins);
std::uint64_t post_fee(std::size_t coins, std::size_t message_bytes);

// `message` between double quotes, with \" \\ \0 \t \n \r escaped and every other control or
// invisible formatting character written as \u{…} in lowercase hex.
std::string quoted_message(std::string_view message);

// `address` and `message` as the mind gave them, trimmed here.
boost::asio::awaitable<std::string> send_bch(world::WorldPtr world, std::string address, std::uint64_t amount);
boost::asio::awaitable<std::string> post_to_chain(world::WorldPtr world, std::string message);
boost::asio::awaitable<std::string> checkpoint(world::WorldPtr world);
boost::asio::awaitable<std::string> advance(world::WorldPtr world);

}  // namespace dozez::tool_exec
