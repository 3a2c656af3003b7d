#include "world/genesis_gate.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "world/spawn.hpp"

namespace dozez::world {

namespace {

struct StandIn {
  std::atomic<std::uint64_t> starts{0};
  std::mutex mutex;  // guards body
  genesis_stand_in::Body body;
};

// Never destroyed: a mint task may still run while the process ends.
StandIn& stand_in() {
  static auto* one = new StandIn();
  return *one;
}

// Clears genesis_running when the mint task ends, whichever way it ends.
class RunningMark {
 public:
  explicit RunningMark(WorldPtr world) : world_(std::move(world)) {}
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
  co_await mint_genesis(std::move(world));
}

}  // namespace

void start_genesis(const WorldPtr& world) {
  const bool start = with_state(*world, [](WorldState& s) {
                       if (s.birth.genesis_running) return false;
                       s.birth.genesis_running = true;
                       return true;
                     }).value_or(false);
  if (start) spawn(world, "the genesis mint", genesis_task(world));
}

boost::asio::awaitable<void> mint_genesis(WorldPtr world) {
  stand_in().starts.fetch_add(1);
  genesis_stand_in::Body body;
  {
    std::lock_guard lock(stand_in().mutex);
    body = stand_in().body;
  }
  if (body) co_await body(std::move(world));
}

namespace genesis_stand_in {

std::uint64_t starts() { return stand_in().starts.load(); }

void script(Body body) {
  std::lock_guard lock(stand_in().mutex);
  stand_in().body = std::move(body);
}

}  // namespace genesis_stand_in

}  // namespace dozez::world
