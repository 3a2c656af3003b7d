#include "world/watch_wallet.hpp"

#include <utility>
#include <vector>

#include "chain/watch.hpp"
#include "vesk/covenant.hpp"
#include "vesk/hex.hpp"
#include "world/genesis_voice.hpp"

namespace dozez::world {

namespace {

constexpr std::string_view kUnnamedWatchName = "vesk";

struct WatchKeys {
  std::string address;     // the operating address
  vesk::PublicKey oracle;  // the covenant script is built on it
  std::string name;        // "vesk" while the Vesk has none
};

std::optional<WatchKeys> watch_keys(World& world) {
  auto keys = with_state(world, [](const WorldState& s) {
    return WatchKeys{s.wallet.address, s.keys.oracle_key.public_key(),
                     s.vesk.name.value_or(std::string(kUnnamedWatchName))};
  });
  if (!keys) return std::nullopt;
  return std::move(*keys);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> watch_own_addresses(WorldPtr world) {
  const auto keys = watch_keys(*world);
  if (!keys) co_return std::nullopt;
  std::vector<chain::ToWatch> addresses{{keys->address, {}}};
  if (const auto redeem = vesk::covenant::redeem_script(keys->oracle.view())) {
    const std::string label = keys->name + " " + world->vesk_id() + " \u00b7 " + std::string(kCovenantWatchRole);
    // The address first: the wallet is asked whether it watched it before either import.
    addresses.push_back({vesk::covenant::address(*redeem), label});
    addresses.push_back({vesk::hex::encode(vesk::covenant::locking_script(*redeem)), label});
  }
  // One showing of the past for all three, where the wallet lacks it.
  co_return co_await chain::watch_addresses(*world->chain(), std::move(addresses));
}

boost::asio::awaitable<void> ensure_watch_wallet(WorldPtr world) { (void)co_await watch_own_addresses(std::move(world)); }

boost::asio::awaitable<void> watch_wallet_task(WorldPtr world) {
  co_await ensure_watch_wallet(world);
  co_await genesis_voice(std::move(world));
}

}  // namespace dozez::world
