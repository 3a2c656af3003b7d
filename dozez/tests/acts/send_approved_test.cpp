// The approved send on the scripted node: the amount in BCH by integer arithmetic, a failed
// broadcast that gives its count back and says so, two approvals at once that reach the node
// once, and an approval whose payment was replaced meanwhile.
#include "acts/send_approved.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acts_world.hpp"
#include "fakes/run_for.hpp"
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
