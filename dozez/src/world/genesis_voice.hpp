#pragma once
// The genesis voice: once a Vesk is anchored, the text-to-speech sidecar grows a voice for it
// from a seed that only its identity decides, and the clip becomes its "Genesis voice". Run by
// the watch-wallet task at every opening until it succeeds; every outcome goes to the console
// only.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voice/synthesis.hpp"
#include "world/world.hpp"

namespace dozez::world {

inline constexpr std::string_view kGenesisVoiceName = "Genesis voice";
inline constexpr std::string_view kGenesisVoiceEntry =
    "genesis voice grown from the soul — seeded synthesis of my first words";
inline constexpr std::string_view kGenesisVoiceTail = " This is the voice my soul speaks with.";
// How long the text-to-speech engine may take to warm up.
inline constexpr std::chrono::seconds kVoiceWarmLimit{180};

// The 64-bit FNV-1a hash of the id's bytes: the same Vesk always asks for the same voice.
std::uint64_t genesis_seed(std::string_view vesk_id);

struct GenesisVoiceInputs {
  bool has_voice = false;  // a voice is selected already
  bool anchored = false;
  // The first words as stored when they hold more than white space, else "I am {name}, soul
  // {id}. This is the voice my soul speaks with." ("a Vesk" without a name).
  std::string text;

  friend bool operator==(const GenesisVoiceInputs&, const GenesisVoiceInputs&) = default;
};

// None when the lock is poisoned.
std::optional<GenesisVoiceInputs> genesis_voice_inputs(World& world);

// For an anchored Vesk without a voice: waits for the tts lane to warm up (on the World's steady
// clock), asks the sidecar for the seeded clip of its text, and saves it as kGenesisVoiceName,
// selected and marked genesis, with a system entry kGenesisVoiceEntry and "dozez: genesis voice
// grown ({n} bytes)". A refused or cold engine prints "dozez: genesis voice deferred — {why}", a
// failed request "dozez: genesis voice unavailable — {why}"; a clip that cannot be saved ends it
// without a word. `request_limit` bounds the request (tests shorten it).
boost::asio::awaitable<void> genesis_voice(WorldPtr world,
                                           std::chrono::milliseconds request_limit = voice::kGenesisLimit);

}  // namespace dozez::world
