#include "api/table.hpp"

#include <array>
#include <set>
#include <stdexcept>

namespace dozez::api {

namespace {

using M = http::Method;

constexpr std::array<RouteRow, 100> kTable{{
    {M::get, "/v1/system/status", "get_system_status", Input::none, ""},  // 1
    {M::get, "/v1/prebirth", "get_prebirth", Input::none, ""},  // 2
    {M::put, "/v1/prebirth/mind", "put_prebirth_mind", Input::json, "ProviderSettings"},  // 3
    {M::post, "/v1/prebirth/mind/validate", "validate_prebirth_mind", Input::none, ""},  // 4
    {M::post, "/v1/prebirth/begin", "begin_prebirth", Input::none, ""},  // 5
    {M::post, "/v1/prebirth/chat", "post_prebirth_chat", Input::json, "ChatBody"},  // 6
    {M::post, "/v1/prebirth/name", "post_prebirth_name", Input::json, "NameBody"},  // 7
    {M::post, "/v1/prebirth/mint", "post_prebirth_mint", Input::json, "PassphraseBody"},  // 8
    {M::get, "/v1/vault", "get_vault", Input::none, ""},  // 9
    {M::post, "/v1/vault/unlock", "post_vault_unlock", Input::json, "PassphraseBody"},  // 10
    {M::post, "/v1/vault/create", "post_vault_create", Input::json, "PassphraseBody"},  // 11
    {M::get, "/v1/ceremony", "get_ceremony", Input::none, ""},  // 12
    {M::post, "/v1/ceremony/advance", "advance_ceremony", Input::none, ""},  // 13
    {M::get, "/v1/vesks", "list_vesks", Input::none, ""},  // 14
    {M::get, "/v1/vesks/:id/wallet", "get_agent_wallet", Input::none, ""},  // 15
    {M::get, "/v1/vesks/:id/quests", "get_agent_quests", Input::none, ""},  // 16
    {M::get, "/v1/vesks/:id/memory", "get_agent_memory", Input::none, ""},  // 17
    {M::get, "/v1/vesks/:id/memory/blocks", "get_agent_memory_blocks", Input::none, ""},  // 18
    {M::get, "/v1/vesks/:id/chat/history", "get_agent_chat_history", Input::none, ""},  // 19
    {M::post, "/v1/vesks/:id/chat/clear", "post_agent_chat_clear", Input::none, ""},  // 20
    {M::post, "/v1/vesks/:id/chat", "post_agent_chat", Input::json, "ChatBody"},  // 21
    {M::post, "/v1/vesks/:id/naming/lock", "post_agent_naming_lock", Input::json, "NameBody"},  // 22
    {M::post, "/v1/vesks/:id/checkpoint", "post_agent_checkpoint", Input::none, ""},  // 23
    {M::post, "/v1/vesks/:id/levelup", "post_agent_levelup", Input::none, ""},  // 24
    {M::get, "/v1/vesks/:id/spend-policy", "get_agent_spend_policy", Input::none, ""},  // 25
    {M::put, "/v1/vesks/:id/spend-policy", "put_agent_spend_policy", Input::json, "SpendPolicyBody"},  // 26
    {M::get, "/v1/vesks/:id/electrum-fallback", "get_agent_electrum_fallback", Input::none, ""},  // 27
    {M::put, "/v1/vesks/:id/electrum-fallback", "put_agent_electrum_fallback", Input::json, "ElectrumFallback"},  // 28
    {M::get, "/v1/vesks/:id/self-view", "get_agent_self_view", Input::none, ""},  // 29
    {M::get, "/v1/vesks/:id/voice", "get_agent_voice", Input::none, ""},  // 30
    {M::put, "/v1/vesks/:id/voice", "put_agent_voice", Input::json, "VoiceToggle"},  // 31
    {M::post, "/v1/vesks/:id/voice/clip", "post_agent_voice_clip", Input::raw_query, "VoiceClipQuery"},  // 32
    {M::post, "/v1/vesks/:id/voice/audition", "post_agent_voice_audition", Input::json, "AuditionBody"},  // 33
    {M::post, "/v1/vesks/:id/voice/audition/keep", "post_agent_voice_audition_keep", Input::json, "AuditionBody"},  // 34
    {M::put, "/v1/vesks/:id/voices/:vid/name", "put_agent_voice_name", Input::json, "VoiceNameBody"},  // 35
    {M::get, "/v1/own-txs", "get_own_txs", Input::none, ""},  // 36
    {M::get, "/v1/enginepack", "get_enginepack", Input::none, ""},  // 37
    {M::post, "/v1/enginepack/install", "install_enginepack", Input::none, ""},  // 38
    {M::get, "/v1/update", "get_update", Input::none, ""},  // 39
    {M::post, "/v1/update/install", "install_update", Input::none, ""},  // 40
    {M::get, "/v1/ollama", "get_ollama", Input::none, ""},  // 41
    {M::post, "/v1/ollama/install", "install_ollama", Input::none, ""},  // 42
    {M::post, "/v1/ollama/pull", "pull_ollama_model", Input::json, "PullReq"},  // 43
    {M::get, "/v1/vesks/:id/voices", "get_agent_voices", Input::none, ""},  // 44
    {M::del, "/v1/vesks/:id/voices/:vid", "delete_agent_voice", Input::none, ""},  // 45
    {M::post, "/v1/vesks/:id/voices/:vid/use", "post_agent_voice_use", Input::none, ""},  // 46
    {M::get, "/v1/vesks/:id/voices/:vid/preview", "get_agent_voice_preview", Input::none, ""},  // 47
    {M::post, "/v1/vesks/:id/speak", "post_agent_speak", Input::json, "SpeakBody"},  // 48
    {M::post, "/v1/vesks/:id/speak/stream", "post_agent_speak_stream", Input::json, "SpeakBody"},  // 49
    {M::get, "/v1/vesks/:id/asr", "get_vesk_asr", Input::none, ""},  // 50
    {M::post, "/v1/vesks/:id/listen", "post_agent_listen", Input::raw, ""},  // 51
    {M::post, "/v1/vesks/:id/send/approve", "post_agent_send_approve", Input::none, ""},  // 52
    {M::post, "/v1/vesks/:id/send/reject", "post_agent_send_reject", Input::none, ""},  // 53
    {M::get, "/v1/vesks/:id/progress", "get_agent_progress", Input::none, ""},  // 54
    {M::get, "/v1/vesks/:id/self", "get_agent_self", Input::none, ""},  // 55
    {M::post, "/v1/vesks/:id/reflect", "post_agent_reflect", Input::none, ""},  // 56
    {M::post, "/v1/vesks/:id/avatar", "post_agent_avatar", Input::json, "AvatarBody"},  // 57
    {M::del, "/v1/vesks/:id/avatar", "delete_agent_avatar", Input::none, ""},  // 58
    {M::get, "/v1/vesks/:id/badges", "get_agent_badges", Input::none, ""},  // 59
    {M::get, "/v1/vesks/:id/toolset", "get_agent_toolset", Input::none, ""},  // 60
    {M::post, "/v1/vesks/:id/badges/claim", "post_agent_badges_claim", Input::none, ""},  // 61
    {M::post, "/v1/vesks/:id/demo-fund", "post_agent_demo_fund", Input::none, ""},  // 62
    {M::post, "/v1/vesks/:id/select", "post_agent_select", Input::none, ""},  // 63
    {M::get, "/v1/blockclock", "get_blockclock", Input::none, ""},  // 64
    {M::get, "/v1/graveyard", "get_graveyard", Input::none, ""},  // 65
    {M::post, "/v1/vesks/:id/farewell", "post_agent_farewell", Input::json, "FarewellBody"},  // 66
    {M::post, "/v1/vesks/:id/melt", "post_agent_melt", Input::json, "MeltBody"},  // 67
    {M::get, "/v1/node/status", "get_node_status", Input::none, ""},  // 68
    {M::get, "/v1/readiness", "get_readiness", Input::none, ""},  // 69
    {M::get, "/v1/engines", "get_engines", Input::none, ""},  // 70
    {M::get, "/v1/vram", "get_vram", Input::none, ""},  // 71
    {M::post, "/v1/vram/:id/:action", "post_vram_action", Input::none, ""},  // 72
    {M::get, "/v1/gpu", "get_gpu", Input::none, ""},  // 73
    {M::post, "/v1/engines/:lane", "post_engine_lane", Input::json, "EngineToggle"},  // 74
    {M::get, "/v1/announcer", "get_announcer", Input::none, ""},  // 75
    {M::put, "/v1/announcer", "put_announcer", Input::json, "AnnouncerToggle"},  // 76
    {M::get, "/v1/announcer/vesk", "get_announcer_vesk", Input::none, ""},  // 77
    {M::put, "/v1/announcer/vesk", "put_announcer_vesk", Input::json, "Designation"},  // 78
    {M::get, "/v1/mining", "get_mining", Input::none, ""},  // 79
    {M::post, "/v1/mining/toggle", "toggle_mining", Input::json, "AnnouncerToggle"},  // 80
    {M::post, "/v1/mining/intensity", "set_mining_intensity", Input::json, "IntensityBody"},  // 81
    {M::get, "/v1/mining/beneficiary", "get_mining_beneficiary", Input::none, ""},  // 82
    {M::put, "/v1/mining/beneficiary", "put_mining_beneficiary", Input::json, "Designation"},  // 83
    {M::get, "/v1/node/summary", "get_node_summary", Input::none, ""},  // 84
    {M::get, "/v1/node/blocks", "get_node_blocks", Input::query, "NodeBlocksQuery"},  // 85
    {M::get, "/v1/node/mempool", "get_node_mempool", Input::none, ""},  // 86
    {M::get, "/v1/owner", "get_owner", Input::none, ""},  // 87
    {M::put, "/v1/owner", "put_owner", Input::json, "UsernameBody"},  // 88
    {M::get, "/v1/chain-window", "get_chain_window", Input::none, ""},  // 89
    {M::put, "/v1/chain-window", "put_chain_window", Input::json, "ChainWindowBody"},  // 90
    {M::get, "/v1/asr-model", "get_asr_model", Input::none, ""},  // 91
    {M::put, "/v1/asr-model", "put_asr_model", Input::json, "AsrModelBody"},  // 92
    {M::get, "/v1/backup", "get_backup", Input::none, ""},  // 93
    {M::put, "/v1/backup/mirror", "put_backup_mirror", Input::json, "MirrorBody"},  // 94
    {M::post, "/v1/backup/mirror/sync", "sync_backup_mirror", Input::none, ""},  // 95
    {M::get, "/v1/vesks/:id/backup", "get_agent_backup", Input::none, ""},  // 96
    {M::get, "/v1/vesks/:id/settings", "get_agent_settings", Input::none, ""},  // 97
    {M::put, "/v1/vesks/:id/settings", "put_agent_settings", Input::json, "ProviderSettings"},  // 98
    {M::get, "/v1/ollama-models", "get_ollama_models", Input::none, ""},  // 99
    {M::get, "/v1/events", "stream_events", Input::none, ""},  // 100
}};

http::RouteOptions options_for(Input input) {
  switch (input) {
    case Input::json: return {.body = http::BodyInput::json};
    case Input::raw:
    case Input::raw_query: return {.body = http::BodyInput::raw};
    case Input::none:
    case Input::query: break;
  }
  return {};
}

}  // namespace

std::span<const RouteRow> route_table() { return kTable; }

void register_endpoints(http::Router& router, const Endpoints& endpoints) {
  std::set<std::string_view> used;
  for (const RouteRow& row : kTable) {
    auto it = endpoints.find(row.handler);
    if (it == endpoints.end()) continue;
    if (it->second.input != row.input) {
      throw std::logic_error("handler " + std::string(row.handler) + " takes another input than its route");
    }
    router.add(row.method, row.path, it->second.handler, options_for(row.input));
    used.insert(row.handler);
  }
  for (const auto& [name, endpoint] : endpoints) {
    if (!used.contains(name)) throw std::logic_error("no route for handler " + name);
  }
  router.limit_bodies(kBodyLimit);
}

}  // namespace dozez::api
