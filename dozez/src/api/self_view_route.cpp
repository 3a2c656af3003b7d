/*
 * Collects what one World says about its mind, its on-chain state line and the chain pulse, and
 * shapes them into a single JSON object. The endpoint hands the found World to a coroutine that
 * does the reading, and that coroutine passes plain values to a builder which never touches the
 * World. The level in the state line picks the offered tools, and that one list feeds both the
 * section text and the tool names.
 */
#include "api/self_view_route.hpp"

#include <utility>
#include <vector>

#include "api/answer.hpp"
#include "api/vesk_frame.hpp"
#include "tools/registry.hpp"
#include "world/mind_turn.hpp"
#include "world/settings_ops.hpp"
#include "world/view_ops.hpp"

namespace dozez::api {

namespace {

constexpr std::string_view kLocalProvider = "ollama";  // letter case counts
constexpr std::string_view kMindSeparator = " · ";

}  // namespace

nlohmann::json self_view_record(std::string_view provider, std::string_view model,
                                const world::OnchainStateLine& onchain, const std::optional<std::string>& pulse) {
  const std::vector<tools::ToolDef> offered = tools::offered_defs(onchain.level);
  nlohmann::json out = nlohmann::json::object();
  out["localMind"] = provider == kLocalProvider;
  // A model without a provider still gives null; "ollama" with "m1" gives "ollama · m1".
  out["mind"] = provider.empty()
                    ? nlohmann::json(nullptr)
                    : nlohmann::json(std::string(provider) + std::string(kMindSeparator) + std::string(model));
  out["raw"] = world::tools_section(tools::names(offered), onchain.line, pulse, provider);
  out["tools"] = world::tool_names(offered);
  return out;
}

boost::asio::awaitable<http::Response> self_view_answer(world::World& world, const world::ChainReads& reads) {
  world::ProviderView mind;  // empty: a poisoned World, or no mind
  // Two layers are tested before the double dereference: the read itself, then whether a mind is
  // set.
  if (auto shown = world::settings_view(world); shown && *shown) mind = std::move(**shown);
  const world::OnchainStateLine onchain = world::onchain_state_line(world).value_or(world::OnchainStateLine{});
  const std::optional<std::string> pulse = co_await world::chain_pulse(world, reads);
  co_return json_answer(self_view_record(mind.preset, mind.model, onchain, pulse));
}

Endpoint get_agent_self_view(std::shared_ptr<AppState> state, world::ChainReads reads) {
  return vesk_route(std::move(state), "get_agent_self_view",
                    [reads = std::move(reads)](http::Request&,
                                               world::WorldPtr world) -> boost::asio::awaitable<http::Response> {
                      // The awaited answer holds only a reference, so this lambda is a coroutine
                      // whose frame owns the World handle meanwhile.
                      co_return co_await self_view_answer(*world, reads);
                    });
}

}  // namespace dozez::api
