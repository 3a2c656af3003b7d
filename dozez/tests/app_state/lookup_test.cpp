#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "store/registry.hpp"
#include "support/stand_in_world.hpp"
#include "support/temp_dir.hpp"

using dozez::AppState;
using dozez::LookupError;
using dozez::testing::TempDir;
using dozez::world::WorldPtr;

namespace {

class Lookup : public ::testing::Test {
 protected:
  WorldPtr load(const std::string& id) {
    auto w = dozez::testing::stand_in_world(id, state_->events());
    state_->insert_world(w);
    return w;
  }
  // Row i gets number i, so the order of the ids is the order under test. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void registry(const std::vector<std::string>& ids) {
    std::vector<dozez::store::VeskEntry> rows;
    for (std::uint32_t i = 0; i < ids.size(); ++i) rows.push_back({ids[i], i, false});
    ASSERT_TRUE(dozez::store::save_registry(dir_.path(), rows));
  }
  static std::vector<std::string> ids(const std::vector<WorldPtr>& worlds) {
    std::vector<std::string> out;
    for (const auto& w : worlds) out.push_back(w->vesk_id());
    return out;
  }

  // Must stay above state_: members are built in this order, and state_ is created from this path.
  TempDir dir_;
  std::shared_ptr<AppState> state_ = AppState::create(dir_.path());
};

}  // namespace

TEST_F(Lookup, ByIdWithNoneOneAndTwoWorldsLoaded) {
  registry({"aaaa0001", "bbbb0002"});
  // None loaded: Locked for every id, a registered one included.
  for (const char* id : {"aaaa0001", "bbbb0002", "ffffffff", ""}) {
    EXPECT_EQ(state_->world(id).error(), LookupError::Locked) << id;
  }
  // One loaded: it answers for any id.
  const auto a = load("aaaa0001");
  for (const char* id : {"aaaa0001", "bbbb0002", "ffffffff", ""}) {
    auto got = state_->world(id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(*got, a) << id;
  }
  // Two loaded: exact ids only, compared byte for byte.
  const auto b = load("bbbb0002");
  EXPECT_EQ(*state_->world("aaaa0001"), a);
  EXPECT_EQ(*state_->world("bbbb0002"), b);
  // A different case, a missing last digit and an empty id all miss once two Worlds are loaded.
  for (const char* id : {"ffffffff", "AAAA0001", "aaaa000", ""}) {
    EXPECT_EQ(state_->world(id).error(), LookupError::NotFound) << id;
  }
  EXPECT_EQ(static_cast<int>(LookupError::Locked), 423);
  EXPECT_EQ(static_cast<int>(LookupError::NotFound), 404);
}

TEST_F(Lookup, ExactLookupNeverFallsBack) {
  EXPECT_EQ(state_->world_exact("aaaa0001").error(), LookupError::Locked);
  const auto a = load("aaaa0001");
  EXPECT_EQ(*state_->world_exact("aaaa0001"), a);
  // The one World loaded does not answer for another id.
  for (const char* id : {"bbbb0002", "AAAA0001", "aaaa0001 ", ""}) {
    EXPECT_EQ(state_->world_exact(id).error(), LookupError::NotFound) << id;
  }
  const auto b = load("bbbb0002");
  EXPECT_EQ(*state_->world_exact("bbbb0002"), b);
  // With only b left, the exact lookup of the removed id misses, while world() is back to its
  // one-World rule and hands out b.
  state_->remove_world("aaaa0001");
  EXPECT_EQ(state_->world_exact("aaaa0001").error(), LookupError::NotFound);
  EXPECT_EQ(*state_->world("aaaa0001"), b);
}

TEST_F(Lookup, DefaultWorldFollowsTheRegistry) {
  EXPECT_EQ(state_->default_world().error(), LookupError::Locked);
  const auto a = load("aaaa0001");
  const auto b = load("bbbb0002");
  // No registry file: one of the two.
  auto any = state_->default_world();
  ASSERT_TRUE(any);
  EXPECT_TRUE(*any == a || *any == b);

  // cccc0003 is not loaded, so the first row that can answer is bbbb0002, ahead of aaaa0001.
  registry({"cccc0003", "bbbb0002", "aaaa0001"});
  EXPECT_EQ(*state_->default_world(), b);
  // The only row names nothing loaded, so the choice is again either World.
  registry({"cccc0003"});
  any = state_->default_world();
  ASSERT_TRUE(any);
  EXPECT_TRUE(*any == a || *any == b);
}

TEST_F(Lookup, ActiveWorldFallsBackToTheDefault) {
  // bbbb0002 comes first to make b the default, which tells a fallback apart from the active a.
  registry({"bbbb0002", "aaaa0001"});
  state_->set_active("aaaa0001");
  EXPECT_EQ(state_->active_world().error(), LookupError::Locked);

  const auto a = load("aaaa0001");
  const auto b = load("bbbb0002");
  EXPECT_EQ(*state_->active_world(), a);
  state_->set_active("ffffffff");  // names nothing loaded
  EXPECT_EQ(*state_->active_world(), b);
  state_->set_active("bbbb0002");
  EXPECT_EQ(*state_->active_world(), b);
}

TEST_F(Lookup, WorldsListsRegistryOrderThenTheRest) {
  EXPECT_TRUE(state_->worlds().empty());
  load("aaaa0001");
  load("bbbb0002");
  load("dddd0004");
  load("eeee0005");
  // Four ids must come out: the unloaded cccc0003 is skipped and the second bbbb0002 adds nothing.
  registry({"bbbb0002", "cccc0003", "aaaa0001", "bbbb0002"});
  const auto listed = ids(state_->worlds());
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], "bbbb0002");
  EXPECT_EQ(listed[1], "aaaa0001");
  // The Worlds without a row have no promised order, so they are sorted before the comparison.
  std::vector<std::string> rest(listed.begin() + 2, listed.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"dddd0004", "eeee0005"}));
}

TEST_F(Lookup, AWorldOutlivesItsPlaceInTheMap) {
  load("aaaa0001");
  // This copy of the pointer keeps the World usable after the map has dropped it.
  auto held = *state_->world("aaaa0001");
  state_->remove_world("aaaa0001");
  EXPECT_EQ(state_->world("aaaa0001").error(), LookupError::Locked);
  EXPECT_EQ(held->vesk_id(), "aaaa0001");
}
