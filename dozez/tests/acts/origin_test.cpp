// Which tokens are the Vesk's own: a category is its own only when the coin its genesis spent was
// locked to the Vesk's key, whatever the genesis' unlocking script shows. Tokens made three ways
// (from the Vesk's coin, from a coin anyone can spend with junk and the Vesk's key, from a
// stranger's coin) are put where a lost record would have left the Vesk's, and the acts that catch
// the record up must take only the first. Every transaction, the forgeries included, goes to the VM.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acts/acts_world.hpp"
#include "acts/badges.hpp"
#include "acts/checkpoint.hpp"
#include "acts/frame.hpp"
#include "acts/genesis.hpp"
#include "acts/melt.hpp"
#include "chain/backend_forms.hpp"
#include "fakes/instant_clock.hpp"
#include "support/scoped_env.hpp"
#include "store/vesk_state.hpp"
#include "support/scripted_electrum.hpp"
#include "support/temp_dir.hpp"
#include "vesk/covenant.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"
#include "world/act_ops.hpp"

namespace dozez::acts {
namespace {

using vesk::tx::FinalTransaction;
using Capability = vesk::tx::NftCapability;
using Kind = vesk::memory::MemoryKind;

// Who made a token's category, and so whether it is the Vesk's.
enum class Maker { Vesk, Forger, Stranger };

struct OwnershipCase {
  const char* name;
  Maker maker;
  bool own;
};

const std::vector<OwnershipCase> kOwnershipCases = {
    {"spent the Vesk's own P2PKH coin", Maker::Vesk, true},
    {"spent a no-signature coin with junk and the Vesk's key", Maker::Forger, false},
    {"spent a stranger's P2PKH coin", Maker::Stranger, false},
};

// OP_2DROP OP_1: spent by any two pushes, no signature checked.
const vesk::Bytes kAnyoneScript{0x6d, 0x51};

class Origin : public testing::ActsWorldTest {
 protected:
  vesk::Bytes own_script() const { return testing::p2pkh_script(key_hash_); }
  std::string next_txid() {
    return vesk::hex::encode(vesk::crypto::sha256(vesk::as_bytes("origin coin " + std::to_string(++coins_))));
  }

  // A transaction the chain (the Electrum server when there is one, else the node) takes in whose
  // output 0 pays `sats` to `script`, made from a coin of a key of the test's.
  FinalTransaction origin(const vesk::Bytes& script, std::uint64_t sats) {
    const auto key = vesk::SecretKey::generate();
    const auto key_script = testing::p2pkh_script(vesk::identity::hash160(key.public_key().compressed()));
    const std::string coin = next_txid();
    const std::uint64_t value = sats + kFee;
    if (electrum_) {
      electrum_->pay(key_script, coin, 0, value);
    } else {
      node_.pay({coin, 0, value, key_script, std::nullopt, true});
    }
    vm_.coin(coin, 0, value, key_script);
    return sent(testing::payment_from(key, coin, value, script, sats));
  }

  // A token genesis by `stranger` from a coin of his, paying the token with `value` to his own
  // P2PKH address.
  FinalTransaction token_genesis_by(const vesk::SecretKey& stranger, Capability capability,
                                    const vesk::Bytes& commitment, std::uint64_t value) {
    const auto script = testing::p2pkh_script(vesk::identity::hash160(stranger.public_key().compressed()));
    const auto from = origin(script, value + kFee);
    vesk::tx::Transaction t;
    t.inputs.push_back({vesk::tx::Outpoint{from.id(), 0}, {}, vesk::tx::kDefaultSequence});
    t.outputs.push_back({value, vesk::tx::TokenData{from.id(), capability, commitment}, script});
    sign(t, stranger, script, value + kFee);
    return sent(FinalTransaction(std::move(t)));
  }

