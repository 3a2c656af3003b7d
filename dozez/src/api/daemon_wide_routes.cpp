/*
 * Serves the settings and figures that belong to the daemon and not to one Vesk: the announcer,
 * the owner and the miner. Settings are read and written on the blocking pool, and the coroutine
 * then builds the answer; plain writes end in `written`, the two Vesk choices are shown by
 * `designation_answer`. Miner routes fetch their MinerState on each request. Status and intensity
 * requests may first wait for a benchmark, while the on/off switch does not.
 */
#include "api/daemon_wide_routes.hpp"

#include <chrono>
#include <utility>

#include "api/answer.hpp"
#include "api/body.hpp"
#include "api/requests.hpp"
#include "announcer/settings.hpp"
#include "mining/settings.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timeout.hpp"
#include "settings/settings.hpp"

namespace dozez::api {

namespace {

// How long a status request waits for the benchmark before it answers with what is known; the
// rate fills in once the benchmark has ended.
constexpr auto kBenchmarkWait = std::chrono::milliseconds(1500);

// The status now.
http::Response status_answer(mining::MinerState& miner) { return json_answer(mining::to_json(miner.status())); }

// The status once the benchmark has measured the rate, when it still has to, or after
// kBenchmarkWait.
boost::asio::awaitable<http::Response> measured_status_answer(mining::MinerState& miner) {
  // Zero stands for a rate not yet measured. Any other value skips both the start and the wait, so
  // later requests answer at once.
  if (miner.calibrated_milli.load() == 0) {
    // Starting it may join the thread of one that has just ended.
    co_await runtime::run_blocking([&miner] { miner.start_benchmark(); });
    // The result of the wait is not used: whether the benchmark ended or 1500 ms ran out, the
    // status is read afresh below and shows what is known by then.
    co_await runtime::with_timeout(miner.benchmark_ended(), kBenchmarkWait);
  }
  co_return status_answer(miner);
}

// Gives the settings writes one common answer: 202 without a body, or the failure's own. A
// shortage makes settings_failure throw, so this function can throw as well and the exception
// passes through the calling handler.
http::Response written(const std::expected<void, daemon_json::Failure>& result) {
  if (!result) return settings_failure(result.error());
  return http::Response::bare(202);
}

}  // namespace

http::Response designation_answer(const std::optional<std::string>& id) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // None becomes an explicit null, so the key is there either way. An id that is present but empty
  // goes out as "" and not as null.
  if (id) {
    out["veskId"] = *id;
  } else {
    out["veskId"] = nullptr;
  }
  return json_answer(out);
}

Endpoint get_announcer(std::shared_ptr<AppState> state) {
  return {[state = std::move(state)](http::Request&) -> boost::asio::awaitable<http::Response> {
    // `state` is a capture of the stored handler, not part of the coroutine's frame, so the
    // handler has to outlive each request in flight. The lambda on the pool borrows it in the same
    // way.
    const bool on = co_await runtime::run_blocking([&state] { return announcer::announce_blocks(state->data_dir()); });
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["enabled"] = on;
    co_return json_answer(out);
  }};
}

Endpoint put_announcer(std::shared_ptr<AppState> state) {
  auto handler = [state = std::move(state)](http::Request&,
                                            AnnouncerToggle body) -> boost::asio::awaitable<http::Response> {
    co_return written(co_await runtime::run_blocking(
        [&] { return announcer::set_announce_blocks(state->data_dir(), body.enabled); }));
  };
  return {with_body<AnnouncerToggle>(std::move(handler)), Input::json};
}

Endpoint get_announcer_vesk(std::shared_ptr<AppState> state) {
  return {[state = std::move(state)](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return designation_answer(
        co_await runtime::run_blocking([&state] { return announcer::announcing_agent(state->data_dir()); }));
  }};
}

Endpoint put_announcer_vesk(std::shared_ptr<AppState> state) {
  auto handler = [state = std::move(state)](http::Request&,
                                            Designation body) -> boost::asio::awaitable<http::Response> {
    // The optional id is passed on as it came: none and an empty one are both valid here and clear
    // the choice, so neither may be refused beforehand.
    co_return written(co_await runtime::run_blocking(
        [&] { return announcer::set_announcing_agent(state->data_dir(), body.vesk_id); }));
  };
  return {with_body<Designation>(std::move(handler)), Input::json};
}

