// The Vesk a mining round pays, as start-up hands it to the miner: the configured one, else the
// active one, with its wallet address, display name and id.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "startup/services.hpp"
#include "support/stand_in_world.hpp"
#include "support/temp_dir.hpp"

namespace dozez::startup {
namespace {

// Checks which Vesk the lookup picks, and its errors when there is none to pay or the pick has no
// address. The lookup is built once over the shared application state, before any Vesk is loaded,
// so later insertions must be seen at call time. Members are initialised in order: folder, state,
// then lookup.
class MinerBeneficiary : public ::testing::Test {
 protected:
  world::WorldPtr load(const std::string& id, std::optional<std::string> name, std::string address) {
    auto w = testing::stand_in_world(id, state_->events());
    {
      auto s = w->state().lock();
      s->vesk.name = std::move(name);
      s->wallet.address = std::move(address);
    }
    state_->insert_world(w);
    return w;
  }

  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = AppState::create(dir_.path());
  mining::BeneficiaryLookup lookup_ = miner_beneficiary(state_);
};

TEST_F(MinerBeneficiary, TheConfiguredVeskElseTheActiveOne) {
  EXPECT_EQ(lookup_(std::nullopt).error(), "no Vesk to mine for");
  EXPECT_EQ(lookup_(std::string("aaaa0001")).error(), "no Vesk to mine for");

  load("aaaa0001", "Ada", "bitcoincash:qa");
  // Without a name of its own, this Vesk must come back under the display name "Vesk".
  load("bbbb0002", std::nullopt, "bitcoincash:qb");
  const auto b = lookup_(std::string("bbbb0002"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "bbbb0002");
  EXPECT_EQ(b->name, "Vesk");
  EXPECT_EQ(b->address, "bitcoincash:qb");

  const auto active = state_->active_world();
  ASSERT_TRUE(active);
  // None configured, an empty id and an unknown id must all fall back to the active Vesk.
  for (const std::optional<std::string>& configured :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("no-such")}) {
    const auto got = lookup_(configured);
    ASSERT_TRUE(got) << configured.value_or("none");
    EXPECT_EQ(got->id, (*active)->vesk_id());
  }
}

TEST_F(MinerBeneficiary, AVeskWithoutAWalletAddressHasNoWalletYet) {
  load("aaaa0001", "Ada", "");
  // The only Vesk is also the active one, so both routes to it must give the same error.
  EXPECT_EQ(lookup_(std::string("aaaa0001")).error(), "the beneficiary Vesk has no wallet yet");
  EXPECT_EQ(lookup_(std::nullopt).error(), "the beneficiary Vesk has no wallet yet");
}

}  // namespace
}  // namespace dozez::startup
