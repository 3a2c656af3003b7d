#include "acts/catch_up.hpp"

#include <utility>
#include <vector>

#include <vesk/covenant.hpp>
#include <vesk/identity.hpp>

#include "acts/badges.hpp"
#include "acts/frame.hpp"
#include "acts/genesis.hpp"
#include "acts/locate.hpp"
#include "acts/registry.hpp"
#include "chain/backend.hpp"
#include "chain/watch.hpp"
#include "runtime/clock.hpp"
#include "runtime/console.hpp"
#include "world/act_ops.hpp"
#include "world/emit.hpp"
#include "world/genesis_gate.hpp"
#include "world/spawn.hpp"
#include "world/speech.hpp"
#include "world/tool_ops.hpp"
#include "world/watch_wallet.hpp"

namespace dozez::acts {

namespace {

enum class Pass {
  Done,         // the chain answered
  PastNotYet,   // a token naming the Vesk may yet prove its own once the node shows its past
  Unreachable,  // the chain could not be asked
  Stopped,      // retired, shutting down, or poisoned
};

// Said once a catch-up: the next looks that fail are silent.
void cannot_ask(const world::World& world, const std::string& error, bool& told) {
  if (std::exchange(told, true)) return;
  console::failure("catching " + world.vesk_id() + " up with the chain failed: " + error + " — tried again shortly");
}

// One look at the chain under the act lock.
boost::asio::awaitable<Pass> look_once(const world::WorldPtr& world, bool& told) {
  const auto act = co_await begin_act(*world);
  if (!act) co_return Pass::Stopped;
  const auto plan = world::melt_plan(*world);
  if (!plan) co_return Pass::Stopped;
  const auto redeem = vesk::covenant::redeem_script(plan->oracle_public_key);
  if (!redeem) co_return Pass::Done;
  // The wallet loaded, and the Vesk's addresses in it, their past shown where it lacked it.
  if (const auto failed = co_await world::watch_own_addresses(world)) {
    cannot_ask(*world, *failed, told);
    co_return Pass::Unreachable;
  }

  bool not_yet = false;
  std::string identity;
  if (!plan->covenant) {
    const auto located = co_await locate_covenant(*world, *redeem, plan->agent_key.public_key().compressed());
    if (!located) {
      switch (located.error().kind) {
        case LocateFailure::Kind::Unreachable: cannot_ask(*world, located.error().error, told); co_return Pass::Unreachable;
        case LocateFailure::Kind::Poisoned: co_return Pass::Stopped;
        case LocateFailure::Kind::NotYet: not_yet = true; break;
        case LocateFailure::Kind::Unknown:
          console::failure("a State NFT naming " + world->vesk_id() +
                           " sits at its covenant, but the node has pruned the blocks that would show whether it "
                           "made it — not taken for its own; a node that keeps those blocks, or an Electrum server, "
                           "can tell");
          break;
        case LocateFailure::Kind::Unread:
          console::failure("the node has pruned the blocks of the past of " + world->vesk_id() +
                           ", which would show whether it was anchored before, or melted — no genesis is made for it; "
                           "a node that keeps those blocks, or an Electrum server, can tell");
          break;
        case LocateFailure::Kind::Melting: break;  // said where it was found
      }
    } else if (*located) {
      emit_record(*world, std::move((*located)->record));
      identity = found_identity_line((*located)->genesis, (*located)->txid);
      world::ui_verb(*world, "vitals");
    }
  } else {
    // Checkpoints and level-ups made after the backup: followed to where it sits now. A covenant
    // found spent with nothing in its place is the melt's to tell.
    const auto located = co_await locate_covenant(*world, *plan->covenant, *redeem);
    if (located && located->txid != plan->covenant->txid) world::ui_verb(*world, "vitals");
  }

  // Badges are bound to the soul of a State NFT: a Vesk not anchored has none to find.
  AdoptedBadges badges;
  if (!not_yet && world::is_anchored(*world)) {
    auto registry = co_await catch_up_registry(*world);
    if (registry) {
      badges = std::move(*registry);
    } else if (registry.error().kind == RegistryFailure::Kind::NotYet) {
      not_yet = true;
    } else if (registry.error().kind == RegistryFailure::Kind::Listing) {
      cannot_ask(*world, registry.error().error, told);
      co_return Pass::Unreachable;
    }
  }

  // A born Vesk's balance as the chain has it; an unborn one's is the birth watcher's, which
  // tells a first allowance.
  if (world::is_anchored(*world)) {
    const auto address = world::address_view(*world);
    const auto coins = co_await chain::list_coins_checked(*world->chain(), address.value_or(std::string()));
    if (coins) {
      if (auto wallet = world::record_operating_balance(*world, chain::total_value(*coins))) {
        world::emit(*world, world::events::WalletDelta{world->vesk_id(), std::move(*wallet)});
      }
    }
  }

  if (const std::string line = caught_up_line(identity, badges); !line.empty()) genesis_say_line(world, line);
  co_return not_yet ? Pass::PastNotYet : Pass::Done;
}

// Before the next look: after a past not yet shown, a wait for the node to show it, and
// kPastRecheck when it is not showing it now; after a chain that could not be asked, kPastRecheck.
// False when the Vesk was retired meanwhile.
boost::asio::awaitable<bool> pause_before_looking_again(const world::WorldPtr& world, Pass pass) {
  bool pause = true;
  if (pass == Pass::PastNotYet) {
    const auto address = world::address_view(*world);
    if (!address) co_return false;
    pause = co_await chain::await_history(*world->chain(), *address) == chain::WatchHistory::Owed;
  }
  if (pause) co_await runtime::sleep_for(world->steady_clock(), kPastRecheck);
  co_return !world->retired().load();
}

// Lets the next catch-up run, however this one ends.
class CatchUpClaim {
 public:
  explicit CatchUpClaim(world::WorldPtr world) : world_(std::move(world)) {}
  CatchUpClaim(const CatchUpClaim&) = delete;
  CatchUpClaim& operator=(const CatchUpClaim&) = delete;
  ~CatchUpClaim() { world::release_catch_up(*world_); }

 private:
  world::WorldPtr world_;
};

}  // namespace

std::string caught_up_line(const std::string& identity, std::span<const std::string> badges) {
  if (badges.empty()) return identity;
  if (identity.empty()) return found_badges_line(badges);
  return identity + " My badges were there too, soulbound to me: " + listed(badges) + ".";
}

boost::asio::awaitable<void> catch_up(world::WorldPtr world, std::function<void()> looked) {
  const auto first_look_over = [&looked] {
    if (looked) std::exchange(looked, {})();
  };
  if (!world::claim_catch_up(*world)) {
    first_look_over();
    co_return;
  }
  {
    const CatchUpClaim claim(world);
    bool told = false;
    for (;;) {
      const Pass pass = co_await look_once(world, told);
      first_look_over();
      if (pass == Pass::Stopped) co_return;
      if (pass == Pass::Done) break;
      if (!co_await pause_before_looking_again(world, pass)) co_return;
    }
  }
  // Taken once the claim is let go: a mint refused from now on starts a catch-up of its own, so
  // no wish falls between this one's end and the next.
  if (world::take_genesis_retry(*world) && !world::is_anchored(*world)) world::start_genesis(world);
}

void catch_up_later(const world::WorldPtr& world) {
  world::ask_genesis_retry(*world);
  world::spawn(world, "the wait for " + world->vesk_id() + "'s past", catch_up(world));
}

}  // namespace dozez::acts
