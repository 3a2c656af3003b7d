/*
 * Builds the endpoints for listing, switching, choosing, naming, deleting, auditioning and
 * previewing a Vesk's voices. The frame in vesk_frame.hpp finds the World and reads the record
 * first, so the lambdas here hold only the route's own work. Several World calls go through
 * runtime::run_blocking, and the routes that make sound wait for the speech engine before they
 * touch a voice. Auditions share state through the World: a generated sample is stored under its
 * index, and a later request for that index is served from there.
 */
#include "api/voice_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/answer.hpp"
#include "api/requests.hpp"
#include "api/vesk_frame.hpp"
#include "runtime/blocking.hpp"
#include "sidecar/warm_up.hpp"
#include "store/voices.hpp"
#include "vesk/bytes.hpp"
#include "voice/synthesis.hpp"
#include "world/genesis_voice.hpp"
#include "world/voice_ops.hpp"

namespace dozez::api {

namespace {

using sidecar::SidecarLane;
using Awaitable = boost::asio::awaitable<http::Response>;

// The string is a byte container here, so zero bytes in the audio are kept.
http::Response wav_answer(std::string wav) {
  http::Response r;
  r.status = 200;
  r.headers.set("Content-Type", "audio/wav");
  r.body = std::move(wav);
  return r;
}

// Copies the bytes, so the caller still owns its buffer afterwards; the audition route relies on
// that.
http::Response wav_answer(const vesk::Bytes& wav) {
  return wav_answer(std::string(wav.begin(), wav.end()));
}

// The engine's refusal, or its failure to warm up in time, is the one voice text the owner sees.
http::Response engine_refusal(std::string_view text) { return http::Response::json_error(503, text); }

}  // namespace

// Index 0 depends on the id alone, so it gives the same seed at any time. Other indexes mix in the
// clock: with h = 100, index 2 and unix_ns 7 the seed is (100 + 2) ^ 7 = 97. A clock before 1970
// counts as 0, and the unsigned sum may wrap harmlessly.
std::uint64_t audition_seed(std::string_view vesk_id, std::uint32_t index, std::int64_t unix_ns) {
  const std::uint64_t h = world::genesis_seed(vesk_id);
  if (index == 0) return h;
  const std::uint64_t t = unix_ns < 0 ? 0 : static_cast<std::uint64_t>(unix_ns);
  return (h + index) ^ t;
}

Endpoint get_agent_voices(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "get_agent_voices", [](http::Request&, world::WorldPtr world) -> Awaitable {
    // Capturing by reference is sound because the coroutine's frame, which holds the World handle,
    // stays alive while the co_await is pending.
    const auto voices = co_await runtime::run_blocking([&] { return world::voice_list(*world); });
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& v : voices) rows.push_back(v);
    co_return json_answer(rows);
  });
}

// Answers directly instead of as an awaitable; on_vesk picks the matching branch at compile time.
Endpoint get_agent_voice(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "get_agent_voice", [](http::Request&, world::WorldPtr world) {
    return json_answer(nlohmann::ordered_json(world::voice_settings(*world)));
  });
}

// The switch is written before the engine is started, and the answer waits for both. Switching off
// leaves the engine alone here.
Endpoint put_agent_voice(std::shared_ptr<AppState> state) {
  auto put = [](http::Request&, world::WorldPtr world, VoiceToggle body) -> Awaitable {
    const auto written = co_await runtime::run_blocking([&] { return world::set_voice(*world, body.enabled); });
    // Started whatever the World said, with its lock released; a refusal is not the owner's
    // answer here, the speech routes will tell it.
    if (body.enabled) (void)co_await sidecar::ensure_running(SidecarLane::tts);
    // A switch settings.json does not hold would be undone by the next start.
    co_return http::Response::bare(written == world::SettingsWrite::NotWritten ? 500 : 202);
  };
  return vesk_body_route<VoiceToggle>(std::move(state), "put_agent_voice", std::move(put));
}

// A malformed id and a choice the World turns down are both 400; a choice that was made but not
// written to the settings is 500.
Endpoint post_agent_voice_use(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "post_agent_voice_use", [](http::Request& req, world::WorldPtr world) -> Awaitable {
    const std::string vid(req.param("vid"));
    if (!store::is_voice_id(vid)) co_return http::Response::bare(400);
    const auto chosen = co_await runtime::run_blocking([&] { return world::use_voice(*world, vid); });
    if (!chosen) co_return http::Response::bare(400);
    co_return http::Response::bare(*chosen == world::SettingsWrite::NotWritten ? 500 : 202);
  });
}

Endpoint delete_agent_voice(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "delete_agent_voice", [](http::Request& req, world::WorldPtr world) -> Awaitable {
    const std::string vid(req.param("vid"));
    // No voice of the library has such an id, so there is nothing to delete.
    if (!store::is_voice_id(vid)) co_return accepted();
    // False becomes 403, which keeps a refused deletion apart from the 202 given for an id no
    // voice can have.
    const auto deleted = co_await world::delete_voice(*world, vid);
    co_return deleted ? accepted() : http::Response::bare(403);
  });
}

