#pragma once
// The speech-recognition sidecar's address and the one request the daemon sends it: a recorded
// clip, staged as a private temporary file, turned into text. Failures are first-person texts.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "vesk/bytes.hpp"

namespace dozez::asr {

inline constexpr std::string_view kDefaultEndpoint = "127.0.0.1:7071";
inline constexpr std::chrono::seconds kClientLimit{60};
// A clip shorter than this is refused before anything is written.
inline constexpr std::size_t kMinClipBytes = 1024;

inline constexpr std::string_view kTooShort = "That was too short to make out.";
inline constexpr std::string_view kCannotStage = "I couldn't stage the audio to hear it — ";  // + error + "."
inline constexpr std::string_view kHearingNotReady = "I couldn't ready my hearing — ";       // + error + "."
inline constexpr std::string_view kNoAnswer = "My ASR engine didn't answer — is the sidecar running?";
inline constexpr std::string_view kEngineErrored = "My ASR engine errored (";                // + status + ")."
inline constexpr std::string_view kGarbled = "The transcript came back garbled — ";           // + error + "."

// The text that tells the recogniser what the talk is about and which words to expect.
std::string_view vocabulary_prompt();

// VESKS_ASR as set (not trimmed, an empty value included) when set and valid Unicode, else
// kDefaultEndpoint.
std::string endpoint();

// A new client whose whole exchange is bounded by 60 s, or kHearingNotReady with the error.
std::expected<http_client::Client, std::string> client();

// Stages the clip in the temporary folder (a new file of the owner's alone, under a name nobody
// can guess), POSTs {"initial_prompt","wav_path"} to http://{endpoint}/transcribe and answers the
// reply's string "text", trimmed ("" when absent or of another type). The staged file is removed
// whatever the outcome, also when the caller is cancelled: that stops the exchange, and the
// removal runs before the cancelled call ends.
boost::asio::awaitable<std::expected<std::string, std::string>> transcribe(vesk::Bytes clip);

// A 2xx reply's body as transcribe reads it: its string "text", trimmed ("" when absent or of
// another type), or kGarbled with the reason when the body is no JSON.
std::expected<std::string, std::string> read_transcript(std::string_view body);

}  // namespace dozez::asr
