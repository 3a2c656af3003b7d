#include "acts/frame.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "node/registries.hpp"
#include "runtime/env.hpp"
#include "world/operations.hpp"

namespace dozez::acts {

namespace {

std::mutex held_mutex;
std::function<void(vesk::ByteView)> held_observer;

}  // namespace

void observe_held(std::function<void(vesk::ByteView)> observer) {
  std::lock_guard lock(held_mutex);
  held_observer = std::move(observer);
}

void held_build(vesk::ByteView raw) {
  std::lock_guard lock(held_mutex);
  if (held_observer) held_observer(raw);
}

bool mint_gate_on() { return env::get(kMintGate) == "1"; }

ActMode act_mode(const chain::ChainBackend& backend) {
  if (chain::is_simulated(backend)) return ActMode{false, kSimLabel};
  return ActMode{!mint_gate_on(), kMainnetLabel};
}

std::expected<std::uint64_t, std::string> change_after(std::uint64_t value, std::uint64_t fee) {
  if (fee > value) return std::unexpected(std::string("outputs exceed inputs"));
  return value - fee;
}

CovenantFunding covenant_funding(std::span<const chain::Utxo> coins) {
  std::vector<chain::Utxo> sorted(coins.begin(), coins.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const chain::Utxo& a, const chain::Utxo& b) { return a.value > b.value; });
  CovenantFunding funding;
  funding.holding = chain::total_value(sorted);
  for (const auto& coin : sorted) {
    if (coin.value > kCovenantFundingFloor) {
      funding.coin = coin;
      break;
    }
  }
  return funding;
}

std::string coin_listing_err(std::string_view error) {
  return "I couldn't read my coins just now — " + std::string(error) + ".";
}

boost::asio::awaitable<std::expected<std::string, ChainRefusal>> validate_and_broadcast(
    chain::ChainBackend& backend, vesk::Bytes raw) {
  if (auto refused = co_await chain::test_accept(backend, raw)) {
    co_return std::unexpected(ChainRefusal{ChainRefusal::Step::Validation, std::move(*refused)});
  }
  auto txid = co_await broadcast_own(backend, std::move(raw));
  if (!txid) co_return std::unexpected(ChainRefusal{ChainRefusal::Step::Broadcast, std::move(txid.error())});
  co_return std::move(*txid);
}

boost::asio::awaitable<std::expected<std::string, std::string>> broadcast_own(
    chain::ChainBackend& backend, vesk::Bytes raw) {
  auto txid = co_await chain::broadcast(backend, std::move(raw));
  if (txid) node::note_own_broadcast(*txid);
  co_return txid;
}

void label_plain(world::World& world, std::string_view what, std::string_view txid) {
  node::label_tx(world::display_name(world) + " · " + std::string(what), txid);
}

std::string wrap_err(std::string_view prefix, std::string_view error) {
  return std::string(prefix) + std::string(error) + ".";
}

boost::asio::awaitable<std::optional<runtime::AsyncMutex::Guard>> begin_act(world::World& world) {
  if (world.retired().load()) co_return std::nullopt;
  auto guard = co_await world.act_lock().lock();
  if (world.retired().load()) co_return std::nullopt;
  co_return std::optional<runtime::AsyncMutex::Guard>(std::move(guard));
}

}  // namespace dozez::acts
