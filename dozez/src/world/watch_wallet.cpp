#include "world/watch_wallet.hpp"

#include <utility>

#include "chain/watch.hpp"
#include "vesk/covenant.hpp"
#include "vesk/hex.hpp"
#include "world/genesis_voice.hpp"

namespace dozez::world {

namespace {

constexpr std::string_view kUnnamedWatchName = "vesk";

}  // namespace

std::optional<WatchKeys> watch_keys(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<WatchKeys> {
           if (!s.onchain.covenant) return std::nullopt;
           return WatchKeys{s.keys.oracle_key.public_key(), s.vesk.name.value_or(std::string(kUnnamedWatchName))};
         }).value_or(std::nullopt);
}

namespace {

// The first failed import's error text.
boost::asio::awaitable<std::optional<std::string>> import_covenant(WorldPtr world, vesk::ByteView redeem_script,
                                                                   std::string name) {
  const std::string label = name + " " + world->vesk_id() + " \u00b7 " + std::string(kCovenantWatchRole);
  chain::ChainBackend& chain = *world->chain();
  // The address first: the wallet is asked whether it watched it before either import.
  auto failed = co_await chain::setup_watch_wallet_checked(chain, vesk::covenant::address(redeem_script), label);
  if (failed) co_return failed;
  co_return co_await chain::setup_watch_wallet_checked(
      chain, vesk::hex::encode(vesk::covenant::locking_script(redeem_script)), label);
}

}  // namespace

boost::asio::awaitable<void> ensure_watch_wallet(WorldPtr world) {
  const auto keys = watch_keys(*world);
  if (!keys) co_return;
  const auto redeem = vesk::covenant::redeem_script(keys->oracle.view());
  if (!redeem) co_return;
  co_await import_covenant(std::move(world), *redeem, keys->name);
}

boost::asio::awaitable<std::optional<std::string>> watch_covenant(WorldPtr world, vesk::ByteView redeem_script) {
  auto name = with_state(*world, [](const WorldState& s) {
    return s.vesk.name.value_or(std::string(kUnnamedWatchName));
  });
  if (!name) name = std::string(kUnnamedWatchName);
  co_return co_await import_covenant(std::move(world), redeem_script, std::move(*name));
}

boost::asio::awaitable<void> watch_wallet_task(WorldPtr world) {
  co_await ensure_watch_wallet(world);
  co_await genesis_voice(std::move(world));
}

}  // namespace dozez::world
