#pragma once
// The on-chain acts as the World reaches them. The acts live above the World (they call World
// operations, the chain back ends, the mind and the voice), so the World never includes them:
// whoever opens a World hands a runner in through its WorldContext, as it does the tools.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "store/unsettled_file.hpp"

namespace dozez::world {

class World;
using WorldPtr = std::shared_ptr<World>;

class ActRunner {
 public:
  virtual ~ActRunner() = default;
  // The genesis mint of `world`; it says every outcome itself and never fails.
  virtual boost::asio::awaitable<void> mint_genesis(WorldPtr world) = 0;
  // The look for a payment kept as unsettled when the World was last open: at once, then as an
  // act's own look goes on; it records and says what became of the payment, settles it, and
  // never fails. Here: returns at once, and the payment stays kept.
  virtual boost::asio::awaitable<void> look_for_payment(WorldPtr world, store::UnsettledPayment payment);
  // At unlock: what the chain holds of the Vesk (its identity, its State NFT, its skills
  // registry and badges, its balance) brought into its record, said once, a past the node is
  // still being shown (or a chain that cannot be asked) waited out first; it never fails.
  // `looked` is called once the chain was first asked, whatever it answered. Here: returns at
  // once.
  virtual boost::asio::awaitable<void> catch_up(WorldPtr world, std::function<void()> looked);
};

// What a World runs with when no runner is handed in: every act returns at once.
std::shared_ptr<ActRunner> no_act_runner();

}  // namespace dozez::world