  // A token genesis by `maker` paying `value` with a token of `capability` and `commitment` to
  // `to`: it spends output 0 of an origin locked to the Vesk's key (signed by the Vesk), to
  // OP_2DROP OP_1 (unlocked with 71 bytes of junk and the Vesk's key) or to a stranger's key.
  FinalTransaction token_genesis(Maker maker, Capability capability, const vesk::Bytes& commitment,
                                 const vesk::Bytes& to, std::uint64_t value) {
    const auto stranger = vesk::SecretKey::generate();
    const auto agent = world_->state().lock()->keys.agent_key;
    const auto stranger_script = testing::p2pkh_script(vesk::identity::hash160(stranger.public_key().compressed()));
    const vesk::Bytes locked = maker == Maker::Vesk ? own_script() : maker == Maker::Forger ? kAnyoneScript : stranger_script;
    const auto from = origin(locked, value + kFee);
    vesk::tx::Transaction t;
    t.inputs.push_back({vesk::tx::Outpoint{from.id(), 0}, {}, vesk::tx::kDefaultSequence});
    t.outputs.push_back({value, vesk::tx::TokenData{from.id(), capability, commitment}, to});
    switch (maker) {
      case Maker::Vesk: sign(t, agent, locked, value + kFee); break;
      case Maker::Stranger: sign(t, stranger, locked, value + kFee); break;
      case Maker::Forger: {
        vesk::Bytes junk(71, 0x30);
        vesk::tx::push_data(t.inputs[0].script_sig, junk);
        vesk::tx::push_data(t.inputs[0].script_sig, agent.public_key().compressed());
        break;
      }
    }
    return sent(FinalTransaction(std::move(t)));
  }

  // A token a stranger made from a coin of his own and then moved, in an ordinary transaction,
  // to `to`: its making touched nothing of the Vesk's. The move is what holds it now.
  FinalTransaction moved_token(Capability capability, const vesk::Bytes& commitment, const vesk::Bytes& to,
                               std::uint64_t value) {
    const auto stranger = vesk::SecretKey::generate();
    const auto stranger_script = testing::p2pkh_script(vesk::identity::hash160(stranger.public_key().compressed()));
    const auto made = token_genesis_by(stranger, capability, commitment, value + kFee);
    vesk::tx::Transaction t;
    t.inputs.push_back({vesk::tx::Outpoint{made.id(), 0}, {}, vesk::tx::kDefaultSequence});
    t.outputs.push_back({value, made.outputs[0].token, to});
    const auto signature =
        vesk::tx::sign_input(stranger, vesk::tx::sighash(t, 0, {stranger_script, value + kFee, made.outputs[0].token}));
    t.inputs[0].script_sig = vesk::tx::p2pkh_unlock(*signature, stranger.public_key());
    return sent(FinalTransaction(std::move(t)));
  }

  vesk::Bytes state_commitment() const {
    vesk::covenant::StateCommitment c;
    c.key_hash = key_hash_;
    const auto bytes = c.to_bytes();
    return vesk::Bytes(bytes.begin(), bytes.end());
  }

  // The Vesk on a fresh scripted Electrum server.
  void use_electrum() {
    electrum_ = std::make_unique<testing::ScriptedElectrum>();
    use(electrum_->backend());
  }
  // A coin of the Vesk at output 1, so that an act paying with it tidies first.
  void fund_vesk(std::uint64_t sats) {
    const std::string coin = next_txid();
    electrum_->pay(own_script(), coin, 1, sats);
    vm_.coin(coin, 1, sats, own_script());
  }
  // Whether the server still lists output 0 of `tx` as unspent at `script`.
  bool listed(const FinalTransaction& tx, const vesk::Bytes& script) {
    const auto found = fakes::run_for(rt_, chain::locked_token_outputs(*world_->chain(), vesk::hex::encode(script), {},
                                                                       tx.outputs[0].token->category.hex()));
    return found && std::any_of(found->begin(), found->end(), [&](const chain::TokenUtxo& t) {
             return t.txid == tx.id().hex() && t.vout == 0;
           });
  }
  void electrum_to_vm() {
    for (const auto& raw : electrum_->sent()) vm_.seen(raw);
  }

