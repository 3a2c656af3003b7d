/*
 * Claims a flag in the World's shared state and spawns the mint task only when the claim succeeds;
 * the task's RunningMark gives the flag back.
 */
#include "world/genesis_gate.hpp"

#include <utility>

#include "world/spawn.hpp"

namespace dozez::world {

namespace {

// Clears genesis_running when the mint task ends, whichever way it ends.
class RunningMark {
 public:
  explicit RunningMark(WorldPtr world) : world_(std::move(world)) {}
  // A copy would clear the flag a second time, possibly while a later mint holds it.
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  ~RunningMark() {
    with_state(*world_, [](WorldState& s) { s.birth.genesis_running = false; });
  }

 private:
  WorldPtr world_;
};

boost::asio::awaitable<void> genesis_task(WorldPtr world) {
  const RunningMark mark(world);
  co_await world->acts().mint_genesis(world);
}

}  // namespace

void start_genesis(const WorldPtr& world) {
  // Test and set share one locked step, so two callers arriving together cannot both get true.
  const bool start = with_state(*world, [](WorldState& s) {
                       if (s.birth.genesis_running) return false;
                       s.birth.genesis_running = true;
                       return true;
                     }).value_or(false);
  if (start) spawn(world, "the genesis mint", genesis_task(world));
}

}  // namespace dozez::world
