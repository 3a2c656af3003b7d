#pragma once
// The boot asks for the text-to-speech lane when a loaded Vesk has its voice on. The voice
// engines' supervisor installs the starter when it is initialised at start-up; the vault
// knows nothing else of it.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "sidecar/warm_up.hpp"

namespace dozez::vault {

using sidecar::kSidecarNotInitialised;

// Nothing when the lane answers or is starting, else the refusal text for the owner.
using TtsStarter = std::function<boost::asio::awaitable<std::expected<void, std::string>>()>;

// Replaces any starter installed before.
void install_tts_starter(TtsStarter starter);

// Runs the installed starter. Throws runtime::FatalError(kSidecarNotInitialised) when none was
// installed.
boost::asio::awaitable<std::expected<void, std::string>> ensure_tts_running();

}  // namespace dozez::vault
