#pragma once
// The owner's settings of one Vesk:
//   GET    /v1/vesks/:id/settings           get_agent_settings           ProviderView; null without a mind
//   PUT    /v1/vesks/:id/settings           put_agent_settings           ProviderSettings
//   GET    /v1/vesks/:id/spend-policy       get_agent_spend_policy       SpendPolicyBody
//   PUT    /v1/vesks/:id/spend-policy       put_agent_spend_policy       SpendPolicyBody
//   GET    /v1/vesks/:id/electrum-fallback  get_agent_electrum_fallback  ElectrumFallback
//   PUT    /v1/vesks/:id/electrum-fallback  put_agent_electrum_fallback  ElectrumFallback
//   POST   /v1/vesks/:id/avatar             post_agent_avatar            AvatarBody
//   DELETE /v1/vesks/:id/avatar             delete_agent_avatar          none
// What is stored is decided by the World's operations (world/settings_ops.hpp, avatar_ops.hpp);
// these routes fix the answers. The PUTs answer 202 once the change is in settings.json, and
// also when the World's lock is poisoned (nothing changes then); a settings.json that cannot be
// written leaves the World as it was and answers a bare 500, so the owner never believes a
// change that a restart would undo. GET settings answers 500 when poisoned, the other two GETs
// their defaults. The avatar upload answers 200, or 400 with the refusal as plain text; its
// removal always 200. The writes change files, so they run on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "api/requests.hpp"
#include "api/table.hpp"
#include "app/app_state.hpp"
#include "http/message.hpp"
#include "world/settings_ops.hpp"
#include "world/world.hpp"

namespace dozez::api {

// 202 for a change written or a poisoned World (nothing changed); a bare 500 for a change that
// could not be written.
http::Response settings_write_answer(world::SettingsWrite written);

http::Response settings_answer(world::World& world);
boost::asio::awaitable<http::Response> put_settings_answer(world::World& world, ProviderSettings body);
http::Response spend_policy_answer(world::World& world);
boost::asio::awaitable<http::Response> put_spend_policy_answer(world::World& world, SpendPolicyBody body);
http::Response electrum_fallback_answer(world::World& world);
boost::asio::awaitable<http::Response> put_electrum_fallback_answer(world::World& world, ElectrumFallback body);
boost::asio::awaitable<http::Response> post_avatar_answer(world::World& world, AvatarBody body);
boost::asio::awaitable<http::Response> delete_avatar_answer(world::World& world);

// The routes above through the per-Vesk frame. The writes take the exact id; a failed lookup
// of the avatar upload answers its status with the text "locked".
Endpoint get_agent_settings(std::shared_ptr<AppState> state);
Endpoint put_agent_settings(std::shared_ptr<AppState> state);
Endpoint get_agent_spend_policy(std::shared_ptr<AppState> state);
Endpoint put_agent_spend_policy(std::shared_ptr<AppState> state);
Endpoint get_agent_electrum_fallback(std::shared_ptr<AppState> state);
Endpoint put_agent_electrum_fallback(std::shared_ptr<AppState> state);
Endpoint post_agent_avatar(std::shared_ptr<AppState> state);
Endpoint delete_agent_avatar(std::shared_ptr<AppState> state);

}  // namespace dozez::api