  static constexpr std::uint64_t kFee = 1000;
  std::unique_ptr<testing::ScriptedElectrum> electrum_;

 private:
  static void sign(vesk::tx::Transaction& t, const vesk::SecretKey& key, const vesk::Bytes& script, std::uint64_t value) {
    const auto signature = vesk::tx::sign_input(key, vesk::tx::sighash(t, 0, {script, value, std::nullopt}));
    t.inputs[0].script_sig = vesk::tx::p2pkh_unlock(*signature, key.public_key());
  }
  FinalTransaction sent(FinalTransaction tx) {
    EXPECT_EQ(fakes::run_for(rt_, chain::broadcast(*world_->chain(), tx.wire())), tx.id().hex());
    return tx;
  }

  int coins_ = 0;
};

// A State NFT naming the Vesk's key already at its covenant, no genesis on record: adopted only
// when the Vesk made its category, else the Vesk mints its own beside it.
TEST_F(Origin, TheGenesisAdoptsAStateNftOnlyOfACategoryMadeFromTheVesksOwnCoin) {
  const testing::ScopedEnv gate(kMintGate, "1");
  for (const auto& c : kOwnershipCases) {
    SCOPED_TRACE(c.name);
    use_electrum();
    const auto token = token_genesis(c.maker, Capability::Mutable, state_commitment(), covenant_script(),
                                     world::kGenesisReserveSats);
    fund_vesk(60'000);
    const std::size_t before = electrum_->sent().size();

    mint();

    const auto state = store::load_state(home());
    EXPECT_TRUE(state.anchored);
    if (c.own) {
      EXPECT_EQ(electrum_->sent().size(), before) << "nothing minted";
      EXPECT_EQ(state.covenant_category, token.outputs[0].token->category.hex());
      EXPECT_EQ(state.mint_txid, token.id().hex());
      EXPECT_EQ(state.covenant_txid, token.id().hex());
    } else {
      ASSERT_EQ(electrum_->sent().size(), before + 2) << "a tidy and a genesis of its own";
      const auto tidy = *FinalTransaction::from_wire(electrum_->sent()[before]);
      EXPECT_EQ(state.covenant_category, tidy.id().hex());
      EXPECT_NE(state.covenant_txid, token.id().hex());
      EXPECT_TRUE(listed(token, covenant_script())) << "the stranger's token untouched";
    }
    electrum_to_vm();
    finish();
  }
  vm_.expect_all_valid();
}

// A minting token with no commitment at the Vesk's address, no registry on record: taken for the
// registry a lost record left behind only when the Vesk made its category.
TEST_F(Origin, TheBadgeClaimTakesAMintingTokenForItsRegistryOnlyOfACategoryMadeFromTheVesksOwnCoin) {
  const testing::ScopedEnv gate(kMintGate, "1");
  for (const auto& c : kOwnershipCases) {
    SCOPED_TRACE(c.name);
    use_electrum();
    {
      // Anchored on a covenant of its own, so the first badge is earned.
      auto s = world_->state().lock();
      s->vesk.anchored = true;
      s->onchain.covenant =
          world::CovenantTracker{std::string(64, 'd'), std::string(64, 'e'), state_commitment(), world::kGenesisReserveSats};
    }
    const auto token = token_genesis(c.maker, Capability::Minting, {}, own_script(), kTokenSats);
    fund_vesk(20'000);
    const std::size_t before = electrum_->sent().size();

    const auto claimed = fakes::run_for(rt_, mint_badges(world_));
    ASSERT_TRUE(claimed) << claimed.error();

    const auto state = store::load_state(home());
    const vesk::tx::Outpoint minting{token.id(), 0};
    std::vector<FinalTransaction> made;
    for (std::size_t i = before; i < electrum_->sent().size(); ++i) {
      made.push_back(*FinalTransaction::from_wire(electrum_->sent()[i]));
    }
    if (c.own) {
      ASSERT_EQ(made.size(), 1u) << "one badge, no registry of its own";
      EXPECT_EQ(made[0].inputs.at(0).prevout, minting);
      EXPECT_EQ(state.skills_category, token.outputs[0].token->category.hex());
    } else {
      ASSERT_EQ(made.size(), 3u) << "a tidy, a registry of its own and a badge";
      EXPECT_EQ(state.skills_category, made[0].id().hex());
      for (const auto& tx : made) {
        for (const auto& in : tx.inputs) EXPECT_NE(in.prevout, minting) << "the stranger's token untouched";
      }
    }
    electrum_to_vm();
    finish();
  }
  vm_.expect_all_valid();
}

// A backup taken before the genesis, restored after the State NFT has moved through two
// checkpoints: the next genesis finds it where it sits, says so and mints nothing, and a melt at
// once after the restore, before any genesis, spends it home. On the node that saw it all; on a
// node without a transaction index whose wallets are gone (a restore onto a new machine), whose
// wallet is then shown the Vesk's past from its creation; and on the simulated chain.
TEST_F(Origin, AStateNftMovedSinceItsGenesisIsFoundWhenTheRecordOfTheGenesisIsLost) {
  const testing::ScopedEnv gate(kMintGate, "1");
  const testing::ScopedEnv node_conf("VESKS_NODE_CONF", node_.conf().string());
  struct Case {
    const char* name;
    bool sim;
    bool wallets_gone;
  };
  for (const Case c : {Case{"on the node that saw it", false, false},
                       Case{"on a node whose wallets are gone", false, true},
                       Case{"on the simulated chain", true, false}}) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnv chain_mode("VESKS_CHAIN", c.sim ? std::optional<std::string>("sim") : std::nullopt);
    const vesk::SecretKey oracle = vesk::SecretKey::generate();
    const testing::TempDir data;
    const auto home = data.path() / "vesk";
    const auto backup = data.path() / "backup";
    std::filesystem::create_directories(home);
    // Made an hour ago: its past is shown from then on.
    const auto created = static_cast<std::uint64_t>(std::time(nullptr)) - 3600;
    store::PersistState first;
    first.created_at = created;
    ASSERT_TRUE(store::save_state(home, first));
    std::vector<vesk::Bytes> taken;  // on the simulated chain
    const auto open = [&] {
      open_world(data.path(), home, oracle);
      if (c.sim) chain::observe_simulated(*world_->chain(), [&](vesk::ByteView raw) { taken.emplace_back(raw.begin(), raw.end()); });
    };
    // Counted from this case on: the fake node lives through the table.
    const std::size_t base = c.sim ? 0 : node_.sent().size();
    const std::size_t ranges = node_.rescan_ranges().size();
    const auto sent = [&] { return c.sim ? taken.size() : node_.sent().size() - base; };
    const auto sent_at = [&](std::size_t i) { return c.sim ? taken.at(i) : node_.sent().at(base + i); };
    const auto restore = [&] {
      finish();
      if (c.wallets_gone) node_.forget_wallet();
      std::filesystem::remove_all(home);
      std::filesystem::copy(backup, home, std::filesystem::copy_options::recursive);
      open();
    };
    node_.keep_ledger();
    open();
    // At output 1: the genesis spends a tidy of the Vesk's first.
    if (c.sim) {
      ASSERT_TRUE(chain::fund_if_simulated(*world_->chain(), address_, 80'000));
      const auto coin = fakes::run_for(rt_, chain::list_coins(*world_->chain(), address_)).back();
      vm_.coin(coin.txid, coin.vout, coin.value, own_script());
    } else {
      node_coin(std::string(64, '4'), 1, 80'000);
    }
    finish();
    std::filesystem::copy(home, backup, std::filesystem::copy_options::recursive);
    open();

    mint();
    ASSERT_TRUE(store::load_state(home).anchored);
    const std::string category = *store::load_state(home).covenant_category;
    const std::string genesis = *store::load_state(home).mint_txid;
    for (const char* words : {"owner: the first of two", "owner: the second"}) {
      append(Kind::Conversation, words);
      const auto anchored = fakes::run_for(rt_, anchor_checkpoint(world_));
      ASSERT_TRUE(anchored) << anchored.error();
      settle();
    }
    node_.mine();
    const auto held = store::load_state(home);
    ASSERT_NE(*held.covenant_txid, genesis);
    const std::size_t made = sent();
    ASSERT_EQ(made, 4u) << "tidy, genesis, two checkpoints";

    restore();
    ASSERT_FALSE(store::load_state(home).anchored);
    mint();
    EXPECT_EQ(sent(), made) << "no second genesis: " << ::testing::PrintToString(said());
    const auto adopted = store::load_state(home);
    EXPECT_TRUE(adopted.anchored);
    EXPECT_EQ(adopted.covenant_category, category);
    EXPECT_EQ(adopted.covenant_txid, held.covenant_txid);
    EXPECT_EQ(adopted.covenant_commitment, held.covenant_commitment);
    EXPECT_EQ(adopted.mint_txid, genesis) << "followed back to its genesis";
    EXPECT_EQ(said().back(), found_identity_line(genesis, *held.covenant_txid));
    if (c.wallets_gone) {
      // Its past read from its creation (less the clock's margin) to the tip, not from the chain's
      // start.
      const auto asked = node_.rescan_ranges();
      ASSERT_GT(asked.size(), ranges);
      const auto first = node_.first_block_since(static_cast<std::int64_t>(created) - chain::kClockMargin);
      ASSERT_TRUE(first);
      EXPECT_LE(asked[ranges].first, *first);
      EXPECT_GT(asked[ranges].first, 0u);
      EXPECT_EQ(asked.back().second, node_.tip());
    }

    // The melt at once after the same restore melts that State NFT.
    restore();
    const std::string owner = vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key());
    const auto melted = fakes::run_for(rt_, melt_and_sweep(world_, owner, "VESK TOMBSTONE"));
    ASSERT_TRUE(melted) << melted.error();
    ASSERT_EQ(sent(), made + 2) << "a melt and a sweep";
    const auto melt = *FinalTransaction::from_wire(sent_at(made));
    EXPECT_EQ(melt.inputs.at(0).prevout, *vesk::tx::outpoint_from_hex(*held.covenant_txid, 0));
    EXPECT_EQ(covenant_left(category), 0) << "the covenant holds nothing of its category";
    if (c.sim) {
      for (const auto& raw : taken) vm_.seen(raw);
    } else {
      node_transactions_to_vm();
    }
    finish();
  }
  vm_.expect_all_valid();
}

// A node without a transaction index cannot show the making of a token that never touched the
// Vesk; once its wallet was shown the Vesk's past, that is the chain's word that the Vesk did not
// make it. Such a token, at the covenant or at the Vesk's address, is never adopted and stops no
// act: the Vesk mints its own beside it, its melt and its badge claim go on around it, and beside
// the Vesk's own State NFT it decides nothing.
TEST_F(Origin, OnANodeWithoutAnIndexATokenWhoseMakingItCannotShowIsAStrangersAndStopsNothing) {
  const testing::ScopedEnv gate(kMintGate, "1");
  struct Case {
    const char* name;
    bool forged;  // a genesis spending a no-signature coin with junk and the Vesk's key; else moved
  };
  for (const Case c : {Case{"the forged genesis", true}, Case{"a stranger's State NFT moved there", false}}) {
    SCOPED_TRACE(c.name);
    use_node();
    node_.keep_ledger();
    const auto token = c.forged ? token_genesis(Maker::Forger, Capability::Mutable, state_commitment(),
                                                covenant_script(), world::kGenesisReserveSats)
                                : moved_token(Capability::Mutable, state_commitment(), covenant_script(),
                                              world::kGenesisReserveSats);
    node_.mine();
    const std::string funding = node_funding(60'000);
    node_.mine();
    const std::size_t before = node_.sent().size();
    mint();
    ASSERT_EQ(node_.sent().size(), before + 1) << "a genesis of its own: " << ::testing::PrintToString(said());
    const auto state = store::load_state(home());
    EXPECT_TRUE(state.anchored);
    EXPECT_EQ(state.covenant_category, funding);
    const auto left = node_.outputs_of(covenant_script());
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [&](const auto& o) { return o.txid == token.id().hex(); }), 1)
        << "the stranger's token untouched";
    node_transactions_to_vm();
    finish();
  }

  // The Vesk's own genesis first, the forgery after it, then the record of the genesis lost.
  use_node();
  node_.keep_ledger();
  node_funding(60'000);
  node_.mine();
  mint();
  ASSERT_TRUE(store::load_state(home()).anchored);
  const auto own = *store::load_state(home()).covenant_txid;
  const auto lose_the_record = [&] {
    auto s = world_->state().lock();
    s->onchain.covenant.reset();
    s->vesk.anchored = false;
  };
  const auto forgery = token_genesis(Maker::Forger, Capability::Mutable, state_commitment(), covenant_script(),
                                     world::kGenesisReserveSats);
  node_.mine();
  lose_the_record();
  std::size_t sent = node_.sent().size();
  mint();
  EXPECT_EQ(node_.sent().size(), sent) << "nothing minted: " << ::testing::PrintToString(said());
  EXPECT_EQ(store::load_state(home()).covenant_txid, own);

  lose_the_record();
  const std::string owner = vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key());
  const auto melted = fakes::run_for(rt_, melt_and_sweep(world_, owner, "VESK TOMBSTONE"));
  ASSERT_TRUE(melted) << melted.error();
  ASSERT_EQ(node_.sent().size(), sent + 2) << "a melt and a sweep";
  EXPECT_EQ(FinalTransaction::from_wire(node_.sent()[sent])->inputs.at(0).prevout,
            *vesk::tx::outpoint_from_hex(own, 0));
  const auto left = node_.outputs_of(covenant_script());
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [&](const auto& o) { return o.txid == forgery.id().hex(); }), 1)
      << "the forgery untouched";
  node_transactions_to_vm();
  vm_.expect_all_valid();
}

// A node that cannot show its wallet the Vesk's past yet (its rescan refused) leaves a token
// naming the Vesk at its covenant unjudged: the genesis mints nothing rather than risk a second
// identity, and the melt melts nothing, each saying why. Once the node shows the past, the token
// is judged a stranger's and the refused genesis goes on by itself: the Vesk mints its own. A node
// that has pruned those blocks never can show it: said once; the genesis still mints nothing and
// says what would tell, and the melt spends the token home with the rest, leaving no bond behind.
TEST_F(Origin, ATokenThePastMayYetShowToBeTheVesksStopsTheActsUntilThePastIsShown) {
  const testing::ScopedEnv gate(kMintGate, "1");
  for (const bool pruned : {false, true}) {
    SCOPED_TRACE(pruned ? "a pruned node" : "a rescan refused for now");
    use_node();
    node_.keep_ledger();
    auto clock = std::make_shared<fakes::InstantClock>();
    std::get<chain::LocalNode>(world_->chain()->form()).config.watch->clock = clock;
    node_.rescan_fails(pruned ? "Rescan failed for key with creation timestamp 1. There was an error reading a block "
                                "from time 1 ... This error could be caused by pruning or data corruption"
                              : "Rescan failed. Potentially corrupted data files.");
    const auto token = token_genesis(Maker::Forger, Capability::Mutable, state_commitment(), covenant_script(),
                                     world::kGenesisReserveSats);
    node_.mine();
    ::testing::internal::CaptureStderr();
    const std::string funding = node_funding(60'000);
    node_.mine();
    const std::size_t before = node_.sent().size();
    world::start_genesis(world_);
    ASSERT_TRUE(run_until([&] { return !said().empty(); })) << "the genesis said nothing";
    EXPECT_EQ(node_.sent().size(), before) << "nothing minted";
    EXPECT_EQ(said().back(), pruned ? kPastUnshownLine : kPastNotYetLine);
    const std::string owner = vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key());
    const auto melted = fakes::run_for(rt_, melt_and_sweep(world_, owner, "VESK TOMBSTONE"));
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    if (pruned) {
      EXPECT_NE(stderr_text.find("the node has pruned those blocks"), std::string::npos) << stderr_text;
      ASSERT_TRUE(melted) << melted.error();
      ASSERT_EQ(node_.sent().size(), before + 2) << "a melt and a sweep";
      EXPECT_EQ(FinalTransaction::from_wire(node_.sent()[before])->inputs.at(0).prevout,
                (vesk::tx::Outpoint{token.id(), 0}));
      const auto left = node_.outputs_of(covenant_script());
      EXPECT_TRUE(left.empty()) << "no bond left at the covenant";
    } else {
      ASSERT_FALSE(melted);
      EXPECT_EQ(melted.error(), kMeltPastNotYet);
      EXPECT_EQ(node_.sent().size(), before) << "nothing melted";
      // The node shows the past a few minutes later: the refused genesis goes on, unasked.
      node_.rescan_fails(std::nullopt);
      fakes::run_for(rt_, clock->sleep_until(clock->now() + std::chrono::minutes(11)));
      ASSERT_TRUE(run_until([&] { return node_.sent().size() > before; })) << ::testing::PrintToString(said());
      ASSERT_TRUE(run_until([&] { return store::load_state(home()).anchored; }));
      EXPECT_EQ(node_.sent().size(), before + 1) << "a genesis of its own: " << ::testing::PrintToString(said());
      EXPECT_EQ(store::load_state(home()).covenant_category, funding);
    }
    node_transactions_to_vm();
    node_.rescan_fails(std::nullopt);
    finish();
  }
  vm_.expect_all_valid();
}

// On a pruned node an anchored Vesk's melt melts its own State NFT and then one it cannot judge.
// When the node refuses the second, the first stands: the answer names it and what stays rather
// than say "Nothing melted", and the next melt takes the rest home. (The node lost its wallet
// after the genesis and has pruned the blocks of the Vesk's past since.)
TEST_F(Origin, AMeltRefusedAfterAnotherWentOutSaysThatOneStands) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_.keep_ledger();
  ::testing::internal::CaptureStderr();
  node_funding(60'000);
  node_.mine();
  mint();
  ASSERT_TRUE(store::load_state(home()).anchored);
  node_.forget_wallet();
  node_.rescan_fails("Rescan failed for key with creation timestamp 1. There was an error reading a block from time "
                     "1 ... This error could be caused by pruning or data corruption");
  const auto own = *store::load_state(home()).covenant_txid;
  const auto unjudged = token_genesis(Maker::Forger, Capability::Mutable, state_commitment(), covenant_script(),
                                      world::kGenesisReserveSats);
  node_.mine();
  const std::size_t before = node_.sent().size();
  node_.reject("bad-txns-inputs-missingorspent", node_.tested().size() + 1);
  const std::string owner = vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key());
  const auto refused = fakes::run_for(rt_, melt_and_sweep(world_, owner, "VESK TOMBSTONE"));
  ASSERT_FALSE(refused);
  ASSERT_EQ(node_.sent().size(), before + 1) << "the own State NFT melted";
  std::uint64_t coin_sats = 0;
  std::size_t coins = 0;
  for (const auto& o : node_.outputs_of(own_script())) {
    if (o.token) continue;
    ++coins;
    coin_sats += o.sats;
  }
  EXPECT_EQ(refused.error(), "The node wouldn't accept my covenant melt — bad-txns-inputs-missingorspent. What went "
                             "out: my covenant melt " + FinalTransaction::from_wire(node_.sent()[before])->id().hex() +
                                 ". What stays: 1 State NFT (" + std::to_string(world::kGenesisReserveSats) +
                                 " sats) at my covenant; " + std::to_string(coins) + " coin" + (coins == 1 ? "" : "s") +
                                 " (" + std::to_string(coin_sats) + " sats) at my address " + address_ +
                                 ". Nothing was wiped — ask me to melt again to finish.");
  EXPECT_EQ(FinalTransaction::from_wire(node_.sent()[before])->inputs.at(0).prevout, *vesk::tx::outpoint_from_hex(own, 0));
  EXPECT_FALSE(store::load_state(home()).covenant_txid) << "the melt that went out is recorded";

