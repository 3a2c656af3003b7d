/*
 * Serves the steps before a Vesk exists: choosing and probing a mind, talking, naming and minting.
 * The handlers share the one prebirth object held by AppState, so what one request stores there is
 * what a later one works with. begin and chat give a reply stream that write_reply sends chunk by
 * chunk, while the other routes answer in one piece. The probe makes a real chat call, and times
 * it when the mind is local. Minting passes the passphrase to the vault and turns either outcome
 * into a 200.
 */
#include "api/prebirth_routes.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "api/answer.hpp"
#include "api/body.hpp"
#include "api/requests.hpp"
#include "api/vault_routes.hpp"
#include "json/write.hpp"
#include "llm/chat_stream.hpp"
#include "prebirth/conversation.hpp"
#include "runtime/blocking.hpp"
#include "sidecar/lane_state.hpp"
#include "text/text.hpp"
#include "vault/mint.hpp"

namespace dozez::api {

namespace asio = boost::asio;

namespace {

// Writes the reply's chunks as they come. However the answer ends (the reply is over, the
// browser left and the wait was cancelled), the stream is closed, so the forwarder stops.
asio::awaitable<void> write_reply(std::shared_ptr<prebirth::ReplyStream> reply,
                                  http::StreamWriter& out) {
  // The close sits in a destructor so that it runs on every way out: the normal end, a failed
  // write, or an exception out of an await. The `reply` parameter is destroyed after this local,
  // so the reference stays valid.
  struct CloseAtEnd {
    prebirth::ReplyStream& reply;
    ~CloseAtEnd() { reply.close(); }
  } close_at_end{*reply};
  // An empty result from next() marks the end of the reply.
  while (auto chunk = co_await reply->next()) {
    if (!co_await out.write(*chunk)) co_return;
  }
}

http::Response reply_answer(std::expected<prebirth::ReplyStream, std::string> reply) {
  // The error's text is dropped here; the browser sees only the status.
  if (!reply) return http::Response::bare(400);
  // The stream has to outlive this function, because writing begins after the response is
  // returned. The closure and the running write_reply share its ownership.
  auto shared = std::make_shared<prebirth::ReplyStream>(std::move(*reply));
  return http::Response::streamed(200, std::string(http::kTextPlain),
                                  [shared](http::StreamWriter& out) { return write_reply(shared, out); });
}

// Seconds from `start` to now on `clock`, at least a millisecond.
float elapsed_seconds(runtime::Clock& clock, runtime::Clock::time_point start) {
  // The lower bound keeps the probe's division finite when the clock has not moved between the two
  // readings.
  const std::chrono::duration<float> taken = clock.now() - start;
  return std::max(taken.count(), 0.001f);
}

// A plain search through the whole URL: a mind on another machine of the local network counts as
// remote and gets no speed check.
bool is_local_mind(std::string_view base_url) {
  return base_url.find("127.0.0.1") != std::string_view::npos ||
         base_url.find("localhost") != std::string_view::npos;
}

std::string slow_mind_warning(float rate, bool tts_warm) {
  // A whole number, ties to even as printf rounds them.
  char rounded[64];
  // 2.5 becomes "2" and 3.5 becomes "4". Even the largest float has 39 digits, so the buffer is
  // big enough.
  std::snprintf(rounded, sizeof rounded, "%.0f", static_cast<double>(rate));
  std::string out = "This mind works, but it generated only ~";
  out += rounded;
  out += " tokens/s — conversation will feel slow, and a birth (first words, genesis voice) may "
         "take minutes.";
  if (tts_warm) {
    out += " The voice engine is holding ~6 GB of VRAM right now, which this mind is likely "
           "fighting for.";
  }
  out += " Consider a smaller local model or a cloud mind.";
  return out;
}

// A remote mind passes as soon as it answers. A local one is also timed, but slowness only adds a
// warning; `ok` stays true.
asio::awaitable<MindValidation> probe(llm::MindConfig mind, runtime::Clock& clock) {
  const bool local = is_local_mind(mind.baseUrl);
  const std::string_view system = local ? kLocalProbeSystem : kRemoteProbeSystem;
  const std::vector<llm::ChatTurn> turns{
      llm::ChatTurn{"user", std::string(local ? kLocalProbeTurn : kRemoteProbeTurn)}};
  // Nobody reads the probe's pieces: the receiving end is closed before the call.
  auto [tokens, pieces] = llm::token_queue();
  pieces.close();

  const runtime::Clock::time_point start = clock.now();
  // The token sender is moved into the closure, which is `mutable` so that it can move it on into
  // the call. The rest is taken by reference and stays alive while this coroutine waits.
  auto call = [&, tokens = std::move(tokens)]() mutable {
    return llm::chat_stream(mind, system, turns, std::move(tokens));
  };
  auto reply = co_await runtime::run_blocking(std::move(call));
  if (!reply) co_return MindValidation{false, std::move(reply.error()), std::nullopt};
  if (!local) co_return MindValidation{true, std::nullopt, std::nullopt};

  // The time covers the whole call, including any wait before the first token, so a mind slow to
  // start also gets a lower rate.
  const float seconds = elapsed_seconds(clock, start);
  // Tokens are estimated at 3.5 characters each: 70 characters make 20 tokens, and over 10 seconds
  // that is 2 tokens a second. The minimum of 1 keeps an empty reply from giving a rate of 0.
  const float tokens_made = std::max(static_cast<float>(text::count_chars(*reply)) / 3.5f, 1.0f);
  const float rate = tokens_made / seconds;
  std::optional<std::string> warning;
  if (rate < kSlowMindRate) {
    // Asked only once a warning is due, since the answer changes nothing but its wording.
    const bool tts_warm = co_await sidecar::lane_state(sidecar::SidecarLane::tts) == sidecar::WarmState::warm;
    warning = slow_mind_warning(rate, tts_warm);
  }
  co_return MindValidation{true, std::nullopt, std::move(warning)};
}

// The one table of the mint route: it answers 200 whatever happens, a refusal as
// {"error": its message} and a newborn as the mint's object.
http::Response mint_answer(const std::expected<vault::Minted, vault::VaultError>& minted) {
  // Only a successful mint carries a handover, so the refusal below is sent as plain JSON.
  if (minted) return handing_over(json_answer(minted->to_json()), minted->handover);
  nlohmann::json refusal = nlohmann::json::object();
  refusal["error"] = minted.error().message();
  return json_answer(refusal);
}

}  // namespace

nlohmann::ordered_json MindValidation::to_json() const {
  nlohmann::ordered_json out;
  out["ok"] = ok;
  out["error"] = json::or_null(error);
  out["warning"] = json::or_null(warning);
  return out;
}

Endpoint get_prebirth(std::shared_ptr<AppState> state) {
  return {http::sync_handler([state](http::Request&) {
    // All three fields come from a single status() call, so the answer does not mix separate
    // readings.
    const prebirth::PrebirthStatus now = state->prebirth()->status();
    nlohmann::ordered_json out;
    out["hasMind"] = now.has_mind;
    out["begun"] = now.begun;
    out["name"] = json::or_null(now.name);
    return json_answer(out);
  })};
}

Endpoint put_prebirth_mind(std::shared_ptr<AppState> state) {
  auto handler = [state](http::Request&, ProviderSettings body) -> asio::awaitable<http::Response> {
    // Kept whole, as sent: nothing is checked or trimmed.
    state->prebirth()->set_mind(prebirth::ProviderSettings{
        std::move(body.preset), std::move(body.base_url), std::move(body.model),
        std::move(body.api_key)});
    co_return http::Response::bare(202);
  };
  return {with_body<ProviderSettings>(std::move(handler)), Input::json};
}

Endpoint validate_prebirth_mind(std::shared_ptr<AppState> state, std::shared_ptr<runtime::Clock> clock) {
  // The clock is settled once, when the endpoint is built, so the handler can dereference it
  // without a check.
  if (!clock) clock = runtime::steady_clock();
  auto handler = [state, clock](http::Request&) -> asio::awaitable<http::Response> {
    auto mind = state->prebirth()->mind_for_validate();
    if (!mind) {
      // Having no mind is a result of the validation, not an HTTP error: the browser reads `ok`
      // and `error` as with any failed probe.
      co_return json_answer(MindValidation{false, std::string(prebirth::kNoMind), std::nullopt}.to_json());
    }
    const MindValidation result = co_await probe(std::move(*mind), *clock);
    co_return json_answer(result.to_json());
  };
  return {std::move(handler)};
}

Endpoint begin_prebirth(std::shared_ptr<AppState> state) {
  auto handler = [state](http::Request&) -> asio::awaitable<http::Response> {
    const auto ex = co_await asio::this_coro::executor;
    // begin gives a stream or an error without being awaited, so the status is settled before the
    // first chunk is written.
    co_return reply_answer(prebirth::begin(state->prebirth(), ex));
  };
  return {std::move(handler)};
}

Endpoint post_prebirth_chat(std::shared_ptr<AppState> state) {
  auto handler = [state](http::Request&, ChatBody body) -> asio::awaitable<http::Response> {
    const auto ex = co_await asio::this_coro::executor;
    co_return reply_answer(prebirth::chat(state->prebirth(), std::move(body.text), ex));
  };
  return {with_body<ChatBody>(std::move(handler)), Input::json};
}

Endpoint post_prebirth_name(std::shared_ptr<AppState> state) {
  auto handler = [state](http::Request&, NameBody body) -> asio::awaitable<http::Response> {
    // set_name decides whether the name is accepted; a refused one gets a bare 400 without a
    // reason.
    co_return http::Response::bare(state->prebirth()->set_name(body.name) ? 202 : 400);
  };
  return {with_body<NameBody>(std::move(handler)), Input::json};
}

Endpoint post_prebirth_mint(std::shared_ptr<AppState> state, vesk::keystore::KdfParams keystore_kdf,
                            vault::MintProbe probe) {
  // `probe` here is the mint's parameter and hides the function of that name above. It and the KDF
  // parameters are copied into the handler, so each request mints with the same settings.
  auto handler = [state, keystore_kdf, probe](http::Request& req,
                                              PassphraseBody body) -> asio::awaitable<http::Response> {
    // The passphrase is taken out of the request before the first await and then moved into the
    // mint, so this handler does not hold on to it while the mint runs.
    vault::PassphraseBody passphrase{take_passphrase(req, body)};
    auto minted = co_await vault::mint(state, std::move(passphrase), keystore_kdf, probe);
    co_return mint_answer(minted);
  };
  return {with_body<PassphraseBody>(std::move(handler)), Input::json};
}

}  // namespace dozez::api
