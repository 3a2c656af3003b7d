/*
 * Answers the reads and writes of one World's settings, spend policy, Electrum fallback and
 * avatar. Reads run straight in the handler, while writes are sent to the blocking pool and
 * awaited. The three PUTs share one mapping from write outcome to status. The answer functions
 * take the World by reference, so every endpoint wraps them in a coroutine that owns the handle
 * until the answer is ready. The settings PUT has a wrapper of its own because it must also wipe
 * the request body.
 */
#include "api/settings_routes.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "api/answer.hpp"
#include "api/vesk_answers.hpp"
#include "api/vesk_frame.hpp"
#include "runtime/blocking.hpp"
#include "vesk/bytes.hpp"
#include "world/avatar_ops.hpp"

namespace dozez::api {

// Only NotWritten leaves the switch and reaches the 500; a new outcome added to the enum would end
// there too unless it gets its own case.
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
  // The strings are moved out of the request record, so the key travels on into the object that is
  // wiped below.
  llm::ProviderSettings mind{std::move(body.preset), std::move(body.base_url), std::move(body.model),
                             std::move(body.api_key)};
  // Capturing by reference works because this coroutine stays suspended, with `mind` in its frame,
  // until the pool has finished.
  const auto written = co_await runtime::run_blocking([&] { return world::update_settings(world, mind); });
  // This has to follow the write, which still needs the key; wiping sooner would pass on an erased
  // one.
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
  // The data URL is moved from the coroutine's own frame, so a large image is not copied on its
  // way to the pool.
  auto stored = co_await runtime::run_blocking(
      [&] { return world::set_avatar(world, std::move(body.data_url)); });
  // The error side carries the refusal text, which goes to the owner unchanged.
  if (!stored) co_return http::Response::text(400, std::move(stored.error()));
  co_return http::Response::bare(200);
}

boost::asio::awaitable<http::Response> delete_avatar_answer(world::World& world) {
  // The operation returns nothing, so there is no outcome to turn into another status.
  co_await runtime::run_blocking([&] { world::clear_avatar(world); });
  co_return http::Response::bare(200);
}

namespace {

// A route whose work is one of the answers above, given the World and, for a body route, its
// record. A coroutine itself, so that its handle keeps the World alive while the answer awaits.
template <auto Answer>
auto on_world() {
  // The pack `record` is empty for a route without a body and holds one parsed record for a body
  // route, so one template serves both.
  return [](http::Request&, world::WorldPtr world, auto... record) -> boost::asio::awaitable<http::Response> {
    // Answer's return type picks the branch at compile time: settings_answer gives a plain
    // Response and is returned directly, put_spend_policy_answer gives an awaitable and is
    // awaited. The move inside decltype is never evaluated, so the record is still whole for the
    // real call.
    if constexpr (std::is_same_v<decltype(Answer(*world, std::move(record)...)), http::Response>) {
      co_return Answer(*world, std::move(record)...);
    } else {
      co_return co_await Answer(*world, std::move(record)...);
    }
  };
}

}  // namespace

Endpoint get_agent_settings(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "get_agent_settings", on_world<settings_answer>());
}

Endpoint put_agent_settings(std::shared_ptr<AppState> state) {
  // By the time this runs the record has been parsed out of the request, so the raw bytes are no
  // longer needed and can be wiped before the first await.
  auto put = [](http::Request& req, world::WorldPtr world,
                ProviderSettings body) -> boost::asio::awaitable<http::Response> {
    vesk::secure_wipe(req.body.data(), req.body.size());  // the key in clear, as it was sent
    co_return co_await put_settings_answer(*world, std::move(body));
  };
  return vesk_body_route<ProviderSettings>(std::move(state), "put_agent_settings", std::move(put));
}

Endpoint get_agent_spend_policy(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "get_agent_spend_policy", on_world<spend_policy_answer>());
}

Endpoint put_agent_spend_policy(std::shared_ptr<AppState> state) {
  return vesk_body_route<SpendPolicyBody>(std::move(state), "put_agent_spend_policy",
                                          on_world<put_spend_policy_answer>());
}

Endpoint get_agent_electrum_fallback(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "get_agent_electrum_fallback", on_world<electrum_fallback_answer>());
}

Endpoint put_agent_electrum_fallback(std::shared_ptr<AppState> state) {
  return vesk_body_route<ElectrumFallback>(std::move(state), "put_agent_electrum_fallback",
                                           on_world<put_electrum_fallback_answer>());
}

Endpoint post_agent_avatar(std::shared_ptr<AppState> state) {
  return vesk_body_route<AvatarBody>(std::move(state), "post_agent_avatar", on_world<post_avatar_answer>());
}

Endpoint delete_agent_avatar(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "delete_agent_avatar", on_world<delete_avatar_answer>());
}

}  // namespace dozez::api
