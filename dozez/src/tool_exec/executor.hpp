#pragma once
// The agent tools a Vesk's mind calls, run by name. The executor keeps nothing between calls:
// every fact a tool tells is read afresh from the World, the node or an indexer during the call,
// and every outcome, a failure or an unknown name included, is one first-person text.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "electrum/client.hpp"
#include "web/tools.hpp"
#include "world/chain_pulse.hpp"
#include "world/tool_executor.hpp"

namespace dozez::tool_exec {

// Where the tools reach outside the World. The defaults are this machine's own services; tests
// point every road at loopback fakes.
struct ToolOptions {
  // The node and the pulse: node discovery, its client limits, the miner, the clock.
  world::ChainReads chain = world::system_chain_reads();
  // The search engines, the page reader and the price service.
  web::Services web;
  // The machine's own Electrum indexer ("host:port"), asked afresh at every call.
  std::function<std::string()> own_indexer;  // empty: chain_window::electrum_server()
  electrum::ElectrumLimits electrum;
};

// Calls of one mind turn run one at a time; different Vesks' turns may run the same executor at
// once, since it holds nothing but its options.
class Executor final : public world::ToolExecutor {
 public:
  explicit Executor(ToolOptions options);

  boost::asio::awaitable<std::string> run(world::WorldPtr world, std::string name, nlohmann::json input) override;

  const ToolOptions& options() const noexcept { return options_; }

 private:
  const ToolOptions options_;
};

std::shared_ptr<world::ToolExecutor> make_executor(ToolOptions options = {});

}  // namespace dozez::tool_exec
