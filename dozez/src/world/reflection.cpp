#include "world/reflection.hpp"

namespace dozez::world {

void spawn_reflection(const WorldPtr&) {}

boost::asio::awaitable<void> reflect_task(llm::MindConfig, WorldPtr) { co_return; }

boost::asio::awaitable<std::optional<std::string>> reflect_distill(llm::MindConfig, std::string,
                                                                   std::vector<llm::ChatTurn>, std::size_t) {
  co_return std::nullopt;
}

std::optional<ReflectionInputs> reflection_inputs(World&) { return std::nullopt; }

bool store_reflection(World&, std::optional<std::string>, std::optional<std::string>) { return false; }

}  // namespace dozez::world
