#pragma once
// The text-to-speech sidecar's address and the requests the daemon sends it. Every request
// builds a client of its own and reads the address afresh; failures are first-person texts the
// callers pass on as the Vesk's own words.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vesk/bytes.hpp"

namespace dozez::voice {

inline constexpr std::string_view kDefaultEndpoint = "127.0.0.1:7070";
// The whole exchange of one genesis synthesis, body included.
inline constexpr std::chrono::seconds kGenesisLimit{180};

inline constexpr std::string_view kNothingToSay = "There's nothing to say.";
inline constexpr std::string_view kConnectionNotReady = "I couldn't ready my voice connection — ";  // + error + "."
inline constexpr std::string_view kNoAnswer = "My voice engine didn't answer — is the sidecar running?";
inline constexpr std::string_view kEngineErrored = "My voice engine errored (";  // + status + ")."
inline constexpr std::string_view kGarbled = "My voice came back garbled — ";  // + error + "."
inline constexpr std::string_view kNoAudio = "My voice engine returned no audio.";

// The sidecar's host and port: VESKS_VOICE as set (not trimmed, an empty value included) when it
// is set and valid Unicode, else kDefaultEndpoint.
std::string endpoint();

// POST http://{endpoint}/synthesize_genesis with {"seed":seed,"text":text trimmed}: the audio
// the sidecar grows from the seed alone, as its 2xx body. kNothingToSay for a blank text (no
// request); kNoAnswer when no answer came within `limit`; kEngineErrored with the status and its
// reason phrase for any other status; kGarbled when the body broke off; kNoAudio for an empty body.
boost::asio::awaitable<std::expected<vesk::Bytes, std::string>> synthesize_genesis(
    std::string text, std::uint64_t seed, std::chrono::milliseconds limit = kGenesisLimit);

}  // namespace dozez::voice
