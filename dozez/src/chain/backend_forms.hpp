#pragma once
// What a ChainBackend holds. For chain/ only: the rest of the daemon reaches a back end through
// the operations of chain/backend.hpp.
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "chain/backend.hpp"
#include "chain/node_conf.hpp"
#include "chain/sim.hpp"

namespace dozez::chain {

struct LocalNode {
  NodeConfig config;
};

struct Electrum {
  std::string server;  // host:port
};

struct Sim {
  explicit Sim(bool synced, SimChain::Clock::time_point started = SimChain::Clock::now(),
               std::shared_ptr<SimLedger> ledger = nullptr)
      : chain(synced, started, std::move(ledger)) {}
  SimChain chain;
};

class ChainBackend {
 public:
  using Form = std::variant<LocalNode, Electrum, Sim>;

  template <class F, class... Args>
  explicit ChainBackend(std::in_place_type_t<F> form, Args&&... args)
      : form_(form, std::forward<Args>(args)...) {}

  Form& form() noexcept { return form_; }
  const Form& form() const noexcept { return form_; }

 private:
  Form form_;
};

}  // namespace dozez::chain
