// The approved send: the amount in BCH by integer arithmetic; on the simulated chain a payment
// that goes out with its quest line, label, event and sentence and verifies in the VM; on the
// scripted node a failed broadcast that gives its count back and says so, two approvals at once
// that reach the node once, and an approval whose payment was replaced meanwhile.
#include "acts/send_approved.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acts_world.hpp"
#include "fakes/run_for.hpp"
#include "node/registries.hpp"
#include "vesk/identity.hpp"
#include "vesk/wallet.hpp"
#include "world/memory_log.hpp"
#include "world/send_ops.hpp"
#include "world/spawn.hpp"

namespace dozez::acts {
namespace {

using testing::ActsWorldTest;
using testing::kActsVeskId;

TEST(BchText, EightDecimalsByIntegerArithmetic) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {123'456'789, "1.23456789"}, {1, "0.00000001"}, {5'000, "0.00005000"},
      {0, "0.00000000"},           {100'000'000, "1.00000000"},
      {18'446'744'073'709'551'615u, "184467440737.09551615"},
  };
  for (const auto& [sats, text] : cases) EXPECT_EQ(bch_text(sats), text) << sats;
}

class ApprovedSend : public ActsWorldTest {
 protected:
  void hold(const world::PendingSend& p) { world_->state().lock()->wallet.pending_send = p; }
  std::vector<std::string> spoken() {
    std::vector<std::string> out;
    auto s = world_->state().lock();
    for (std::size_t i = 0; i < s->memory.log.size(); ++i) out.push_back(world::entry_line(*s, i).text);
    return out;
  }
  // Bytes the node cannot decode: its sendrawtransaction refuses them.
  const world::PendingSend bad_{{1, 2, 3}, std::string(64, 'a'), "bitcoincash:qone", 5'000, 220};
  const world::PendingSend other_{{4, 5}, std::string(64, 'b'), "bitcoincash:qtwo", 9'000, 230};
};

TEST_F(ApprovedSend, AnApprovedPaymentGoesOutLabelledAndVerifies) {
  use_sim();
  const chain::Utxo coin = fund(100'000);
  const std::string to = vesk::identity::p2pkh_address_with_prefix(
      vesk::identity::kDefaultPrefix, vesk::identity::hash160(vesk::as_bytes("the owner's friend")));
  // Built and signed as the payment tool holds it for the owner.
  const auto built = [&] {
    auto s = world_->state().lock();
    return vesk::wallet::build_send({{*vesk::tx::outpoint_from_hex(coin.txid, coin.vout), coin.value}},
                                    s->keys.agent_key, {{5'000, *vesk::identity::address_to_script(to)}}, 400);
  }();
  ASSERT_TRUE(built) << built.error();
  const world::PendingSend payment{built->wire(), built->id().hex(), to, 5'000, 400};
  hold(payment);
  published();  // what came before the approval

  fakes::run_for(rt_, send_approved_task(world_, payment.txid));
  settle();

  const std::string& txid = payment.txid;
  EXPECT_EQ(act_lines(), (std::vector<std::pair<std::string, Kind>>{
                             {"send_bch APPROVED (sim) 5000 sats -> " + to + " txid=" + txid, Kind::Quest}}));
  EXPECT_EQ(said(), std::vector<std::string>{"Approved and sent — 0.00005000 BCH to " + to +
                                             " is on-chain at " + txid + "."});
  std::vector<nlohmann::json> events;
  for (auto& e : published()) {
    if (e.at("kind") != "memory.update") events.push_back(std::move(e));
  }
  ASSERT_EQ(events.size(), 1u) << "no chain.tx beside the resolution";
  EXPECT_EQ(events[0], (nlohmann::json{{"kind", "send.resolved"}, {"veskId", kActsVeskId}, {"txid", txid}}));
  EXPECT_EQ(node::tx_label(txid), "Ada · payment · 5000 sats");
  EXPECT_TRUE(node::is_own_broadcast(txid)) << "the watcher must not take its change for money received";
  EXPECT_EQ(world_->state().lock()->wallet.spent_today, 5'000u);
  EXPECT_EQ(world_->state().lock()->wallet.pending_send, std::nullopt);
  const auto verdicts = vm_.expect_all_valid();
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].txid, txid);
}

TEST_F(ApprovedSend, AFailedBroadcastGivesTheCountBackAndSaysSo) {
  use_node();
  hold(bad_);
  auto browser = events_.subscribe();
  fakes::run_for(rt_, send_approved_task(world_, bad_.txid));
  settle();
  EXPECT_EQ(node_.sent().size(), 1u);
  EXPECT_EQ(world_->state().lock()->wallet.spent_today, 0u) << "the count was released";
  EXPECT_EQ(world_->state().lock()->wallet.pending_send, std::nullopt);
  EXPECT_EQ(browser.try_recv()->to_json(), R"({"kind":"send.resolved","veskId":")" +
                                               kActsVeskId + R"("})");
  const auto lines = spoken();
  ASSERT_EQ(lines.size(), 1u) << "only the spoken line";
  EXPECT_TRUE(lines[0].starts_with("The payment failed when I tried to send it — "));
  EXPECT_TRUE(lines[0].ends_with(". Nothing left my wallet."));
}

TEST_F(ApprovedSend, TwoApprovalsAtOnceReachTheNodeOnce) {
  use_node();
  hold(bad_);
  world::spawn(world_, "one", send_approved_task(world_, bad_.txid));
  world::spawn(world_, "two", send_approved_task(world_, bad_.txid));
  settle();
  EXPECT_EQ(node_.sent().size(), 1u);
  EXPECT_EQ(spoken().size(), 1u);
}

TEST_F(ApprovedSend, AReplacedPaymentIsNeverSent) {
  use_node();
  hold(other_);
  fakes::run_for(rt_, send_approved_task(world_, bad_.txid));
  settle();
  EXPECT_TRUE(node_.sent().empty());
  EXPECT_EQ(world_->state().lock()->wallet.pending_send, other_);
  EXPECT_EQ(spoken(), std::vector<std::string>{std::string(kChangedBeforeApproval)});

  world_->state().lock()->wallet.pending_send.reset();
  fakes::run_for(rt_, send_approved_task(world_, std::string()));
  settle();
  EXPECT_EQ(spoken().size(), 1u) << "nothing held: not a word";
}

}  // namespace
}  // namespace dozez::acts