Endpoint get_owner(std::shared_ptr<AppState> state) {
  return {[state = std::move(state)](http::Request&) -> boost::asio::awaitable<http::Response> {
    // Both lookups share one trip to the pool and come back as a pair, which leaves only the
    // building of the JSON to the coroutine.
    auto [username, identity] = co_await runtime::run_blocking([&state] {
      return std::pair(settings::owner_username(state->data_dir()), state->owner_identity());
    });
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (username) {
      out["username"] = *username;
    } else {
      out["username"] = nullptr;
    }
    // Without an identity the three strings below are empty and not null; "keyed" is the field
    // that tells a client whether they mean anything. The username is independent of it and may be
    // set while "keyed" is false.
    out["keyed"] = identity.has_value();
    out["fingerprint"] = identity ? identity->fingerprint : "";
    out["pubkey"] = identity ? identity->pubkey : "";
    out["address"] = identity ? identity->address : "";
    co_return json_answer(out);
  }};
}

Endpoint put_owner(std::shared_ptr<AppState> state) {
  auto handler = [state = std::move(state)](http::Request&,
                                            UsernameBody body) -> boost::asio::awaitable<http::Response> {
    co_return written(co_await runtime::run_blocking(
        [&] { return settings::set_owner_username(state->data_dir(), body.username); }));
  };
  return {with_body<UsernameBody>(std::move(handler)), Input::json};
}

// This read can have an effect: while no rate is known, it starts the benchmark and may take up to
// kBenchmarkWait to answer.
Endpoint get_mining(MinerAccess miner) {
  return {[access = std::move(miner)](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return co_await measured_status_answer(access());
  }};
}

Endpoint toggle_mining(MinerAccess miner) {
  auto handler = [access = std::move(miner)](http::Request&,
                                             AnnouncerToggle body) -> boost::asio::awaitable<http::Response> {
    mining::MinerState& m = access();
    // Switching goes through the miner itself and not just its settings, and runs on the pool. On
    // failure the answer is the settings failure and no status is sent.
    auto switched = co_await runtime::run_blocking([&] { return m.set_enabled(body.enabled); });
    if (!switched) co_return settings_failure(switched.error());
    // A switch answers at once: switching off has ended any benchmark, and switching on measures
    // the rate by mining.
    co_return status_answer(m);
  };
  return {with_body<AnnouncerToggle>(std::move(handler)), Input::json};
}

Endpoint set_mining_intensity(MinerAccess miner) {
  auto handler = [access = std::move(miner)](http::Request&,
                                             IntensityBody body) -> boost::asio::awaitable<http::Response> {
    mining::MinerState& m = access();
    // Clamped once, before both uses, so that the stored value and the one given to the running
    // miner are the same. A request outside the range is not refused but brought into it.
    const double intensity = mining::clamp_intensity(body.intensity);
    auto saved = co_await runtime::run_blocking([&] { return mining::save_intensity(m.services().data_dir, intensity); });
    // Leaving here keeps the running miner at its old intensity when the write failed. Applying
    // the value first would let the miner and its saved setting disagree.
    if (!saved) co_return settings_failure(saved.error());
    m.set_intensity(intensity);
    co_return co_await measured_status_answer(m);
  };
  return {with_body<IntensityBody>(std::move(handler)), Input::json};
}

Endpoint get_mining_beneficiary(MinerAccess miner) {
  return {[access = std::move(miner)](http::Request&) -> boost::asio::awaitable<http::Response> {
    mining::MinerState& m = access();
    // The directory comes from the miner's own services, as it does for the PUT below, so both act
    // on the same settings without needing the AppState.
    co_return designation_answer(
        co_await runtime::run_blocking([&] { return mining::beneficiary(m.services().data_dir); }));
  }};
}

Endpoint put_mining_beneficiary(MinerAccess miner) {
  auto handler = [access = std::move(miner)](http::Request&,
                                             Designation body) -> boost::asio::awaitable<http::Response> {
    mining::MinerState& m = access();
    // Only the stored choice is changed here; no call tells the running miner about it.
    co_return written(co_await runtime::run_blocking(
        [&] { return mining::set_beneficiary(m.services().data_dir, body.vesk_id); }));
  };
  return {with_body<Designation>(std::move(handler)), Input::json};
}

}  // namespace dozez::api
