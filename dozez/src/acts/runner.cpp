#include "acts/runner.hpp"

#include "acts/catch_up.hpp"
#include "acts/genesis.hpp"
#include "acts/send_approved.hpp"

namespace dozez::acts {

namespace {

class Acts final : public world::ActRunner {
 public:
  boost::asio::awaitable<void> mint_genesis(world::WorldPtr world) override {
    co_await acts::mint_genesis(std::move(world));
  }
  boost::asio::awaitable<void> look_for_payment(world::WorldPtr world, store::UnsettledPayment payment) override {
    co_await acts::look_for_payment(std::move(world), std::move(payment));
  }
  boost::asio::awaitable<void> catch_up(world::WorldPtr world, std::function<void()> looked) override {
    co_await acts::catch_up(std::move(world), std::move(looked));
  }
};

}  // namespace

std::shared_ptr<world::ActRunner> runner() {
  static const auto one = std::make_shared<Acts>();
  return one;
}

}  // namespace dozez::acts
