#pragma once
// The newborn's first conversation, before it is a Vesk:
//   GET  /v1/prebirth                get_prebirth            {hasMind, begun, name}
//   PUT  /v1/prebirth/mind           put_prebirth_mind       ProviderSettings → bare 202
//   POST /v1/prebirth/mind/validate  validate_prebirth_mind  {ok, error, warning}
//   POST /v1/prebirth/begin          begin_prebirth          the reply, streamed as plain text
//   POST /v1/prebirth/chat           post_prebirth_chat      ChatBody → the reply, streamed
//   POST /v1/prebirth/name           post_prebirth_name      NameBody → bare 202
//   POST /v1/prebirth/mint           post_prebirth_mint      PassphraseBody → the mint's object
// begin, chat and name refuse with a bare 400. The probe and the mint always answer 200 and
// carry their refusals in the body; a first mint keeps the words it shows only once that answer
// has gone out whole (vault::Handover). A failing mind during begin or chat still answers 200: its
// failure is the stream's last chunk.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/table.hpp"
#include "app/app_state.hpp"
#include "runtime/clock.hpp"
#include "vault/mint.hpp"
#include "vesk/keystore.hpp"

namespace dozez::api {

// The probe of a local mind: its prompt and the one user turn.
inline constexpr std::string_view kLocalProbeSystem =
    "Reply with the numbers 1 to 40, separated by commas. Nothing else.";
inline constexpr std::string_view kLocalProbeTurn = "Go.";
// The probe of any other mind.
inline constexpr std::string_view kRemoteProbeSystem = "Reply with the single word: ready.";
inline constexpr std::string_view kRemoteProbeTurn = "Are you there?";
// A local mind (its base address names "127.0.0.1" or "localhost") slower than this many
// tokens a second gets a warning; the probe's reply is taken as 3.5 characters a token.
inline constexpr float kSlowMindRate = 8.0f;

// The body of POST /v1/prebirth/mind/validate.
struct MindValidation {
  bool ok = false;
  std::optional<std::string> error;    // why the probe failed; null when ok
  std::optional<std::string> warning;  // a local mind too slow to talk with; null otherwise

  nlohmann::ordered_json to_json() const;
  friend bool operator==(const MindValidation&, const MindValidation&) = default;
};

Endpoint get_prebirth(std::shared_ptr<AppState> state);
Endpoint put_prebirth_mind(std::shared_ptr<AppState> state);
// `clock` times the probe; the steady clock when null.
Endpoint validate_prebirth_mind(std::shared_ptr<AppState> state,
                                std::shared_ptr<runtime::Clock> clock = nullptr);
Endpoint begin_prebirth(std::shared_ptr<AppState> state);
Endpoint post_prebirth_chat(std::shared_ptr<AppState> state);
Endpoint post_prebirth_name(std::shared_ptr<AppState> state);
// `keystore_kdf` is the cost of the keystore a first mint seals: the default outside tests; so
// is a `probe` (vault::MintProbe). A mint short of descriptors or memory is thrown, which the
// server answers 503.
Endpoint post_prebirth_mint(std::shared_ptr<AppState> state,
                            vesk::keystore::KdfParams keystore_kdf = vesk::keystore::kDefaultKdf,
                            vault::MintProbe probe = {});

}  // namespace dozez::api
