/*
 * Builds the API's map from handler name to endpoint and installs it in a router. Control runs
 * from the router factory through registration to the map builder, which hands each endpoint
 * factory just the parts it needs: the shared state, a data folder, an accessor or a slice of the
 * options. Endpoints built from the state share one AppState, and those built from one accessor
 * share what it reaches. Some options are moved out on the way, so the order of the lines matters:
 * a moved part must not be read further down.
 */
#include "api/routes.hpp"

#include <stdexcept>

#include "api/act_routes.hpp"
#include "api/backup_routes.hpp"
#include "api/ceremony_routes.hpp"
#include "api/chain_window_routes.hpp"
#include "api/conversation_routes.hpp"
#include "api/daemon_wide_routes.hpp"
#include "api/engine_routes.hpp"
#include "api/farewell_melt_routes.hpp"
#include "api/mempool_route.hpp"
#include "api/node_routes.hpp"
#include "api/prebirth_routes.hpp"
#include "api/readiness_route.hpp"
#include "api/self_view_route.hpp"
#include "api/settings_routes.hpp"
#include "api/speech_routes.hpp"
#include "api/state_routes.hpp"
#include "api/system_routes.hpp"
#include "api/vault_routes.hpp"
#include "api/voice_routes.hpp"
#include "api/vram_routes.hpp"

