#pragma once
// GET /v1/vesks/:id/self-view: what the Vesk's mind is told about itself at this instant, for its
// owner to read. Four keys, sorted: {"localMind","mind","raw","tools"}. `raw` is the tool road's
// tools section, built by the same function the mind turn uses, so the two never differ; the
// mind's base address and key are never shown. Always 200 once the Vesk is found: a poisoned
// World reads as no mind at level 1 with an empty state line, and an unreadable node as no pulse.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/table.hpp"
#include "app/app_state.hpp"
#include "http/message.hpp"
#include "world/chain_pulse.hpp"
#include "world/prompt/contexts.hpp"
#include "world/world.hpp"

namespace dozez::api {

// The answer's object from what was read: `mind` ("{provider} · {model}", null for an empty
// provider), `localMind` (the provider is exactly "ollama"), the tools offered at the state
// line's level in registry order, and the tools section with the pulse when there is one. No
// mind is an empty provider and model.
nlohmann::json self_view_record(std::string_view provider, std::string_view model,
                                const world::OnchainStateLine& onchain, const std::optional<std::string>& pulse);

// Reads the mind as the owner sees it (so the key is never copied) and the state line, one hold
// each, then the pulse from the local node with no lock held, and answers 200 with the record.
boost::asio::awaitable<http::Response> self_view_answer(world::World& world, const world::ChainReads& reads);

// GET /v1/vesks/:id/self-view through the per-Vesk frame, reading the node, the miner and the
// clock through `reads`.
Endpoint get_agent_self_view(std::shared_ptr<AppState> state, world::ChainReads reads);

}  // namespace dozez::api
