#pragma once
// A Vesk's voice library, its audition candidates, and the owner's own clips:
//   GET    /v1/vesks/:id/voices                get_agent_voices                [VoiceView]
//   GET    /v1/vesks/:id/voice                 get_agent_voice                 VoiceStatus
//   PUT    /v1/vesks/:id/voice                 put_agent_voice                 VoiceToggle
//   POST   /v1/vesks/:id/voices/:vid/use       post_agent_voice_use            none
//   DELETE /v1/vesks/:id/voices/:vid           delete_agent_voice              none
//   PUT    /v1/vesks/:id/voices/:vid/name      put_agent_voice_name            VoiceNameBody
//   POST   /v1/vesks/:id/voice/audition/keep   post_agent_voice_audition_keep  AuditionBody
//   POST   /v1/vesks/:id/voice/audition        post_agent_voice_audition       AuditionBody
//   POST   /v1/vesks/:id/voice/clip            post_agent_voice_clip           ?name=, raw WAV
//   GET    /v1/vesks/:id/voices/:vid/preview   get_agent_voice_preview         none
// Refusals are bare statuses (400, 403, 503); the texts of failed voice work stay in the
// daemon. Only an engine that will not warm up is named, as 503 {"error"}. A `:vid` that is not
// a voice id is answered as an id the library does not hold. None of these routes holds the
// miner back.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/table.hpp"
#include "app/app_state.hpp"

namespace dozez::api {

inline constexpr std::string_view kPreviewSentence =
    "Hello — this is how I sound. Listen to how I ask a question, tell a small story, and settle "
    "at the end of a thought. Numbers too: three point one two five. If this is the voice you want "
    "beside you, choose me.";
// How long an audition and a preview wait for the text-to-speech engine to warm up.
inline constexpr std::chrono::seconds kAuditionWarmLimit{180};
inline constexpr std::chrono::seconds kPreviewWarmLimit{120};

// The seed a candidate is grown from: the genesis seed of the id for candidate 0, else (that
// seed + index) XOR the time in nanoseconds (0 before the epoch), wrapping.
std::uint64_t audition_seed(std::string_view vesk_id, std::uint32_t index, std::int64_t unix_ns);

Endpoint get_agent_voices(std::shared_ptr<AppState> state);
Endpoint get_agent_voice(std::shared_ptr<AppState> state);
Endpoint put_agent_voice(std::shared_ptr<AppState> state);
Endpoint post_agent_voice_use(std::shared_ptr<AppState> state);
Endpoint delete_agent_voice(std::shared_ptr<AppState> state);
Endpoint put_agent_voice_name(std::shared_ptr<AppState> state);
Endpoint post_agent_voice_audition_keep(std::shared_ptr<AppState> state);
Endpoint post_agent_voice_audition(std::shared_ptr<AppState> state);
Endpoint post_agent_voice_clip(std::shared_ptr<AppState> state);
Endpoint get_agent_voice_preview(std::shared_ptr<AppState> state);

}  // namespace dozez::api
