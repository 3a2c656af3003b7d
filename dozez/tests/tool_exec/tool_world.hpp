#pragma once
// The tool executor pointed at loopback fakes: a node found through bitcoin.conf in a temporary
// folder (never the machine's own), two Electrum servers (the machine's own indexer and the
// public fallback), a stand-in Vesk on the simulated chain with an address of its own, and a
// runtime to run calls on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/node_dir.hpp"
#include "fakes/fake_electrum.hpp"
#include "fakes/fake_node.hpp"
#include "runtime/wall_clock.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "support/stand_in_world.hpp"
#include "support/temp_dir.hpp"
#include "tool_exec/executor.hpp"
#include "vesk/identity.hpp"
#include "vesk/memory.hpp"
#include "world/tool_executor.hpp"

namespace dozez::tool_exec::test {

using nlohmann::json;
using namespace std::chrono_literals;

// A fresh valid P2PKH address.
inline std::string new_address() { return vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key()); }

class ToolWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string conf = (dir_.path() / "bitcoin.conf").string();
    testing::write_text(conf, "rpcport=" + std::to_string(node.port()) + "\nrpcuser=rpcuser\nrpcpassword=rpcpass\n");
    options.chain.node_dir = testing::node_dir_at(conf);
    options.chain.node_client.timeouts.connect = 1s;
    options.chain.node_client.timeouts.total = 2s;
    options.chain.clock = clock;
    options.chain.miner = [] { return mining::MiningStatus{}; };
    options.own_indexer = [this] { return own_indexer; };
    options.electrum.connect = 1s;
    options.electrum.line = 2s;
    own_indexer = own.address();
    {
      auto s = world->state().lock();
      s->wallet.address = own_address;
      s->keys.lanes = vesk::memory::lane_keys(vesk::as_bytes("lanes of the test Vesk"));
    }
    executor = make_executor(options);
  }

  // From now on no bitcoin.conf is found: the machine has no node.
  void no_node() {
    options.chain.node_dir = testing::node_dir_at((dir_.path() / "missing" / "bitcoin.conf").string());
    executor = make_executor(options);
  }

  // Answers `method` with `result` (a node error when `result` is an error object made below).
  void answer(std::string method, json result) { node.answer(std::move(method), fakes::NodeAnswer::result(std::move(result))); }
  void fail(std::string method) {
    node.answer(std::move(method), fakes::NodeAnswer::error(-1, std::string("broken"), 500));
  }

  std::string call(std::string name, json input = json::object()) {
    return fakes::run_for(rt, executor->run(world, std::move(name), std::move(input)));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::run_for(rt, std::move(task));
  }

  testing::TempDir dir_;
  fakes::FakeNode node;
  fakes::FakeElectrum own;       // the machine's own indexer
  fakes::FakeElectrum fallback;  // the public one
  std::string own_indexer;
  runtime::Runtime rt{2};
  std::shared_ptr<runtime::ManualWallClock> clock = std::make_shared<runtime::ManualWallClock>(1'700'000'000'000);
  world::WorldPtr world = testing::stand_in_world("v1", world::EventSender(world::kEventCapacity));
  std::string own_address = new_address();
  ToolOptions options;
  std::shared_ptr<world::ToolExecutor> executor;
};

}  // namespace dozez::tool_exec::test