  node_.reject(std::nullopt);
  node_.mine();
  const auto melted = fakes::run_for(rt_, melt_and_sweep(world_, owner, "VESK TOMBSTONE"));
  ASSERT_TRUE(melted) << melted.error();
  ASSERT_EQ(node_.sent().size(), before + 3) << "the other melt and the sweep";
  EXPECT_EQ(FinalTransaction::from_wire(node_.sent()[before + 1])->inputs.at(0).prevout,
            (vesk::tx::Outpoint{unjudged.id(), 0}));
  EXPECT_TRUE(node_.outputs_of(covenant_script()).empty()) << "no bond left at the covenant";
  (void)::testing::internal::GetCapturedStderr();
  node_transactions_to_vm();
  vm_.expect_all_valid();
}

// A stranger mints a minting token of his own and moves it once to the Vesk's address, where a
// lost record's registry would sit. Its making is fully spent and never touched the Vesk: the
// melt sweeps the Vesk's coins to the owner around it (it stays where it is), and the badge
// claim mints the Vesk a registry of its own.
TEST_F(Origin, AStrangersTokenMovedToTheVesksAddressStopsNeitherTheMeltNorTheBadgeClaim) {
  const testing::ScopedEnv gate(kMintGate, "1");
  for (const bool melt : {true, false}) {
    SCOPED_TRACE(melt ? "the melt" : "the badge claim");
    use_node();
    node_.keep_ledger();
    if (!melt) {
      auto s = world_->state().lock();
      s->vesk.anchored = true;
      s->onchain.covenant =
          world::CovenantTracker{std::string(64, 'd'), std::string(64, 'e'), state_commitment(), world::kGenesisReserveSats};
    }
    const auto token = moved_token(Capability::Minting, {}, own_script(), kTokenSats);
    node_.mine();
    node_funding(melt ? 1'000'000 : 20'000);
    node_.mine();
    const std::size_t before = node_.sent().size();
    if (melt) {
      const std::string owner = vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key());
      const auto melted =
          fakes::run_for(rt_, melt_and_sweep(world_, owner, "VESK TOMBSTONE"));
      ASSERT_TRUE(melted) << melted.error();
      ASSERT_EQ(node_.sent().size(), before + 1) << "one sweep";
      const auto sweep = *FinalTransaction::from_wire(node_.sent()[before]);
      EXPECT_EQ(sweep.outputs.at(0).script_pubkey, *vesk::identity::address_to_script(owner));
      EXPECT_GT(sweep.outputs.at(0).value, 990'000u) << "the Vesk's coins reach the owner";
    } else {
      const auto claimed = fakes::run_for(rt_, mint_badges(world_));
      ASSERT_TRUE(claimed) << claimed.error();
      const auto state = store::load_state(home());
      ASSERT_TRUE(state.skills_category);
      EXPECT_NE(*state.skills_category, token.outputs[0].token->category.hex()) << "a registry of its own";
    }
    const auto left = node_.outputs_of(own_script());
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [&](const auto& o) { return o.txid == token.id().hex(); }), 1)
        << "the stranger's token left where it is";
    node_transactions_to_vm();
    finish();
  }
  vm_.expect_all_valid();
}

}  // namespace
}  // namespace dozez::acts
