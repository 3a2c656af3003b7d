#include "acts/locate.hpp"

#include <utility>

#include <vesk/covenant.hpp>
#include <vesk/hex.hpp>
#include <vesk/level.hpp>

#include "chain/backend.hpp"
#include "runtime/console.hpp"
#include "world/act_ops.hpp"

namespace dozez::acts {

boost::asio::awaitable<std::expected<world::CovenantTracker, std::string>> locate_covenant(
    world::World& world, world::CovenantTracker tracked, vesk::ByteView redeem_script) {
  auto& backend = *world.chain();
  if (chain::is_simulated(backend)) co_return tracked;
  const auto unspent = co_await chain::output_unspent(backend, tracked.txid, 0);
  if (!unspent || *unspent) co_return tracked;

  const std::string script = vesk::hex::encode(vesk::covenant::locking_script(redeem_script));
  const auto found = co_await chain::token_outputs(backend, vesk::covenant::token_address(redeem_script), tracked.category);
  if (found) {
    for (const auto& out : *found) {
      if (out.vout != 0 || (!out.script.empty() && out.script != script)) continue;
      const auto bytes = vesk::hex::decode(out.commitment);
      const auto commitment = bytes ? vesk::covenant::StateCommitment::from_bytes(*bytes) : std::nullopt;
      if (!commitment) continue;
      const std::uint8_t level = commitment->level;
      world::record_level_up(world, out.txid, *commitment, level, vesk::level::title(level));
      console::progress("covenant of " + world.vesk_id() + " found at " + out.txid + ":" + std::to_string(out.vout) +
                        " — the record caught up");
      tracked.txid = out.txid;
      tracked.commitment = std::move(*bytes);
      co_return tracked;
    }
  }
  co_return std::unexpected(std::string(kCovenantMissing));
}

}  // namespace dozez::acts
