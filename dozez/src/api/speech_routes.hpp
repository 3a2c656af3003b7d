#pragma once
// A Vesk speaking and listening through the voice engines:
//   POST /v1/vesks/:id/speak         post_agent_speak         SpeakBody; 200 "audio/wav"
//   POST /v1/vesks/:id/speak/stream  post_agent_speak_stream  SpeakBody; 200 "application/x-ndjson"
//   POST /v1/vesks/:id/listen        post_agent_listen        raw audio; 200 {"text"}
// After the frame, each asks its engine lane to run and answers 503 {"warming": true} or
// 503 {"error"} without waiting. Every other failure is a bare 503: the failure texts stay in
// the daemon. The voice work holds the miner back (mining::VoiceHold) for as long as it runs;
// a streamed answer keeps its hold until its body ends, breaks or the browser leaves.
#include <memory>

#include "api/table.hpp"
#include "app/app_state.hpp"

namespace dozez::api {

inline constexpr std::string_view kWavType = "audio/wav";
inline constexpr std::string_view kSpeechStreamType = "application/x-ndjson";

Endpoint post_agent_speak(std::shared_ptr<AppState> state);
Endpoint post_agent_speak_stream(std::shared_ptr<AppState> state);
Endpoint post_agent_listen(std::shared_ptr<AppState> state);

}  // namespace dozez::api
