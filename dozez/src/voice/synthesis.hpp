#pragma once
// The text-to-speech sidecar's address and the requests the daemon sends it. Every request
// builds a client of its own and reads the address afresh; failures are first-person texts the
// callers pass on as the Vesk's own words.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "vesk/bytes.hpp"
#include "voice/speech_stream.hpp"

namespace dozez::voice {

inline constexpr std::string_view kDefaultEndpoint = "127.0.0.1:7070";
// The whole exchange of one genesis synthesis, body included.
inline constexpr std::chrono::seconds kGenesisLimit{180};
// The whole exchange of every other request, and of a stream with all its chunks.
inline constexpr std::chrono::seconds kClientLimit{60};
inline constexpr std::chrono::seconds kStreamLimit{300};

inline constexpr std::string_view kNothingToSay = "There's nothing to say.";
inline constexpr std::string_view kConnectionNotReady = "I couldn't ready my voice connection — ";  // + error + "."
inline constexpr std::string_view kNoAnswer = "My voice engine didn't answer — is the sidecar running?";
inline constexpr std::string_view kEngineErrored = "My voice engine errored (";  // + status + ")."
inline constexpr std::string_view kGarbled = "My voice came back garbled — ";  // + error + "."
inline constexpr std::string_view kNoAudio = "My voice engine returned no audio.";
inline constexpr std::string_view kNoVoice = "I don't have a voice yet — no reference clip is set.";
inline constexpr std::string_view kClipMissing =
    "My voice's reference clip is missing — I can't speak until it's restored.";
inline constexpr std::string_view kStreamClipMissing = "My voice's reference clip is missing.";
// How much of a refusal's body a failure text quotes, in characters.
inline constexpr std::size_t kQuotedBodyChars = 200;

// The sidecar's host and port: VESKS_VOICE as set (not trimmed, an empty value included) when it
// is set and valid Unicode, else kDefaultEndpoint.
std::string endpoint();

// A new client whose whole exchange is bounded by `limit`, or kConnectionNotReady with the
// builder's error.
std::expected<http_client::Client, std::string> client(std::chrono::milliseconds limit = kClientLimit);

// POST http://{endpoint}/synthesize with {"text":text trimmed,"voice_path":voice_path}: the audio
// as its 2xx body. kNothingToSay for a blank text (checked first), kNoVoice for an empty path;
// kNoAnswer, kGarbled, kNoAudio as for genesis; kClipMissing for 404; kEngineErrored with the
// status and the first 200 characters of the body for any other status.
boost::asio::awaitable<std::expected<vesk::Bytes, std::string>> synthesize(std::string voice_path, std::string text);

// POST http://{endpoint}/synthesize_stream with the same body: once the reply's head is in, its
// body as chunks in the order they arrive, each at most kStreamChunkBytes. kNothingToSay,
// kNoVoice, kNoAnswer; kStreamClipMissing for 404; kEngineErrored with the status for any other
// status (the body is not read). `limit` bounds the whole stream; a stream still running then
// ends with an error.
boost::asio::awaitable<std::expected<SpeechStream, std::string>> synthesize_stream(
    std::string voice_path, std::string text, std::chrono::milliseconds limit = kStreamLimit);

// POST http://{endpoint}/synthesize_genesis with {"seed":seed,"text":text trimmed}: the audio
// the sidecar grows from the seed alone, as its 2xx body. kNothingToSay for a blank text (no
// request); kNoAnswer when no answer came within `limit`; kEngineErrored with the status and its
// reason phrase for any other status; kGarbled when the body broke off; kNoAudio for an empty body.
boost::asio::awaitable<std::expected<vesk::Bytes, std::string>> synthesize_genesis(
    std::string text, std::uint64_t seed, std::chrono::milliseconds limit = kGenesisLimit);

}  // namespace dozez::voice
