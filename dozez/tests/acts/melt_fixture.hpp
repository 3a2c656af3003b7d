// The melt's test Vesk: a World on the simulated chain or a scripted node, an owner to sweep to and
// a tombstone, with what a melt meets at the Vesk's covenant and address.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "acts/acts_world.hpp"
#include "acts/melt.hpp"
#include "fakes/run_for.hpp"
#include "vesk/badge.hpp"
#include "vesk/covenant.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"
#include "world/estate.hpp"
#include "world/inscriptions.hpp"

namespace dozez::acts {
namespace {

using vesk::tx::FinalTransaction;

class Melt : public testing::ActsWorldTest {
 protected:
  // Genesis, a checkpoint, a level-up, the registry and three badges, then the melt, checked
  // transaction by transaction and in the VM.
  void live_then_melt();

  MeltResult melt(std::string address) {
    return fakes::run_for(rt_, melt_and_sweep(world_, std::move(address), inscription_));
  }
  MeltResult melt() { return melt(owner_); }

  // A tracked covenant of reserve `reserve` that the node has not seen spent.
  void track(std::uint64_t reserve = 1200) {
    vesk::covenant::StateCommitment c;
    c.key_hash = key_hash_;
    c.level = 1;
    const auto bytes = c.to_bytes();
    world_->state().lock()->onchain.covenant =
        world::CovenantTracker{covenant_txid_, category_, vesk::Bytes(bytes.begin(), bytes.end()), reserve};
    hold_if_simulated(covenant_txid_);
  }
  // A skills registry with its minting token and the three badges, as a badge claim leaves it.
  void with_badges() {
    auto s = world_->state().lock();
    s->onchain.skills_category = std::string(64, '5');
    s->onchain.minting_token_txid = std::string(64, '6');
    s->onchain.earned_badges = {{"brth", std::string(64, '7')}, {"chrn", std::string(64, '8')},
                                {"asnd", std::string(64, '9')}};
  }
  // The node holds the registry's tokens at the Vesk's address, where a claim left them.
  void tokens_on_node() {
    for (const auto& coin : dust()) {
      node_.pay({coin.outpoint.txid.hex(), coin.outpoint.vout, coin.value, testing::p2pkh_script(key_hash_), coin.token, true});
    }
  }
  // A Vesk on the node with its covenant, a coin of 20,000 sats and its registry's tokens at its
  // address: the token dust the melt is to burn.
  std::vector<vesk::tx::TokenCoin> on_node_with_its_registry() {
    use_node();
    node_coin(std::string(64, 'a'), 0, 20'000);
    track();
    with_badges();
    tokens_on_node();
    return dust();
  }
  // `n` more badges bearing the Vesk's soul at its address, listed after the record's own: of the
  // registry on record, or of `registry`.
  std::vector<vesk::tx::Outpoint> more_badges_on_node(std::size_t n, const std::string& registry = std::string(64, '5')) {
    const auto code = *world::skill_code("brth");
    const auto soul = *world::badge_soul(category_);
    const auto commitment = vesk::badge::commitment(code, soul);
    std::vector<vesk::tx::Outpoint> out;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string txid =
          vesk::hex::encode(vesk::crypto::sha256(vesk::as_bytes("a badge " + std::to_string(i) + " of " + registry)));
      vesk::tx::TokenData token{*vesk::tx::txid_from_hex(registry), vesk::tx::NftCapability::None,
                                vesk::Bytes(commitment.begin(), commitment.end())};
      node_.pay({txid, 1, 800, testing::p2pkh_script(key_hash_), std::move(token), true});
      out.push_back(outpoint(txid, 1));
    }
    return out;
  }
  std::vector<vesk::tx::TokenCoin> dust() {
    const auto s = world_->state().lock();
    std::optional<std::string_view> cov;
    if (s->onchain.covenant) cov = s->onchain.covenant->category;
    return world::estate_outputs(s->onchain.skills_category, s->onchain.minting_token_txid, s->onchain.earned_badges,
                                 cov);
  }
  static bool spends_any(const FinalTransaction& tx, const std::vector<vesk::tx::TokenCoin>& coins) {
    return std::any_of(tx.inputs.begin(), tx.inputs.end(), [&](const vesk::tx::TxInput& in) {
      return std::any_of(coins.begin(), coins.end(), [&](const auto& c) { return c.outpoint == in.prevout; });
    });
  }
  static FinalTransaction tx_of(const vesk::Bytes& raw) { return *FinalTransaction::from_wire(raw); }
  static vesk::tx::Outpoint outpoint(const std::string& txid, std::uint32_t vout) {
    return *vesk::tx::outpoint_from_hex(txid, vout);
  }
  std::string covenant_p2sh32_address() {
    const auto oracle = world_->state().lock()->keys.oracle_key.public_key().compressed();
    const auto script = vesk::covenant::locking_script(*vesk::covenant::redeem_script(oracle));
    return vesk::identity::cashaddr_encode("bitcoincash", 0x0b, vesk::ByteView(script).subspan(2, 32));
  }

  const std::string covenant_txid_ = std::string(64, 'd');
  const std::string category_ = std::string(64, 'e');
  const vesk::SecretKey owner_key_ = vesk::SecretKey::generate();
  const std::string owner_ = vesk::identity::p2pkh_address(owner_key_.public_key());
  const vesk::Bytes owner_script_ = *vesk::identity::address_to_script(owner_);
  std::string inscription_ = world::tombstone_text("Ada", testing::kActsVeskId, "I was here, and then I was not.");
};

}  // namespace
}  // namespace dozez::acts
