#include "api/settings_routes.hpp"

#include <string>
#include <utility>

#include "api/answer.hpp"
#include "api/vesk_answers.hpp"
#include "runtime/blocking.hpp"
#include "vesk/bytes.hpp"
#include "world/avatar_ops.hpp"

namespace dozez::api {

http::Response settings_write_answer(world::SettingsWrite written) {
  switch (written) {
    case world::SettingsWrite::Written:
    case world::SettingsWrite::Poisoned: return http::Response::bare(202);
    case world::SettingsWrite::NotWritten: break;
  }
  return http::Response::bare(500);
}

http::Response settings_answer(world::World& world) {
  return snapshot_answer(VeskRead::settings, world::settings_view(world));
}

boost::asio::awaitable<http::Response> put_settings_answer(world::World& world, ProviderSettings body) {
  llm::ProviderSettings mind{std::move(body.preset), std::move(body.base_url), std::move(body.model),
                             std::move(body.api_key)};
  const auto written = co_await runtime::run_blocking([&] { return world::update_settings(world, mind); });
  vesk::secure_wipe(mind.api_key.data(), mind.api_key.size());
  co_return settings_write_answer(written);
}

http::Response spend_policy_answer(world::World& world) {
  return snapshot_answer(VeskRead::spend_policy, world::spend_policy(world));
}

boost::asio::awaitable<http::Response> put_spend_policy_answer(world::World& world, SpendPolicyBody body) {
  co_return settings_write_answer(co_await runtime::run_blocking(
      [&] { return world::set_spend_policy(world, body.mode, body.per_tx_cap, body.daily_cap); }));
}

http::Response electrum_fallback_answer(world::World& world) {
  return json_answer(nlohmann::ordered_json(world::electrum_fallback(world)));
}

boost::asio::awaitable<http::Response> put_electrum_fallback_answer(world::World& world, ElectrumFallback body) {
  co_return settings_write_answer(co_await runtime::run_blocking(
      [&] { return world::set_electrum_fallback(world, body.enabled, body.server); }));
}

boost::asio::awaitable<http::Response> post_avatar_answer(world::World& world, AvatarBody body) {
  auto stored = co_await runtime::run_blocking(
      [&] { return world::set_avatar(world, std::move(body.data_url)); });
  if (!stored) co_return http::Response::text(400, std::move(stored.error()));
  co_return http::Response::bare(200);
}

boost::asio::awaitable<http::Response> delete_avatar_answer(world::World& world) {
  co_await runtime::run_blocking([&] { world::clear_avatar(world); });
  co_return http::Response::bare(200);
}

}  // namespace dozez::api