namespace dozez::api {

// Takes the options by value because several members are moved out of them in the body. The others
// are copied, as the node dashboard and the keystore cost each serve more than one endpoint.
Endpoints endpoints(std::shared_ptr<AppState> state, ApiOptions options) {
  // Checked before the first endpoint is made, since the body itself dereferences the state for
  // data_dir() and ui_connections().
  if (!state) throw std::invalid_argument("the API needs the shared state");
  Endpoints out;
  out.emplace("get_system_status", get_system_status(state));
  out.emplace("get_prebirth", get_prebirth(state));
  out.emplace("put_prebirth_mind", put_prebirth_mind(state));
  out.emplace("validate_prebirth_mind", validate_prebirth_mind(state, options.probe_clock));
  out.emplace("begin_prebirth", begin_prebirth(state));
  out.emplace("post_prebirth_chat", post_prebirth_chat(state));
  out.emplace("post_prebirth_name", post_prebirth_name(state));
  // The mint and the vault creation below take the same keystore cost but separate probes, so
  // either can be given a probe without the other.
  out.emplace("post_prebirth_mint", post_prebirth_mint(state, options.keystore_kdf, options.mint_probe));
  out.emplace("get_vault", get_vault(state));
  out.emplace("post_vault_unlock", post_vault_unlock(state));
  out.emplace("post_vault_create", post_vault_create(state, options.keystore_kdf, options.create_probe));
  out.emplace("get_ceremony", get_ceremony(state));
  out.emplace("advance_ceremony", advance_ceremony(state));
  out.emplace("list_vesks", list_vesks(state));
  out.emplace("get_agent_chat_history", get_agent_chat_history(state));
  out.emplace("post_agent_chat_clear", post_agent_chat_clear(state));
  out.emplace("post_agent_chat", post_agent_chat(state));
  out.emplace("post_agent_naming_lock", post_agent_naming_lock(state));
  out.emplace("post_agent_reflect", post_agent_reflect(state));
  out.emplace("post_agent_select", post_agent_select(state));
  out.emplace("get_own_txs", get_own_txs(options.node_dashboard));
  out.emplace("get_graveyard", get_graveyard(state));
  out.emplace("get_node_status", get_node_status(state));
  out.emplace("get_node_summary", get_node_summary(state, options.node_dashboard));
  out.emplace("get_node_blocks", get_node_blocks(options.node_dashboard));
  out.emplace("get_node_mempool", get_node_mempool(state, options.node_dashboard));
  // The folder is read from the state here, while the map is built, and these two endpoints get it
  // without the state itself.
  out.emplace("get_chain_window", get_chain_window(state->data_dir()));
  out.emplace("put_chain_window", put_chain_window(state->data_dir()));
  out.emplace("get_blockclock", get_blockclock(state));
  // An empty option falls back to an accessor that calls mirror::state() only when invoked, so
  // choosing it here does not yet touch the mirror. One accessor serves all three backup
  // endpoints, so a substituted mirror is the same one for reading, setting and syncing.
  const MirrorAccess backup_mirror =
      options.mirror ? std::move(options.mirror)
                     : MirrorAccess([]() -> mirror::MirrorState& { return mirror::state(); });
  out.emplace("get_backup", get_backup(backup_mirror));
  out.emplace("put_backup_mirror", put_backup_mirror(backup_mirror));
  out.emplace("sync_backup_mirror", sync_backup_mirror(backup_mirror));
  // Settled before the engine endpoints because the engine pack, readiness, ASR and VRAM endpoints
  // take it too. The lambda's explicit reference return type is needed: a deduced one would return
  // the registry by value, not the shared object.
  const SidecarAccess lanes = options.lanes ? std::move(options.lanes)
                                            : SidecarAccess([]() -> sidecar::SidecarRegistry& { return sidecar::registry(); });
  out.emplace("get_engines", get_engines(lanes));
  out.emplace("get_enginepack", get_enginepack(state->data_dir(), lanes));
  out.emplace("install_enginepack", install_enginepack(state->data_dir(), lanes));
  out.emplace("get_update", get_update(options.update));
  out.emplace("install_update", install_update(options.update));
  out.emplace("get_ollama", get_ollama(options.ollama));
  out.emplace("install_ollama", install_ollama(options.ollama));
  out.emplace("pull_ollama_model", pull_ollama_model(options.ollama));
  out.emplace("get_ollama_models", get_ollama_models(options.ollama));
  // The readiness check uses the dashboard's node client options, so changing those for the
  // dashboard also changes how the readiness probe reaches the node.
  out.emplace("get_readiness",
              get_readiness(ReadinessSources{state->data_dir(), options.node_dashboard.node_client, lanes}));
  out.emplace("post_engine_lane", post_engine_lane(lanes));
  out.emplace("get_asr_model", get_asr_model(lanes));
  out.emplace("put_asr_model", put_asr_model(lanes));
  out.emplace("get_vesk_asr", get_vesk_asr(lanes));
  out.emplace("get_vram", get_vram(state, lanes, options.vram));
  // Only the needed slice is passed on: the action gets one limit and get_gpu the nvml member,
  // while get_vram takes the whole VRAM options.
  out.emplace("post_vram_action", post_vram_action(state, lanes, options.vram.ollama_limit));
  out.emplace("get_gpu", get_gpu(options.vram.nvml));
  out.emplace("post_agent_speak", post_agent_speak(state));
  out.emplace("post_agent_speak_stream", post_agent_speak_stream(state));
  out.emplace("post_agent_listen", post_agent_listen(state));
  // Same choice as for the mirror and the lanes. options.miner may be moved from after this line,
  // so the mining endpoints below must take miner instead.
  const MinerAccess miner =
      options.miner ? std::move(options.miner) : MinerAccess([]() -> mining::MinerState& { return mining::state(); });
  out.emplace("get_announcer", get_announcer(state));
  out.emplace("put_announcer", put_announcer(state));
  out.emplace("get_announcer_vesk", get_announcer_vesk(state));
  out.emplace("put_announcer_vesk", put_announcer_vesk(state));
  out.emplace("get_owner", get_owner(state));
  out.emplace("put_owner", put_owner(state));
  out.emplace("get_mining", get_mining(miner));
  out.emplace("toggle_mining", toggle_mining(miner));
  out.emplace("set_mining_intensity", set_mining_intensity(miner));
  out.emplace("get_mining_beneficiary", get_mining_beneficiary(miner));
  out.emplace("put_mining_beneficiary", put_mining_beneficiary(miner));
  // Each row of kStateRoutes becomes an endpoint keyed by its own handler name, so a new row needs
  // no further line here.
  for (const StateRoute& read : kStateRoutes) out.emplace(std::string(read.handler), get_agent_state(state, read));
  out.emplace("get_agent_self_view", get_agent_self_view(state, options.chain_reads));
  out.emplace("get_agent_settings", get_agent_settings(state));
  out.emplace("put_agent_settings", put_agent_settings(state));
  out.emplace("get_agent_spend_policy", get_agent_spend_policy(state));
  out.emplace("put_agent_spend_policy", put_agent_spend_policy(state));
  out.emplace("get_agent_electrum_fallback", get_agent_electrum_fallback(state));
  out.emplace("put_agent_electrum_fallback", put_agent_electrum_fallback(state));
  out.emplace("post_agent_avatar", post_agent_avatar(state));
  out.emplace("post_agent_checkpoint", post_agent_checkpoint(state));
  out.emplace("post_agent_levelup", post_agent_levelup(state));
  out.emplace("post_agent_badges_claim", post_agent_badges_claim(state));
  out.emplace("post_agent_send_approve", post_agent_send_approve(state));
  out.emplace("post_agent_farewell", post_agent_farewell(state));
  out.emplace("post_agent_melt", post_agent_melt(state, options.melt));
  out.emplace("get_agent_backup", get_agent_backup(state));
  out.emplace("post_agent_send_reject", post_agent_send_reject(state));
  out.emplace("post_agent_demo_fund", post_agent_demo_fund(state));
  out.emplace("delete_agent_avatar", delete_agent_avatar(state));
  out.emplace("get_agent_voices", get_agent_voices(state));
  out.emplace("get_agent_voice", get_agent_voice(state));
  out.emplace("put_agent_voice", put_agent_voice(state));
  out.emplace("post_agent_voice_use", post_agent_voice_use(state));
  out.emplace("delete_agent_voice", delete_agent_voice(state));
  out.emplace("put_agent_voice_name", put_agent_voice_name(state));
  out.emplace("post_agent_voice_audition_keep", post_agent_voice_audition_keep(state));
  out.emplace("post_agent_voice_audition", post_agent_voice_audition(state));
  out.emplace("post_agent_voice_clip", post_agent_voice_clip(state));
  out.emplace("get_agent_voice_preview", get_agent_voice_preview(state));
  // The lambda holds its own shared pointer, which keeps the state alive as long as the lambda,
  // and it subscribes only when called. ui_connections() is read now, while the map is built.
  // options.events can be moved because nothing after this reads it.
  out.emplace("stream_events",
              Endpoint{stream_events([state] { return state->events().subscribe(); },
                                     state->ui_connections(), std::move(options.events))});
  return out;
}

// The map is complete before register_endpoints is entered, so a null state throws with the router
// still unchanged.
void register_routes(http::Router& router, std::shared_ptr<AppState> state, ApiOptions options) {
  register_endpoints(router, endpoints(std::move(state), std::move(options)));
}

// Each call makes a separate router with its own endpoints over the given state. If registration
// throws, the partly filled router is freed with r and the caller gets only the exception.
std::shared_ptr<http::Router> router(std::shared_ptr<AppState> state, ApiOptions options) {
  auto r = std::make_shared<http::Router>();
  register_routes(*r, std::move(state), std::move(options));
  return r;
}

}  // namespace dozez::api
