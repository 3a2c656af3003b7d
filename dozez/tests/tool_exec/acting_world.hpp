#pragma once
// The acting tools run through the executor for the Vesk "Ada" of the act tests: on the
// simulated chain, a scripted node or a fake Electrum server, every transaction they build
// handed to the VM check.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "acts/acts_world.hpp"
#include "fakes/fake_electrum.hpp"
#include "tool_exec/executor.hpp"
#include "tool_exec/tool_world.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"
#include "world/settings_ops.hpp"

namespace dozez::tool_exec::test {

class ActingToolsTest : public testing::ActsWorldTest {
 protected:
  std::string call(std::string name, json input = json::object()) {
    return fakes::run_for(rt_, tools_->run(world_, std::move(name), std::move(input)));
  }
  std::string pay(const std::string& to, std::uint64_t sats) {
    return call("send_bch", {{"address", to}, {"amount_sats", sats}});
  }
  std::string post(const std::string& message) { return call("post_to_chain", {{"message", message}}); }

  void policy(world::SpendMode mode, std::uint64_t per_tx = 0, std::uint64_t daily = 0) {
    auto s = world_->state().lock();
    s->settings.spend_mode = mode;
    s->settings.spend_per_tx_cap = per_tx;
    s->settings.spend_daily_cap = daily;
  }
  std::uint64_t spent_today() { return world_->state().lock()->wallet.spent_today; }
  std::optional<world::PendingSend> held() { return world_->state().lock()->wallet.pending_send; }

  // The Vesk on a fake Electrum server whose coins are `coins` (each registered with the VM
  // check) and whose broadcast answers the txid of the bytes sent, keeping them.
  void use_electrum(const std::vector<testing::NodeCoin>& coins) {
    use(chain::make_electrum(electrum_.address()));
    json rows = json::array();
    for (const auto& c : coins) {
      rows.push_back({{"height", 800000}, {"tx_hash", c.txid}, {"tx_pos", c.vout}, {"value", c.sats}});
      vm_.coin(c.txid, c.vout, c.sats, testing::p2pkh_script(key_hash_));
    }
    electrum_.answer("blockchain.scripthash.listunspent", rows);
    electrum_.script("blockchain.transaction.broadcast", [this](const json& request) {
      const auto raw = vesk::hex::decode(request.at("params").at(0).get<std::string>());
      const auto tx = vesk::tx::FinalTransaction::from_wire(*raw);
      vm_.seen(*raw);
      return std::vector<fakes::FakeElectrum::Step>{
          fakes::FakeElectrum::line(fakes::FakeElectrum::reply(request, tx->id().hex()))};
    });
  }

  // The last transaction the VM check saw, decoded.
  vesk::tx::FinalTransaction last_tx() {
    const auto all = vm_.transactions();
    EXPECT_FALSE(all.empty());
    return *vesk::tx::FinalTransaction::from_wire(all.back());
  }

  // What must stay as it was after a refusal.
  struct Untouched {
    std::size_t lines = 0;
    std::uint64_t spent = 0;
    std::optional<world::PendingSend> held;
    std::size_t events = 0;
  };
  Untouched snapshot() { return {entries().size(), spent_today(), held(), published().size()}; }
  void expect_untouched(const Untouched& before, const std::string& what) {
    EXPECT_EQ(entries().size(), before.lines) << what;
    EXPECT_EQ(spent_today(), before.spent) << what;
    EXPECT_EQ(held(), before.held) << what;
    EXPECT_EQ(published().size(), before.events) << what;
  }

  std::shared_ptr<world::ToolExecutor> tools_ = make_executor();
  fakes::FakeElectrum electrum_;
  const std::string to_ = new_address();
  const vesk::Bytes to_script_ = *vesk::identity::address_to_script(to_);
};

}  // namespace dozez::tool_exec::test
