#pragma once
// The request records: one per JSON body the API takes, and the query records. Fields stand in
// their declared order, which is also the element order of a body sent as an array. Each field's
// default is its initial value here. Read them with read_body / read_query (api/body.hpp); the
// field lists follow json/record.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/body.hpp"

namespace dozez::api {

// PUT /v1/announcer; POST /v1/mining/toggle
struct AnnouncerToggle {
  bool enabled = false;
  static constexpr std::string_view kName = "AnnouncerToggle";
  void fields(auto& f) { f.required("enabled", enabled); }
};

// PUT /v1/asr-model
struct AsrModelBody {
  std::string model;
  static constexpr std::string_view kName = "AsrModelBody";
  void fields(auto& f) { f.required("model", model); }
};

// POST /v1/vesks/:id/voice/audition and .../audition/keep
struct AuditionBody {
  std::uint32_t index = 0;  // 0: the genesis voice
  std::optional<std::string> name;
  static constexpr std::string_view kName = "AuditionBody";
  void fields(auto& f) {
    f.required("index", index);
    f.defaulted("name", name);
  }
};

// POST /v1/vesks/:id/avatar
struct AvatarBody {
  std::string data_url;
  static constexpr std::string_view kName = "AvatarBody";
  void fields(auto& f) { f.required("dataUrl", data_url); }
};

// PUT /v1/chain-window
struct ChainWindowBody {
  std::string mode;
  std::optional<std::string> electrum_server;
  static constexpr std::string_view kName = "ChainWindowBody";
  void fields(auto& f) {
    f.required("mode", mode);
    f.optional("electrumServer", electrum_server);
  }
};

// POST /v1/prebirth/chat; POST /v1/vesks/:id/chat
struct ChatBody {
  std::string text;
  static constexpr std::string_view kName = "ChatBody";
  void fields(auto& f) { f.required("text", text); }
};

// PUT /v1/announcer/vesk; PUT /v1/mining/beneficiary. None or empty clears the designation.
struct Designation {
  std::optional<std::string> vesk_id;
  static constexpr std::string_view kName = "Designation";
  void fields(auto& f) { f.optional("veskId", vesk_id); }
};

// PUT /v1/vesks/:id/electrum-fallback (and the answer of its GET)
struct ElectrumFallback {
  bool enabled = false;
  std::string server;  // host:port; blank selects the default public server
  static constexpr std::string_view kName = "ElectrumFallback";
  void fields(auto& f) {
    f.required("enabled", enabled);
    f.required("server", server);
  }
};

// POST /v1/engines/:lane
struct EngineToggle {
  bool on = false;
  bool accept_download = false;
  static constexpr std::string_view kName = "EngineToggle";
  void fields(auto& f) {
    f.required("on", on);
    f.defaulted("acceptDownload", accept_download);
  }
};

// POST /v1/vesks/:id/farewell
struct FarewellBody {
  std::string eulogy;
  static constexpr std::string_view kName = "FarewellBody";
  void fields(auto& f) { f.defaulted("eulogy", eulogy); }
};

// POST /v1/mining/intensity (the route clamps it)
struct IntensityBody {
  double intensity = 0;
  static constexpr std::string_view kName = "IntensityBody";
  void fields(auto& f) { f.required("intensity", intensity); }
};

// POST /v1/vesks/:id/melt
struct MeltBody {
  std::string address;
  std::string eulogy;
  std::string last_words;
  static constexpr std::string_view kName = "MeltBody";
  void fields(auto& f) {
    f.required("address", address);
    f.defaulted("eulogy", eulogy);
    f.defaulted("lastWords", last_words);
  }
};

// PUT /v1/backup/mirror; blank turns the mirror off
struct MirrorBody {
  std::string dir;
  static constexpr std::string_view kName = "MirrorBody";
  void fields(auto& f) { f.required("dir", dir); }
};

// POST /v1/prebirth/name; POST /v1/vesks/:id/naming/lock
struct NameBody {
  std::string name;
  static constexpr std::string_view kName = "NameBody";
  void fields(auto& f) { f.required("name", name); }
};

// POST /v1/vault/create, /v1/vault/unlock, /v1/prebirth/mint. Used exactly as sent.
struct PassphraseBody {
  std::string passphrase;
  static constexpr std::string_view kName = "PassphraseBody";
  static constexpr bool kHoldsSecrets = true;
  void fields(auto& f) { f.required("passphrase", passphrase); }
};

// PUT /v1/prebirth/mind; PUT /v1/vesks/:id/settings
struct ProviderSettings {
  std::string preset;
  std::string base_url;
  std::string api_key;
  std::string model;
  static constexpr std::string_view kName = "ProviderSettings";
  static constexpr bool kHoldsSecrets = true;  // the API key
  void fields(auto& f) {
    f.required("preset", preset);
    f.required("baseUrl", base_url);
    f.defaulted("apiKey", api_key);
    f.required("model", model);
  }
};

// POST /v1/ollama/pull
struct PullReq {
  std::string model;
  static constexpr std::string_view kName = "PullReq";
  void fields(auto& f) { f.required("model", model); }
};

// POST /v1/vesks/:id/speak and .../speak/stream
struct SpeakBody {
  std::string text;
  bool raw = false;  // speak/stream: send the text to the engine unprepared
  static constexpr std::string_view kName = "SpeakBody";
  void fields(auto& f) {
    f.required("text", text);
    f.defaulted("raw", raw);
  }
};

// PUT /v1/vesks/:id/spend-policy (and the answer of its GET)
struct SpendPolicyBody {
  std::string mode;  // "autonomous", "cap", anything else: confirm each payment
  std::uint64_t per_tx_cap = 0;
  std::uint64_t daily_cap = 0;
  static constexpr std::string_view kName = "SpendPolicyBody";
  void fields(auto& f) {
    f.required("mode", mode);
    f.defaulted("perTxCap", per_tx_cap);
    f.defaulted("dailyCap", daily_cap);
  }
};

// PUT /v1/owner
struct UsernameBody {
  std::string username;
  static constexpr std::string_view kName = "UsernameBody";
  void fields(auto& f) { f.required("username", username); }
};

// PUT /v1/vesks/:id/voices/:vid/name
struct VoiceNameBody {
  std::string name;
  static constexpr std::string_view kName = "VoiceNameBody";
  void fields(auto& f) { f.required("name", name); }
};

// PUT /v1/vesks/:id/voice
struct VoiceToggle {
  bool enabled = false;
  static constexpr std::string_view kName = "VoiceToggle";
  void fields(auto& f) { f.required("enabled", enabled); }
};

// The query of POST /v1/vesks/:id/voice/clip; the route passes none as an empty name.
struct VoiceClipQuery {
  std::optional<std::string> name;
  static constexpr std::string_view kName = "VoiceClipQuery";
  void fields(auto& f) { f.optional("name", name); }
};

// The query of GET /v1/node/blocks: `n` as sent; the route reads the count from it.
struct NodeBlocksQuery {
  std::optional<std::string> n;
  static constexpr std::string_view kName = "NodeBlocksQuery";
  void fields(auto& f) { f.optional("n", n); }
};

// The query of POST /v1/vesks/:id/send/approve: the txid of the payment the owner saw.
struct SendApproveQuery {
  std::optional<std::string> txid;
  static constexpr std::string_view kName = "SendApproveQuery";
  void fields(auto& f) { f.optional("txid", txid); }
};

}  // namespace dozez::api
