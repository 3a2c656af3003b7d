// GET /v1/node/status over a real connection: the sync figures the default Vesk last stored.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "support/poison.hpp"
#include "support/stand_in_world.hpp"

namespace dozez::api::test {
namespace {

class NodeStatus : public ApiTest {
 protected:
  // Stores the figures before the world is inserted, inside a scope of its own so that the lock is
  // released first. The pointer is returned for tests that go on to change the state.
  world::WorldPtr load(const std::string& id, double percent, std::uint8_t peers) {
    auto w = testing::stand_in_world(id, state_->events());
    {
      auto s = w->state().lock();
      s->sync.sync_percent = percent;
      s->sync.peers = peers;
    }
    state_->insert_world(w);
    return w;
  }
};

TEST_F(NodeStatus, WithoutAVeskIsLockedAndBare) {
  const Reply r = get("/v1/node/status");
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, "");
}

TEST_F(NodeStatus, AnswersTheDefaultVesksStoredFigures) {
  // The rows put first-row ahead, while the loads below run in the opposite order, so load order
  // cannot explain the answer.
  save_rows({{"first-row", 0, false}, {"second-row", 1, false}});
  load("second-row", 12.5, 3);
  load("first-row", 99.75, 8);
  // The selected Vesk does not matter: the first loaded in registry order answers.
  state_->set_active("second-row");
  Reply r = get("/v1/node/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"syncPercent":99.75,"peers":8})");

  // With the first row's world gone, the next loaded one in the registry takes over.
  state_->remove_world("first-row");
  EXPECT_EQ(get("/v1/node/status").body, R"({"syncPercent":12.5,"peers":3})");
}

TEST_F(NodeStatus, AFreshVeskAndAPoisonedOne) {
  auto w = load("only", 0, 0);
  EXPECT_EQ(get("/v1/node/status").body, R"({"syncPercent":0.0,"peers":0})");
  // A poisoned state must yield a bare 500 rather than its old figures.
  testing::poison(w->state());
  const Reply r = get("/v1/node/status");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace dozez::api::test
