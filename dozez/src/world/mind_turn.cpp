#include "world/mind_turn.hpp"

namespace dozez::world {

boost::asio::awaitable<void> mind_turn(llm::MindConfig mind, WorldPtr world) {
  return mind_turn(std::move(mind), std::move(world), TurnSources{});
}

boost::asio::awaitable<void> mind_turn(llm::MindConfig, WorldPtr, TurnSources) { co_return; }

boost::asio::awaitable<void> naming_turn(llm::MindConfig mind, WorldPtr world) {
  return naming_turn(std::move(mind), std::move(world), TurnSources{});
}

boost::asio::awaitable<void> naming_turn(llm::MindConfig, WorldPtr, TurnSources) { co_return; }

std::optional<bool> reflection_due(World&) { return false; }

std::string tools_section(std::span<const std::string>, std::string_view, const std::optional<std::string>&,
                          std::string_view) {
  return {};
}

}  // namespace dozez::world
