#pragma once
// The eight reads of one Vesk's state, each one World operation and its record:
//   GET /v1/vesks/:id/self           get_agent_self           SelfView
//   GET /v1/vesks/:id/memory         get_agent_memory         MemoryStatus
//   GET /v1/vesks/:id/memory/blocks  get_agent_memory_blocks  [MemoryBlockView], every entry
//   GET /v1/vesks/:id/quests         get_agent_quests         QuestsView
//   GET /v1/vesks/:id/progress       get_agent_progress       ProgressView
//   GET /v1/vesks/:id/wallet         get_agent_wallet         WalletView, as last recorded
//   GET /v1/vesks/:id/badges         get_agent_badges         [BadgeView], SKILL_BADGES order
//   GET /v1/vesks/:id/toolset        get_agent_toolset        [ToolsetDomain]
// None writes, emits, or calls the node or a mind. A poisoned World answers as poisoned_answer
// says: a bare 500 for the memory, its blocks, the quests and the wallet, neutral records for
// the rest.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <memory>
#include <string_view>

#include "api/table.hpp"
#include "api/vesk_answers.hpp"
#include "app/app_state.hpp"
#include "http/message.hpp"
#include "world/world.hpp"

namespace dozez::api {

struct StateRoute {
  std::string_view handler;  // the table name
  VeskRead read;
};

inline constexpr std::array<StateRoute, 8> kStateRoutes{{
    {"get_agent_self", VeskRead::self},
    {"get_agent_memory", VeskRead::memory},
    {"get_agent_memory_blocks", VeskRead::memory_blocks},
    {"get_agent_quests", VeskRead::quests},
    {"get_agent_progress", VeskRead::progress},
    {"get_agent_wallet", VeskRead::wallet},
    {"get_agent_badges", VeskRead::badges},
    {"get_agent_toolset", VeskRead::toolset},
}};

// The answer of one of the eight reads above for `world`. The block list opens every entry of
// the log, so it is built on the blocking pool.
boost::asio::awaitable<http::Response> state_answer(VeskRead read, world::World& world);

// One of the routes of kStateRoutes through the per-Vesk frame.
Endpoint get_agent_state(std::shared_ptr<AppState> state, const StateRoute& route);

}  // namespace dozez::api
