/*
 * Reads a call's arguments and takes copies of wallet, key and chain state for the tools. Each
 * World operation makes one with_state call and returns values, so a tool works on a snapshot with
 * the lock released, and the state may have changed by the time it acts. The reading operations
 * fold a poisoned lock into nothing or false; hold_send alone changes state.
 */
#include "world/tool_ops.hpp"

#include <utility>

#include "runtime/wall_clock.hpp"

namespace dozez::world {

std::string tool_arg_str(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return {};
  const auto found = input.find(key);
  // get<std::string> throws on another JSON type, so the type is tested first.
  if (found == input.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

std::optional<std::string> tool_address(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<std::string> {
           return s.wallet.address;
         }).value_or(std::nullopt);
}

bool is_anchored(World& world) {
  return with_state(world, [](const WorldState& s) { return s.vesk.anchored; }).value_or(false);
}

std::optional<TokenCategories> token_categories(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<TokenCategories> {
           TokenCategories categories{s.onchain.skills_category, std::nullopt};
           if (s.onchain.covenant) categories.covenant = s.onchain.covenant->category;
           return categories;
         }).value_or(std::nullopt);
}

std::optional<ToolWalletView> tool_wallet_view(World& world) {
  return with_state(world, [&](const WorldState& s) -> std::optional<ToolWalletView> {
           const std::uint64_t today = runtime::utc_day(world.wall_clock());
           const WalletState& w = s.wallet;
           // The stored count is left alone and only read as 0 on another day: with spend_day
           // 20000, 700 spent and today 20001, the view says 0.
           return ToolWalletView{w.address,
                                 s.settings.spend_per_tx_cap,
                                 s.settings.spend_daily_cap,
                                 s.settings.spend_mode,
                                 s.keys.agent_key,
                                 today,
                                 w.spend_day == today ? w.spent_today : 0};
         }).value_or(std::nullopt);
}

std::optional<ToolSendView> tool_send_view(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<ToolSendView> {
           return ToolSendView{s.keys.agent_key, s.wallet.address};
         }).value_or(std::nullopt);
}

Locked<std::optional<PendingSend>> hold_send(World& world, PendingSend payment) {
  return with_state(world, [&](WorldState& s) {
    // Swapping in one hold means two proposals can't overwrite each other unseen: the second gets
    // the first one back.
    return std::exchange(s.wallet.pending_send, std::move(payment));
  });
}

}  // namespace dozez::world
