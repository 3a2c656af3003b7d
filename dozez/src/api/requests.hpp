#pragma once
// The request records: one per JSON body the API takes, and the query records. Fields stand in
// their declared order, which is also the element order of a body sent as an array. Each field's
// default is its initial value here. Read them with read_body / read_query (api/body.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/body.hpp"

namespace dozez::api {

// PUT /v1/announcer; POST /v1/mining/toggle
struct AnnouncerToggle {
  bool enabled = false;
  static constexpr std::string_view kName = "AnnouncerToggle";
  static constexpr auto fields() { return std::tuple{field("enabled", &AnnouncerToggle::enabled)}; }
};

// PUT /v1/asr-model
struct AsrModelBody {
  std::string model;
  static constexpr std::string_view kName = "AsrModelBody";
  static constexpr auto fields() { return std::tuple{field("model", &AsrModelBody::model)}; }
};

// POST /v1/vesks/:id/voice/audition and .../audition/keep
struct AuditionBody {
  std::uint32_t index = 0;  // 0: the genesis voice
  std::optional<std::string> name;
  static constexpr std::string_view kName = "AuditionBody";
  static constexpr auto fields() {
    return std::tuple{field("index", &AuditionBody::index),
                      field("name", &AuditionBody::name, Presence::defaulted)};
  }
};

// POST /v1/vesks/:id/avatar
struct AvatarBody {
  std::string data_url;
  static constexpr std::string_view kName = "AvatarBody";
  static constexpr auto fields() { return std::tuple{field("dataUrl", &AvatarBody::data_url)}; }
};

// PUT /v1/chain-window
struct ChainWindowBody {
  std::string mode;
  std::optional<std::string> electrum_server;
  static constexpr std::string_view kName = "ChainWindowBody";
  static constexpr auto fields() {
    return std::tuple{field("mode", &ChainWindowBody::mode),
                      field("electrumServer", &ChainWindowBody::electrum_server,
                            Presence::absent_none)};
  }
};

// POST /v1/prebirth/chat; POST /v1/vesks/:id/chat
struct ChatBody {
  std::string text;
  static constexpr std::string_view kName = "ChatBody";
  static constexpr auto fields() { return std::tuple{field("text", &ChatBody::text)}; }
};

// PUT /v1/announcer/vesk; PUT /v1/mining/beneficiary. None or empty clears the designation.
struct Designation {
  std::optional<std::string> vesk_id;
  static constexpr std::string_view kName = "Designation";
  static constexpr auto fields() {
    return std::tuple{field("veskId", &Designation::vesk_id, Presence::absent_none)};
  }
};

// PUT /v1/vesks/:id/electrum-fallback (and the answer of its GET)
struct ElectrumFallback {
  bool enabled = false;
  std::string server;  // host:port; blank selects the default public server
  static constexpr std::string_view kName = "ElectrumFallback";
  static constexpr auto fields() {
    return std::tuple{field("enabled", &ElectrumFallback::enabled),
                      field("server", &ElectrumFallback::server)};
  }
};

// POST /v1/engines/:lane
struct EngineToggle {
  bool on = false;
  bool accept_download = false;
  static constexpr std::string_view kName = "EngineToggle";
  static constexpr auto fields() {
    return std::tuple{field("on", &EngineToggle::on),
                      field("acceptDownload", &EngineToggle::accept_download, Presence::defaulted)};
  }
};

// POST /v1/vesks/:id/farewell
struct FarewellBody {
  std::string eulogy;
  static constexpr std::string_view kName = "FarewellBody";
  static constexpr auto fields() {
    return std::tuple{field("eulogy", &FarewellBody::eulogy, Presence::defaulted)};
  }
};

// POST /v1/mining/intensity (the route clamps it)
struct IntensityBody {
  double intensity = 0;
  static constexpr std::string_view kName = "IntensityBody";
  static constexpr auto fields() { return std::tuple{field("intensity", &IntensityBody::intensity)}; }
};

// POST /v1/vesks/:id/melt
struct MeltBody {
  std::string address;
  std::string eulogy;
  std::string last_words;
  static constexpr std::string_view kName = "MeltBody";
  static constexpr auto fields() {
    return std::tuple{field("address", &MeltBody::address),
                      field("eulogy", &MeltBody::eulogy, Presence::defaulted),
                      field("lastWords", &MeltBody::last_words, Presence::defaulted)};
  }
};

// PUT /v1/backup/mirror; blank turns the mirror off
struct MirrorBody {
  std::string dir;
  static constexpr std::string_view kName = "MirrorBody";
  static constexpr auto fields() { return std::tuple{field("dir", &MirrorBody::dir)}; }
};

// POST /v1/prebirth/name; POST /v1/vesks/:id/naming/lock
struct NameBody {
  std::string name;
  static constexpr std::string_view kName = "NameBody";
  static constexpr auto fields() { return std::tuple{field("name", &NameBody::name)}; }
};

// POST /v1/vault/create, /v1/vault/unlock, /v1/prebirth/mint. Used exactly as sent.
struct PassphraseBody {
  std::string passphrase;
  static constexpr std::string_view kName = "PassphraseBody";
  static constexpr auto fields() {
    return std::tuple{field("passphrase", &PassphraseBody::passphrase)};
  }
};

// PUT /v1/prebirth/mind; PUT /v1/vesks/:id/settings
struct ProviderSettings {
  std::string preset;
  std::string base_url;
  std::string api_key;
  std::string model;
  static constexpr std::string_view kName = "ProviderSettings";
  static constexpr auto fields() {
    return std::tuple{field("preset", &ProviderSettings::preset),
                      field("baseUrl", &ProviderSettings::base_url),
                      field("apiKey", &ProviderSettings::api_key, Presence::defaulted),
                      field("model", &ProviderSettings::model)};
  }
};

// POST /v1/ollama/pull
struct PullReq {
  std::string model;
  static constexpr std::string_view kName = "PullReq";
  static constexpr auto fields() { return std::tuple{field("model", &PullReq::model)}; }
};

// POST /v1/vesks/:id/speak and .../speak/stream
struct SpeakBody {
  std::string text;
  bool raw = false;  // speak/stream: send the text to the engine unprepared
  static constexpr std::string_view kName = "SpeakBody";
  static constexpr auto fields() {
    return std::tuple{field("text", &SpeakBody::text),
                      field("raw", &SpeakBody::raw, Presence::defaulted)};
  }
};

// PUT /v1/vesks/:id/spend-policy (and the answer of its GET)
struct SpendPolicyBody {
  std::string mode;  // "autonomous", "cap", anything else: confirm each payment
  std::uint64_t per_tx_cap = 0;
  std::uint64_t daily_cap = 0;
  static constexpr std::string_view kName = "SpendPolicyBody";
  static constexpr auto fields() {
    return std::tuple{field("mode", &SpendPolicyBody::mode),
                      field("perTxCap", &SpendPolicyBody::per_tx_cap, Presence::defaulted),
                      field("dailyCap", &SpendPolicyBody::daily_cap, Presence::defaulted)};
  }
};

// PUT /v1/owner
struct UsernameBody {
  std::string username;
  static constexpr std::string_view kName = "UsernameBody";
  static constexpr auto fields() { return std::tuple{field("username", &UsernameBody::username)}; }
};

// PUT /v1/vesks/:id/voices/:vid/name
struct VoiceNameBody {
  std::string name;
  static constexpr std::string_view kName = "VoiceNameBody";
  static constexpr auto fields() { return std::tuple{field("name", &VoiceNameBody::name)}; }
};

// PUT /v1/vesks/:id/voice
struct VoiceToggle {
  bool enabled = false;
  static constexpr std::string_view kName = "VoiceToggle";
  static constexpr auto fields() { return std::tuple{field("enabled", &VoiceToggle::enabled)}; }
};

// The query of POST /v1/vesks/:id/voice/clip; the route passes none as an empty name.
struct VoiceClipQuery {
  std::optional<std::string> name;
  static constexpr std::string_view kName = "VoiceClipQuery";
  static constexpr auto fields() {
    return std::tuple{field("name", &VoiceClipQuery::name, Presence::absent_none)};
  }
};

// The query of GET /v1/node/blocks: `n` as sent; the route reads the count from it.
struct NodeBlocksQuery {
  std::optional<std::string> n;
  static constexpr std::string_view kName = "NodeBlocksQuery";
  static constexpr auto fields() {
    return std::tuple{field("n", &NodeBlocksQuery::n, Presence::absent_none)};
  }
};

}  // namespace dozez::api
