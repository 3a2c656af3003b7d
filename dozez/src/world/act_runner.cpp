/*
 * Every act here finishes without touching the World, and one runner without state, created on the
 * first call of no_act_runner, is shared by all who ask.
 */
#include "world/act_runner.hpp"

namespace dozez::world {

boost::asio::awaitable<void> ActRunner::look_for_payment(WorldPtr, store::UnsettledPayment) { co_return; }

boost::asio::awaitable<void> ActRunner::catch_up(WorldPtr, std::function<void()>) { co_return; }

namespace {

class NoActs final : public ActRunner {
 public:
  boost::asio::awaitable<void> mint_genesis(WorldPtr) override { co_return; }
};

}  // namespace

std::shared_ptr<ActRunner> no_act_runner() {
  static const auto runner = std::make_shared<NoActs>();
  return runner;
}

}  // namespace dozez::world
