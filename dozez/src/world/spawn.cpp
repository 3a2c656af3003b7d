#include "world/spawn.hpp"

#include <utility>

#include "runtime/runtime.hpp"

namespace dozez::world {

namespace {

// The frame keeps `world` alive until the task has ended.
boost::asio::awaitable<void> holding([[maybe_unused]] WorldPtr world,
                                     boost::asio::awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

void spawn(WorldPtr world, std::string name, boost::asio::awaitable<void> task) {
  assert_no_state_guard();
  const boost::asio::any_io_executor ex = world->executor();
  runtime::spawn(ex, holding(std::move(world), std::move(task)), std::move(name));
}

}  // namespace dozez::world