// The id is checked before the World is asked, and a malformed id and a refused rename look the
// same to the client: 400.
Endpoint put_agent_voice_name(std::shared_ptr<AppState> state) {
  auto put = [](http::Request& req, world::WorldPtr world, VoiceNameBody body) -> Awaitable {
    const std::string vid(req.param("vid"));
    if (!store::is_voice_id(vid)) co_return http::Response::bare(400);
    const auto renamed = co_await world::rename_voice(*world, vid, std::move(body.name));
    co_return renamed ? accepted() : http::Response::bare(400);
  };
  return vesk_body_route<VoiceNameBody>(std::move(state), "put_agent_voice_name", std::move(put));
}

// Passes on only an index and a name, no audio: the sample is the one the World holds for that
// index.
Endpoint post_agent_voice_audition_keep(std::shared_ptr<AppState> state) {
  auto keep = [](http::Request&, world::WorldPtr world, AuditionBody body) -> Awaitable {
    const auto kept = co_await world::keep_audition(*world, body.index, std::move(body.name));
    co_return kept ? accepted() : http::Response::bare(400);
  };
  return vesk_body_route<AuditionBody>(std::move(state), "post_agent_voice_audition_keep", std::move(keep));
}

// The engine is awaited even when the sample is already cached, so a cached index can still be
// answered 503 if the warm-up fails.
Endpoint post_agent_voice_audition(std::shared_ptr<AppState> state) {
  auto audition = [](http::Request&, world::WorldPtr world, AuditionBody body) -> Awaitable {
    auto warm = co_await sidecar::ensure_warm(SidecarLane::tts, kAuditionWarmLimit, world->steady_clock());
    if (!warm) co_return engine_refusal(warm.error());

    // Both layers must hold a value before the double dereference; otherwise the sample is
    // generated anew.
    if (auto cached = world::audition_view_text(*world, body.index); cached && *cached) {
      co_return wav_answer(std::move(**cached));
    }

    auto line = world::audition_line(*world);
    if (!line) co_return http::Response::bare(503);
    // Read only on a cache miss, so an index above 0 that is generated again gets a seed from the
    // new time.
    const std::uint64_t seed = audition_seed(world->vesk_id(), body.index, world->wall_clock().unix_ns());
    auto wav = co_await voice::synthesize_genesis(std::move(*line), seed);
    // An empty sound counts as a failure, which also keeps it from being stored and served later.
    if (!wav || wav->empty()) co_return http::Response::bare(503);
    // Must be built before the bytes are moved into the World on the next line. The result of
    // storing is ignored, so the client gets its sound either way.
    http::Response answer = wav_answer(*wav);
    (void)world::store_audition(*world, body.index, std::move(*wav));
    co_return answer;
  };
  return vesk_body_route<AuditionBody>(std::move(state), "post_agent_voice_audition", std::move(audition));
}

Endpoint post_agent_voice_clip(std::shared_ptr<AppState> state) {
  auto clip = [](http::Request& req, world::WorldPtr world, VoiceClipQuery query) -> Awaitable {
    // The body is only viewed here; the call below receives its own copy of the bytes.
    const auto bytes = vesk::as_bytes(req.body);
    const auto saved =
        co_await world::save_voice_clip(*world, std::move(query.name), vesk::Bytes(bytes.begin(), bytes.end()), false);
    co_return saved ? accepted() : http::Response::bare(400);
  };
  return vesk_query_route<VoiceClipQuery>(std::move(state), "post_agent_voice_clip", std::move(clip));
}

Endpoint get_agent_voice_preview(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "get_agent_voice_preview", [](http::Request& req, world::WorldPtr world) -> Awaitable {
    // The engine first: a preview of a voice without a clip still leaves it warm.
    auto warm = co_await sidecar::ensure_warm(SidecarLane::tts, kPreviewWarmLimit, world->steady_clock());
    if (!warm) co_return engine_refusal(warm.error());

    const std::string vid(req.param("vid"));
    // Unlike the use and rename routes, a malformed id is 503 here, the same as a voice without a
    // clip or a failed synthesis.
    if (!store::is_voice_id(vid)) co_return http::Response::bare(503);
    const auto clip = co_await runtime::run_blocking([&] { return world::voice_preview(*world, vid); });
    // The outer and the inner value are both tested, since the clip is moved out through two
    // dereferences below.
    if (!clip || !*clip) co_return http::Response::bare(503);
    auto wav = co_await voice::synthesize(std::move(**clip), std::string(kPreviewSentence));
    if (!wav) co_return http::Response::bare(503);
    co_return wav_answer(*wav);
  });
}

}  // namespace dozez::api
