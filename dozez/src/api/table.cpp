/*
 * Holds the fixed list of API routes and binds the built handlers to it. A row ties a method and
 * path to a handler name and an input kind, and that name is the only link between the two sides.
 * Registration walks the rows in order and adds those whose handler was supplied, then checks in
 * the other direction that no supplied handler was left without a row. A disagreement is thrown as
 * a logic error, so a wrong wiring shows up at registration and not on a request. The body limit
 * is applied last.
 */
#include "api/table.hpp"

#include <array>
#include <set>
#include <stdexcept>

namespace dozez::api {

namespace {

using M = http::Method;

// Each row holds the method, path, handler name, input kind and the name of the body or query
// record, empty when there is none. Registration uses the first four; the record name is not read
// in the code below. A handler name must match its key in the Endpoints map exactly, so a rename
// has to be made on both sides. Names should stay unique as well, since two rows with the same
// name would both receive the same handler. The array length is deduced, so adding a row needs no
// count to be updated.
constexpr auto kTable = std::to_array<RouteRow>({
    {M::get, "/v1/system/status", "get_system_status", Input::none, ""},
    {M::get, "/v1/prebirth", "get_prebirth", Input::none, ""},
    {M::put, "/v1/prebirth/mind", "put_prebirth_mind", Input::json, "ProviderSettings"},
    {M::post, "/v1/prebirth/mind/validate", "validate_prebirth_mind", Input::none, ""},
    {M::post, "/v1/prebirth/begin", "begin_prebirth", Input::none, ""},
    {M::post, "/v1/prebirth/chat", "post_prebirth_chat", Input::json, "ChatBody"},
    {M::post, "/v1/prebirth/name", "post_prebirth_name", Input::json, "NameBody"},
    {M::post, "/v1/prebirth/mint", "post_prebirth_mint", Input::json, "PassphraseBody"},
    {M::get, "/v1/vault", "get_vault", Input::none, ""},
    {M::post, "/v1/vault/unlock", "post_vault_unlock", Input::json, "PassphraseBody"},
    {M::post, "/v1/vault/create", "post_vault_create", Input::json, "PassphraseBody"},
    {M::get, "/v1/ceremony", "get_ceremony", Input::none, ""},
    {M::post, "/v1/ceremony/advance", "advance_ceremony", Input::none, ""},
    {M::get, "/v1/vesks", "list_vesks", Input::none, ""},
    {M::get, "/v1/vesks/:id/wallet", "get_agent_wallet", Input::none, ""},
    {M::get, "/v1/vesks/:id/quests", "get_agent_quests", Input::none, ""},
    {M::get, "/v1/vesks/:id/memory", "get_agent_memory", Input::none, ""},
    {M::get, "/v1/vesks/:id/memory/blocks", "get_agent_memory_blocks", Input::none, ""},
    {M::get, "/v1/vesks/:id/chat/history", "get_agent_chat_history", Input::none, ""},
    {M::post, "/v1/vesks/:id/chat/clear", "post_agent_chat_clear", Input::none, ""},
    {M::post, "/v1/vesks/:id/chat", "post_agent_chat", Input::json, "ChatBody"},
    {M::post, "/v1/vesks/:id/naming/lock", "post_agent_naming_lock", Input::json, "NameBody"},
    {M::post, "/v1/vesks/:id/checkpoint", "post_agent_checkpoint", Input::none, ""},
    {M::post, "/v1/vesks/:id/levelup", "post_agent_levelup", Input::none, ""},
    {M::get, "/v1/vesks/:id/spend-policy", "get_agent_spend_policy", Input::none, ""},
    {M::put, "/v1/vesks/:id/spend-policy", "put_agent_spend_policy", Input::json, "SpendPolicyBody"},
    {M::get, "/v1/vesks/:id/electrum-fallback", "get_agent_electrum_fallback", Input::none, ""},
    {M::put, "/v1/vesks/:id/electrum-fallback", "put_agent_electrum_fallback", Input::json, "ElectrumFallback"},
    {M::get, "/v1/vesks/:id/self-view", "get_agent_self_view", Input::none, ""},
    {M::get, "/v1/vesks/:id/voice", "get_agent_voice", Input::none, ""},
    {M::put, "/v1/vesks/:id/voice", "put_agent_voice", Input::json, "VoiceToggle"},
    {M::post, "/v1/vesks/:id/voice/clip", "post_agent_voice_clip", Input::raw_query, "VoiceClipQuery"},
    {M::post, "/v1/vesks/:id/voice/audition", "post_agent_voice_audition", Input::json, "AuditionBody"},
    {M::post, "/v1/vesks/:id/voice/audition/keep", "post_agent_voice_audition_keep", Input::json, "AuditionBody"},
    {M::put, "/v1/vesks/:id/voices/:vid/name", "put_agent_voice_name", Input::json, "VoiceNameBody"},
    {M::get, "/v1/own-txs", "get_own_txs", Input::none, ""},
    {M::get, "/v1/enginepack", "get_enginepack", Input::none, ""},
    {M::post, "/v1/enginepack/install", "install_enginepack", Input::none, ""},
    {M::get, "/v1/update", "get_update", Input::none, ""},
    {M::post, "/v1/update/install", "install_update", Input::none, ""},
    {M::get, "/v1/ollama", "get_ollama", Input::none, ""},
    {M::post, "/v1/ollama/install", "install_ollama", Input::none, ""},
    {M::post, "/v1/ollama/pull", "pull_ollama_model", Input::json, "PullReq"},
    {M::get, "/v1/vesks/:id/voices", "get_agent_voices", Input::none, ""},
    {M::del, "/v1/vesks/:id/voices/:vid", "delete_agent_voice", Input::none, ""},
    {M::post, "/v1/vesks/:id/voices/:vid/use", "post_agent_voice_use", Input::none, ""},
    {M::get, "/v1/vesks/:id/voices/:vid/preview", "get_agent_voice_preview", Input::none, ""},
    {M::post, "/v1/vesks/:id/speak", "post_agent_speak", Input::json, "SpeakBody"},
    {M::post, "/v1/vesks/:id/speak/stream", "post_agent_speak_stream", Input::json, "SpeakBody"},
    {M::get, "/v1/vesks/:id/asr", "get_vesk_asr", Input::none, ""},
    {M::post, "/v1/vesks/:id/listen", "post_agent_listen", Input::raw, ""},
    {M::post, "/v1/vesks/:id/send/approve", "post_agent_send_approve", Input::query, "SendApproveQuery"},
    {M::post, "/v1/vesks/:id/send/reject", "post_agent_send_reject", Input::none, ""},
    {M::get, "/v1/vesks/:id/progress", "get_agent_progress", Input::none, ""},
    {M::get, "/v1/vesks/:id/self", "get_agent_self", Input::none, ""},
    {M::post, "/v1/vesks/:id/reflect", "post_agent_reflect", Input::none, ""},
    {M::post, "/v1/vesks/:id/avatar", "post_agent_avatar", Input::json, "AvatarBody"},
    {M::del, "/v1/vesks/:id/avatar", "delete_agent_avatar", Input::none, ""},
    {M::get, "/v1/vesks/:id/badges", "get_agent_badges", Input::none, ""},
    {M::get, "/v1/vesks/:id/toolset", "get_agent_toolset", Input::none, ""},
    {M::post, "/v1/vesks/:id/badges/claim", "post_agent_badges_claim", Input::none, ""},
    {M::post, "/v1/vesks/:id/demo-fund", "post_agent_demo_fund", Input::none, ""},
    {M::post, "/v1/vesks/:id/select", "post_agent_select", Input::none, ""},
    {M::get, "/v1/blockclock", "get_blockclock", Input::none, ""},
    {M::get, "/v1/graveyard", "get_graveyard", Input::none, ""},
    {M::post, "/v1/vesks/:id/farewell", "post_agent_farewell", Input::json, "FarewellBody"},
    {M::post, "/v1/vesks/:id/melt", "post_agent_melt", Input::json, "MeltBody"},
    {M::get, "/v1/node/status", "get_node_status", Input::none, ""},
    {M::get, "/v1/readiness", "get_readiness", Input::none, ""},
    {M::get, "/v1/engines", "get_engines", Input::none, ""},
    {M::get, "/v1/vram", "get_vram", Input::none, ""},
    {M::post, "/v1/vram/:id/:action", "post_vram_action", Input::none, ""},
    {M::get, "/v1/gpu", "get_gpu", Input::none, ""},
    {M::post, "/v1/engines/:lane", "post_engine_lane", Input::json, "EngineToggle"},
    {M::get, "/v1/announcer", "get_announcer", Input::none, ""},
    {M::put, "/v1/announcer", "put_announcer", Input::json, "AnnouncerToggle"},
    {M::get, "/v1/announcer/vesk", "get_announcer_vesk", Input::none, ""},
    {M::put, "/v1/announcer/vesk", "put_announcer_vesk", Input::json, "Designation"},
    {M::get, "/v1/mining", "get_mining", Input::none, ""},
    {M::post, "/v1/mining/toggle", "toggle_mining", Input::json, "AnnouncerToggle"},
    {M::post, "/v1/mining/intensity", "set_mining_intensity", Input::json, "IntensityBody"},
    {M::get, "/v1/mining/beneficiary", "get_mining_beneficiary", Input::none, ""},
    {M::put, "/v1/mining/beneficiary", "put_mining_beneficiary", Input::json, "Designation"},
    {M::get, "/v1/node/summary", "get_node_summary", Input::none, ""},
    {M::get, "/v1/node/blocks", "get_node_blocks", Input::query, "NodeBlocksQuery"},
    {M::get, "/v1/node/mempool", "get_node_mempool", Input::none, ""},
    {M::get, "/v1/owner", "get_owner", Input::none, ""},
    {M::put, "/v1/owner", "put_owner", Input::json, "UsernameBody"},
    {M::get, "/v1/chain-window", "get_chain_window", Input::none, ""},
    {M::put, "/v1/chain-window", "put_chain_window", Input::json, "ChainWindowBody"},
    {M::get, "/v1/asr-model", "get_asr_model", Input::none, ""},
    {M::put, "/v1/asr-model", "put_asr_model", Input::json, "AsrModelBody"},
    {M::get, "/v1/backup", "get_backup", Input::none, ""},
    {M::put, "/v1/backup/mirror", "put_backup_mirror", Input::json, "MirrorBody"},
    {M::post, "/v1/backup/mirror/sync", "sync_backup_mirror", Input::none, ""},
    {M::get, "/v1/vesks/:id/backup", "get_agent_backup", Input::none, ""},
    {M::get, "/v1/vesks/:id/settings", "get_agent_settings", Input::none, ""},
    {M::put, "/v1/vesks/:id/settings", "put_agent_settings", Input::json, "ProviderSettings"},
    {M::get, "/v1/ollama-models", "get_ollama_models", Input::none, ""},
    {M::get, "/v1/events", "stream_events", Input::none, ""},
});

// Reduces an input kind to what the router must know about the body. A query needs no option here,
// so raw_query gives the same result as raw: the voice clip row and the listen row both end up
// with a raw body.
http::RouteOptions options_for(Input input) {
  // There is no default label, so a compiler that warns about unhandled enum values can point out
  // a new kind. Until it gets a case it would fall through to the empty options.
  switch (input) {
    case Input::json: return {.body = http::BodyInput::json};
    case Input::raw:
    case Input::raw_query: return {.body = http::BodyInput::raw};
    case Input::none:
    // Neither kind takes a body, so both get the router's default options.
    case Input::query: break;
  }
  return {};
}

}  // namespace

// The span views an array with static storage, so callers may keep it for the whole run of the
// program.
std::span<const RouteRow> route_table() { return kTable; }

// Rows are added as the loop goes, so when this throws, the router may already hold some of the
// routes; a caller that catches the error should discard that router. Both checks throw
// std::logic_error because they concern how the program is put together, not what a client sent.
void register_endpoints(http::Router& router, const Endpoints& endpoints) {
  // Holds views of the names in the static table, so nothing is copied and the views stay valid.
  std::set<std::string_view> used;
  for (const RouteRow& row : kTable) {
    auto it = endpoints.find(row.handler);
    // A row without a supplied handler is skipped and its path is not registered; this lets the
    // table list routes that are not built yet.
    if (it == endpoints.end()) continue;
    // The row decides how the router treats the body and the endpoint states what its handler
    // expects, so the two must agree. A handler that takes json under a row marked none would
    // otherwise be registered without the json body option. The comparison is on the exact kind:
    // raw against raw_query is refused although both lead to the same options.
    if (it->second.input != row.input) {
      throw std::logic_error("handler " + std::string(row.handler) + " takes another input than its route");
    }
    router.add(row.method, row.path, it->second.handler, options_for(row.input));
    // Recorded by name for the reverse check below, which needs to know which handler was left
    // over and not just how many.
    used.insert(row.handler);
  }
  // Catches what the first loop passes over in silence. If a handler were supplied as
  // "get_vaults", the "get_vault" row would find nothing and be skipped, and the misspelt name
  // would turn up here as a handler without a route.
  for (const auto& [name, endpoint] : endpoints) {
    if (!used.contains(name)) throw std::logic_error("no route for handler " + name);
  }
  // Comes after the loop because the limit is laid over the routes registered so far; moved to the
  // front, it would have none of this table's routes to cover.
  router.limit_bodies(kBodyLimit);
}

}  // namespace dozez::api
