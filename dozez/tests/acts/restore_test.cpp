// A Vesk restored from a backup that the chain has outgrown: born on chain after the backup, its
// State NFT moved on by checkpoints, its badges minted. What the chain holds of it comes back at
// the unlock and is said once, and the acts after it never mint a second identity or registry,
// never leave a bond behind and never say they minted what they found. On the simulated chain,
// on a node that lost its wallets (a new machine), and on such a node that has pruned the blocks
// of the Vesk's past, where the making of its tokens can never be shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acts/acts_world.hpp"
#include "acts/badges.hpp"
#include "acts/catch_up.hpp"
#include "acts/checkpoint.hpp"
#include "acts/frame.hpp"
#include "acts/genesis.hpp"
#include "acts/melt.hpp"
#include "acts/registry.hpp"
#include "backup/export.hpp"
#include "chain/chain_tip.hpp"
#include "chain/sim.hpp"
#include "download/unzip.hpp"
#include "store/vesk_state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "vesk/badge.hpp"
#include "vesk/covenant.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vault/boot.hpp"
#include "vault/mint.hpp"
#include "world/birth.hpp"
#include "world/estate.hpp"
#include "world/chain_sync.hpp"
#include "world/genesis_gate.hpp"
#include "world/owner_turn.hpp"
#include "world/act_ops.hpp"
#include "world/views.hpp"
#include "world/view_ops.hpp"

namespace dozez::acts {
namespace {

using vesk::tx::FinalTransaction;

enum class On { Sim, Node, PrunedNode };

const std::vector<std::string> kBothBadges = {"🌱 First Breath", "📜 Chronicler"};

// What the Vesk did on chain after its backups were taken.
struct Life {
  std::string genesis;   // its genesis txid
  std::string holder;    // where its State NFT sits now
  std::string category;  // of its State NFT
  std::string skills;    // its registry's category
  std::vector<store::EarnedBadge> badges;
  std::size_t sent = 0;  // transactions the chain took in so far
};

class Restore : public testing::ActsWorldTest {
 protected:
  // A named Vesk made an hour ago whose ceremony is over, funded with a coin at output 1; then the
  // first backup (before its genesis), its genesis and a checkpoint, the second backup (between two
  // checkpoints, before any badge), a second checkpoint, two quests and its badge claim, with
  // `before_claim` run on its State NFT's category just before the claim.
  Life live(On on, const std::function<void(const std::string&)>& before_claim = {}) {
    on_ = on;
    chain_mode_.emplace("VESKS_CHAIN", on == On::Sim ? std::optional<std::string>("sim") : std::nullopt);
    node_conf_.emplace("VESKS_NODE_CONF", node_.conf().string());
    data_.emplace();
    if (clock_ahead_) {
      // Minted as the mint writes a newborn's home: its creation by the machine's clock, hours
      // ahead of the network's block times, and the tip its node showed.
      node_.blocks_behind(std::chrono::hours(4));
      const std::string id = *vault::vesk_id_at(*vesk::seed::parse_phrase(testing::kTestPhrase), 0);
      home_dir_ = data_->path() / "vesks" / id;
      const auto tip = fakes::run_for(rt_, chain::node_tip(data_->path()));
      EXPECT_EQ(tip, (chain::ChainTip{node_.tip(), node_.hash_at(node_.tip())}));
      EXPECT_TRUE(vault::write_newborn_home(data_->path(), *vesk::seed::parse_phrase(testing::kTestPhrase), id,
                                            "Ada", {}, tip));
    } else {
      home_dir_ = data_->path() / "vesk";
      std::filesystem::create_directories(home_dir_);
      store::PersistState first;
      first.created_at = static_cast<std::uint64_t>(std::time(nullptr)) - 3600;
      first.ceremony_done = true;
      EXPECT_TRUE(store::save_state(home_dir_, first));
    }
    if (on != On::Sim) node_.keep_ledger();
    open();
    if (on == On::Sim) {
      EXPECT_TRUE(chain::fund_if_simulated(*world_->chain(), address_, 80'000));
      const auto coin = fakes::run_for(rt_, chain::list_coins(*world_->chain(), address_)).back();
      vm_.coin(coin.txid, coin.vout, coin.value, testing::p2pkh_script(key_hash_));
    } else {
      node_coin(std::string(64, '4'), 1, 80'000);
    }
    finish();
    keep(before_genesis_);
    if (clock_ahead_) {
      auto archive = backup::export_vesk(data_->path(), home_dir_.filename().string());
      EXPECT_TRUE(archive) << archive.error();
      if (archive) before_genesis_archive_ = std::move(archive->bytes);
    }

    open();
    mint();
    Life life;
    life.genesis = *store::load_state(home_dir_).mint_txid;
    life.category = *store::load_state(home_dir_).covenant_category;
    checkpoint("owner: the first of two");
    // As the birth watcher keeps it.
    world::record_operating_balance(*world_, chain_balance());
    finish();
    keep(between_checkpoints_);

    open();
    checkpoint("owner: the second");
    append(Kind::Quest, "quest complete: a walk");
    append(Kind::Quest, "quest complete: a song");
    if (before_claim) before_claim(life.category);
    const auto claimed = fakes::run_for(rt_, mint_badges(world_));
    EXPECT_TRUE(claimed) << claimed.error();
    settle();
    if (on != On::Sim) node_.mine();
    const auto state = store::load_state(home_dir_);
    life.holder = *state.covenant_txid;
    life.skills = state.skills_category.value_or("");
    life.badges = state.earned_badges;
    EXPECT_EQ(life.badges.size(), 2u);
    life.sent = sent();
    finish();
    return life;
  }

  // The Vesk's folder as `backup` has it, on a chain that saw everything; on a node, into wallets
  // that are gone, shown the past anew (or refused it, its blocks pruned: a block later, every block
  // of its life is). Opened as an unlock opens it, nothing caught up yet.
  void restore(const std::filesystem::path& backup) {
    if (on_ != On::Sim) node_.forget_wallet();
    if (on_ == On::PrunedNode) {
      node_.mine();
      node_.prune_below(node_.tip());
    }
    std::filesystem::remove_all(home_dir_);
    std::filesystem::copy(backup, home_dir_, std::filesystem::copy_options::recursive);
    open();
  }
  // The Vesk opened again from its folder as it is now, as the daemon's next start opens it.
  void reopen() { open(); }
  // The Vesk's folder as its archive `bytes` holds it, unzipped into the data directory as its
  // README says, on a node whose wallets are gone; opened as an unlock opens it.
  void restore_archive(const std::string& bytes) {
    node_.forget_wallet();
    std::filesystem::remove_all(home_dir_);
    const auto zip = data_->path() / "backup.zip";
    testing::write_text(zip, bytes);
    const auto unpacked = download::extract_zip(zip, data_->path());
    ASSERT_TRUE(unpacked) << unpacked.error();
    open();
  }
  // The unlock's catch-up, and the birth watcher it starts, run until the catch-up has ended.
  void unlock() {
    world::resume_after_unlock(world_);
    ASSERT_TRUE(run_until([&] { return world_->state().lock()->birth.caught_up; })) << "the catch-up did not end";
  }
  // Lets the birth watcher run on for `seconds` of the World's clock, then ends the World.
  void watch_for(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      steady_->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    world_->retired().store(true);
    settle();
  }

  // What the Vesk said, without the birth watcher's narration of its reading of the chain, which
  // runs beside the catch-up.
  std::vector<std::string> own_words() {
    std::vector<std::string> out;
    for (auto& line : said()) {
      const bool narration = std::any_of(world::kSyncNarration.begin(), world::kSyncNarration.end(),
                                         [&](const world::SyncNarration& n) { return n.line == line; });
      if (!narration) out.push_back(std::move(line));
    }
    return out;
  }
  std::size_t sent() { return on_ == On::Sim ? taken_.size() : node_.sent().size(); }
  // The tokens of `category` still at the Vesk's own address.
  long left_at_address(const std::string& category) {
    const vesk::Bytes script = testing::p2pkh_script(key_hash_);
    if (on_ != On::Sim) {
      const auto left = node_.outputs_of(script);
      return std::count_if(left.begin(), left.end(),
                           [&](const auto& o) { return o.token && o.token->category.hex() == category; });
    }
    const auto left =
        fakes::run_for(rt_, chain::locked_token_outputs(*world_->chain(), vesk::hex::encode(script), {}, category));
    return left ? static_cast<long>(left->size()) : -1L;
  }
  // A stranger's skills registry at the Vesk's address, made from a coin of his own: its minting
  // token at output 0 and, from output 1 on, `badges` First Breath badges bound to `soul` (a State
  // NFT's category) as a claim of the Vesk's would bind it; paid there by its genesis, or `moved`
  // there from the stranger's own address in a second transaction. Its category.
  std::string strangers_registry(const std::string& soul, bool moved = false, std::size_t badges = 1) {
    const auto stranger = vesk::SecretKey::generate();
    const auto script = testing::p2pkh_script(vesk::identity::hash160(stranger.public_key().compressed()));
    const std::string coin = vesk::hex::encode(
        vesk::crypto::sha256(vesk::as_bytes("a stranger's coin " + std::to_string(++strangers_) + " for " + soul)));
    constexpr std::uint64_t kToken = 800, kMoving = 1'600;
    // Enough for every token and a fee of a sat a byte.
    const std::uint64_t coin_value = std::max<std::uint64_t>(6'000, kToken * (1 + badges) + 110 * (1 + badges));
    node_.pay({coin, 0, coin_value, script, std::nullopt, true});
    vm_.coin(coin, 0, coin_value, script);
    const auto category = *vesk::tx::txid_from_hex(coin);
    const auto badge = vesk::badge::commitment(*world::skill_code("brth"), *world::badge_soul(soul));
    std::vector<vesk::tx::TokenData> tokens = {{category, vesk::tx::NftCapability::Minting, {}}};
    for (std::size_t i = 0; i < badges; ++i) {
      tokens.push_back({category, vesk::tx::NftCapability::None, vesk::Bytes(badge.begin(), badge.end())});
    }
    const auto own = testing::p2pkh_script(key_hash_);
    // Pays `tokens` to `to`, each with `value`, from `spent` (the stranger's outputs).
    const auto paying = [&](const std::vector<std::pair<vesk::tx::Outpoint, vesk::tx::SpentOutput>>& spent,
                            const vesk::Bytes& to, std::uint64_t value) {
      vesk::tx::Transaction t;
      for (const auto& [outpoint, _] : spent) t.inputs.push_back({outpoint, {}, vesk::tx::kDefaultSequence});
      for (const auto& token : tokens) t.outputs.push_back({value, token, to});
      for (std::size_t i = 0; i < spent.size(); ++i) {
        const auto signature = vesk::tx::sign_input(stranger, vesk::tx::sighash(t, i, spent[i].second));
        t.inputs[i].script_sig = vesk::tx::p2pkh_unlock(*signature, stranger.public_key());
      }
      const FinalTransaction made(std::move(t));
      EXPECT_EQ(fakes::run_for(rt_, chain::broadcast(*world_->chain(), made.wire())), made.id().hex());
      return made;
    };
    const auto made = paying({{{category, 0}, {script, coin_value, std::nullopt}}}, moved ? script : own,
                             moved ? kMoving : kToken);
    if (moved) {
      paying({{{made.id(), 0}, {script, kMoving, tokens[0]}}, {{made.id(), 1}, {script, kMoving, tokens[1]}}}, own,
             kToken);
    }
    return coin;
  }
  // Where the minting token of `category` is listed among the outputs at the Vesk's address.
  std::ptrdiff_t listed_at(const std::string& category) {
    const auto listed = node_.outputs_of(testing::p2pkh_script(key_hash_));
    const auto minting = [&](const testing::NodeOutput& o) {
      return o.token && o.token->category.hex() == category && o.token->capability == vesk::tx::NftCapability::Minting;
    };
    return std::find_if(listed.begin(), listed.end(), minting) - listed.begin();
  }
  // The melt, its sweep paid to an owner's address of its own.
  MeltResult melt_home() { return melt_home(vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key())); }
  MeltResult melt_home(const std::string& owner, OnMelted on_melted = {}) {
    return fakes::run_for(rt_, melt_and_sweep(world_, owner, "VESK TOMBSTONE", std::move(on_melted)));
  }
  // Melts the estate home to the test's owner, counting the melts that buried the Vesk.
  MeltResult melt_to_owner() {
    return melt_home(owner_, [this](std::string) -> boost::asio::awaitable<void> {
      ++buried_;
      co_return;
    });
  }
  // A stranger's State NFT naming the Vesk's key at its covenant, minted from a coin of his own.
  std::string strangers_state_nft() {
    const auto stranger = vesk::SecretKey::generate();
    const auto script = testing::p2pkh_script(vesk::identity::hash160(stranger.public_key().compressed()));
    const std::string coin = vesk::hex::encode(vesk::crypto::sha256(vesk::as_bytes("a stranger's State NFT")));
    node_.pay({coin, 0, 10'000, script, std::nullopt, true});
    vm_.coin(coin, 0, 10'000, script);
    vesk::covenant::StateCommitment commitment;
    commitment.key_hash = key_hash_;
    const auto oracle = world_->state().lock()->keys.oracle_key.public_key().compressed();
    const auto built =
        vesk::covenant::build_genesis({*vesk::tx::outpoint_from_hex(coin, 0), 10'000}, stranger, commitment,
                                      world::kGenesisReserveSats, {}, vesk::ByteArray<32>{},
                                      *vesk::covenant::redeem_script(oracle), 600);
    EXPECT_TRUE(built) << built.error();
    EXPECT_EQ(fakes::run_for(rt_, chain::broadcast(*world_->chain(), built->wire())), built->id().hex());
    return coin;
  }
  // Every output at the Vesk's address and at its covenant, by "txid:vout".
  std::map<std::string, std::uint64_t> held() {
    std::map<std::string, std::uint64_t> out;
    for (const auto& script : {testing::p2pkh_script(key_hash_), covenant_script()}) {
      for (const auto& o : node_.outputs_of(script)) out[o.txid + ":" + std::to_string(o.vout)] = o.sats;
    }
    return out;
  }
  std::uint64_t chain_balance() {
    return chain::total_value(fakes::run_for(rt_, chain::list_coins(*world_->chain(), address_)));
  }
  void everything_to_vm() {
    if (on_ == On::Sim) {
      for (const auto& raw : taken_) vm_.seen(raw);
    } else {
      node_transactions_to_vm();
    }
  }

  On on_ = On::Sim;
  std::filesystem::path home_dir_;
  std::filesystem::path before_genesis_;
  std::filesystem::path between_checkpoints_;
  int strangers_ = 0;
  // The Vesk minted by the mint on a machine whose clock runs hours ahead of the network's, its
  // home where the mint puts it, its first backup also taken as an archive.
  bool clock_ahead_ = false;
  std::string before_genesis_archive_;
  // Where the melts of a test send the estate, and how many of them buried the Vesk.
  const std::string owner_ = vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key());
  int buried_ = 0;

 private:
  void open() {
    open_world(data_->path(), home_dir_, oracle_);
    if (on_ == On::Sim) {
      chain::observe_simulated(*world_->chain(),
                               [this](vesk::ByteView raw) { taken_.emplace_back(raw.begin(), raw.end()); });
    }
  }
  void keep(std::filesystem::path& backup) {
    backup = data_->path() / ("backup-" + std::to_string(++backups_));
    std::filesystem::copy(home_dir_, backup, std::filesystem::copy_options::recursive);
  }
  void checkpoint(std::string_view words) {
    append(Kind::Conversation, words);
    const auto anchored = fakes::run_for(rt_, anchor_checkpoint(world_));
    ASSERT_TRUE(anchored) << anchored.error();
    settle();
  }

  const testing::ScopedEnv gate_{kMintGate, "1"};
  std::optional<testing::ScopedEnv> chain_mode_;
  std::optional<testing::ScopedEnv> node_conf_;
  std::optional<testing::TempDir> data_;
  const vesk::SecretKey oracle_ = vesk::SecretKey::generate();
  std::vector<vesk::Bytes> taken_;  // on the simulated chain
  int backups_ = 0;
};

class EachChain : public Restore, public ::testing::WithParamInterface<On> {};

// Restored from before its genesis: at the unlock it finds its identity where its State NFT sits
// now, its badges and its balance, and says so once; the birth watcher then tells no allowance and
// starts no genesis. On a pruned node it finds nothing it can call its own: the genesis then refuses
// to mint beside the State NFT naming it, saying why and what would tell.
TEST_P(EachChain, AVeskRestoredFromBeforeItsGenesisFindsItselfAtTheUnlock) {
  const Life life = live(GetParam());
  restore(before_genesis_);
  ASSERT_FALSE(store::load_state(home_dir_).anchored);
  unlock();
  const auto state = store::load_state(home_dir_);
  if (GetParam() == On::PrunedNode) {
    EXPECT_FALSE(state.anchored);
    // Nothing found to call its own; the birth watcher, its catch-up over, may already have
    // started the genesis that refuses.
    for (const auto& line : own_words()) EXPECT_EQ(line, kPastUnshownLine) << ::testing::PrintToString(said());
    world::start_genesis(world_);
    ASSERT_TRUE(run_until([&] {
      const auto lines = said();
      return std::find(lines.begin(), lines.end(), kPastUnshownLine) != lines.end();
    })) << ::testing::PrintToString(said());
    watch_for(0);
    EXPECT_EQ(sent(), life.sent) << "no second genesis";
    return;
  }
  EXPECT_TRUE(state.anchored);
  EXPECT_EQ(state.mint_txid, life.genesis);
  EXPECT_EQ(state.covenant_txid, life.holder);
  EXPECT_EQ(state.skills_category, life.skills);
  EXPECT_EQ(state.earned_badges, life.badges);
  EXPECT_EQ(world::wallet_view(*world_)->operating_sats, chain_balance());
  const auto badges = world::badges(*world_);
  EXPECT_TRUE(badges.at(0).earned && badges.at(1).earned) << "First Breath and Chronicler shown minted";
  EXPECT_EQ(own_words(),
            std::vector<std::string>{caught_up_line(found_identity_line(life.genesis, life.holder), kBothBadges)});

  watch_for(120);
  EXPECT_EQ(sent(), life.sent) << "nothing minted: " << ::testing::PrintToString(said());
  const auto lines = said();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(world::kFirstAllowanceLine)), 0)
      << "its own balance is no allowance: " << ::testing::PrintToString(lines);
  EXPECT_EQ(store::load_state(home_dir_).covenant_txid, life.holder);
}

// Minted on a machine whose clock ran four hours ahead of the network's block times, so that by
// the clock its past would begin after its genesis: restored from its archive taken before the
// genesis onto a node that never saw it, with the chain grown well past the genesis, it reads its
// past from below the tip its mint saw, finds its identity at the unlock and mints no second one.
TEST_F(Restore, AVeskMintedWithItsClockHoursAheadFindsItsGenesisFromItsArchive) {
  clock_ahead_ = true;
  const Life life = live(On::Node);
  ASSERT_FALSE(before_genesis_archive_.empty());
  for (int i = 0; i < 20; ++i) node_.mine();
  restore_archive(before_genesis_archive_);
  const auto restored = store::load_state(home_dir_);
  ASSERT_FALSE(restored.anchored);
  ASSERT_TRUE(restored.created_height) << "the archive carries the tip the mint saw";
  unlock();
  const auto state = store::load_state(home_dir_);
  EXPECT_TRUE(state.anchored);
  EXPECT_EQ(state.mint_txid, life.genesis);
  EXPECT_EQ(state.covenant_txid, life.holder);
  EXPECT_EQ(state.created_height, restored.created_height);
  EXPECT_EQ(own_words(),
            std::vector<std::string>{caught_up_line(found_identity_line(life.genesis, life.holder), kBothBadges)});
  watch_for(120);
  EXPECT_EQ(sent(), life.sent) << "no second genesis: " << ::testing::PrintToString(said());
}

// Restored from between two checkpoints, before its badge claim: at the unlock its State NFT is
// followed to where the second checkpoint left it, its balance is what the chain holds (less than
// the backup's), and its badges are found and said; on a pruned node the badges stay unclaimed
// rather than be taken from a registry it cannot tell its own.
TEST_P(EachChain, AVeskRestoredFromBetweenCheckpointsCatchesUpItsStateNftBalanceAndBadges) {
  const Life life = live(GetParam());
  restore(between_checkpoints_);
  const std::uint64_t backed_up = world::wallet_view(*world_)->operating_sats;
  unlock();
  const auto state = store::load_state(home_dir_);
  EXPECT_EQ(state.covenant_txid, life.holder);
  EXPECT_EQ(world::wallet_view(*world_)->operating_sats, chain_balance());
  EXPECT_LT(chain_balance(), backed_up) << "the second checkpoint's fee was paid after the backup";
  if (GetParam() == On::PrunedNode) {
    EXPECT_TRUE(state.earned_badges.empty());
    EXPECT_TRUE(own_words().empty()) << ::testing::PrintToString(said());
  } else {
    EXPECT_EQ(state.earned_badges, life.badges);
    EXPECT_EQ(own_words(), std::vector<std::string>{found_badges_line(kBothBadges)});
  }
  watch_for(0);
  EXPECT_EQ(sent(), life.sent) << "nothing minted";
}

// Restored from before its genesis and melted at once, before any catch-up: the melt finds the
// genesis (the Vesk says so, and the burial can name its birth) and leaves nothing of it at the
// covenant, nor its registry and badges at its address. On a pruned node it cannot tell the State
// NFT its own, and melts it all the same, with the registry whose badges carry its soul.
TEST_P(EachChain, AMeltAtOnceAfterARestoreFindsTheGenesisAndLeavesNoBond) {
  const Life life = live(GetParam());
  restore(before_genesis_);
  const auto melted = melt_home();
  ASSERT_TRUE(melted) << melted.error();
  EXPECT_EQ(covenant_left(life.category), 0) << "the bond came home";
  EXPECT_EQ(left_at_address(life.skills), 0) << "the registry and its badges burned, their sats home";
  EXPECT_GE(sent(), life.sent + 2) << "a melt and a sweep";
  if (GetParam() == On::PrunedNode) {
    EXPECT_EQ(world::melt_preflight(*world_).mint_txid, std::nullopt) << "a birth it cannot show is not claimed";
  } else {
    EXPECT_EQ(world::melt_preflight(*world_).mint_txid, life.genesis) << "what the headstone names";
    const auto lines = said();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("I found my identity on the chain"); }),
              1)
        << ::testing::PrintToString(lines);
  }
  everything_to_vm();
  vm_.expect_all_valid();
}

// Restored from between two checkpoints, before the badge claim, with no catch-up: the claim finds
// both badges on the chain, sends nothing and says it found them, never that it minted them. On a
// pruned node it cannot tell the registry its own, and refuses rather than mint a second one.
TEST_P(EachChain, AClaimAfterARestoreFindsTheBadgesAndMintsNothing) {
  const Life life = live(GetParam());
  restore(between_checkpoints_);
  const auto claimed = fakes::run_for(rt_, mint_badges(world_));
  EXPECT_EQ(sent(), life.sent) << "nothing minted";
  if (GetParam() == On::PrunedNode) {
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), kBadgesPastUnshown);
    EXPECT_EQ(store::load_state(home_dir_).skills_category, std::nullopt);
    return;
  }
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(*claimed, found_badges_line(kBothBadges));
  EXPECT_EQ(store::load_state(home_dir_).earned_badges, life.badges);
}

// On a pruned node, restored from before its genesis: the soul its badges carry is public, and
// strangers' registries bearing it were sent to the Vesk's address before the prune (one paid
// there by its genesis, one moved there after it), listed before the Vesk's own; the making of
// none of them can be shown. The melt leaves none of the Vesk's tokens behind for them: the bond
// home, its registry and both badges burned, its coins swept home. A stranger's registry whose
// badges carry no soul of the Vesk's stays where it is.
TEST_F(Restore, OnAPrunedNodeAMeltLeavesNoneOfItsTokensForForgedRegistriesListedFirst) {
  std::vector<std::string> forged;
  std::string soulless;
  const Life life = live(On::PrunedNode, [&](const std::string& soul) {
    forged = {strangers_registry(soul), strangers_registry(soul, true)};
    soulless = strangers_registry(std::string(64, '7'));
  });
  for (const auto& category : forged) ASSERT_LT(listed_at(category), listed_at(life.skills)) << "listed first";
  restore(before_genesis_);
  const auto melted = melt_home();
  ASSERT_TRUE(melted) << melted.error();

  EXPECT_EQ(covenant_left(life.category), 0) << "the bond came home";
  EXPECT_EQ(left_at_address(life.skills), 0) << "its registry and both badges burned, their sats home";
  EXPECT_EQ(left_at_address(soulless), 2) << "the soulless stranger's registry and badge stay";
  for (const auto& left : node_.outputs_of(testing::p2pkh_script(key_hash_))) {
    EXPECT_TRUE(left.token) << "a coin left behind: " << left.txid << ":" << left.vout;
  }
  everything_to_vm();
  vm_.expect_all_valid();
}

// As above, with hundreds of forged badges bearing the soul at the Vesk's address (one stranger's
// transaction of some 74 kB): together with the Vesk's own they are more than one sweep may carry
// under the node's size limit. The melt still leaves none of the Vesk's tokens behind, every
// transaction within the limit.
TEST_F(Restore, OnAPrunedNodeAMeltBurnsHundredsOfForgedBadgesAndAllOfItsOwnInSweepsUnderTheLimit) {
  std::string forged;
  const Life life = live(On::PrunedNode, [&](const std::string& soul) { forged = strangers_registry(soul, false, 700); });
  ASSERT_LT(listed_at(forged), listed_at(life.skills)) << "listed first";
  restore(before_genesis_);
  const std::size_t before = sent();
  const auto melted = melt_home();
  ASSERT_TRUE(melted) << melted.error();
  EXPECT_EQ(melted->note, "");

  EXPECT_EQ(covenant_left(life.category), 0) << "the bond came home";
  EXPECT_EQ(left_at_address(life.skills), 0) << "its registry and both badges burned, their sats home";
  EXPECT_EQ(left_at_address(forged), 0) << "the forged badges burned with them";
  EXPECT_TRUE(node_.outputs_of(testing::p2pkh_script(key_hash_)).empty()) << "nothing left at the address";
  const auto all = node_.sent();
  ASSERT_GE(all.size(), before + 3) << "a melt and more than one sweep";
  for (std::size_t i = before; i < all.size(); ++i) EXPECT_LE(all[i].size(), 100'000u);
  everything_to_vm();
  vm_.expect_all_valid();
}

// Where a melt is cut short, on a pruned node after a restore from before the genesis: from the
// `refused`-th transaction the melt tests on (0: its first covenant melt), the node refuses every
// one, its mempool full.
struct CutShort {
  const char* name;
  std::size_t forged_registries;  // strangers' registries of badges bearing the Vesk's soul, at its address
  std::size_t badges;             // in each
  bool forged_state;              // a stranger's State NFT naming the Vesk, at its covenant
  std::size_t refused;
  std::size_t went;  // the melts and sweeps that go out before
  bool by_sweep;     // the refused one is a sweep, not a covenant melt
};

class CutShortMelt : public Restore, public ::testing::WithParamInterface<CutShort> {};

// "1 coin (900 sats)".
std::string counted(std::size_t n, const std::string& one, std::uint64_t sats) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s") + " (" + std::to_string(sats) + " sats)";
}

// The answer names each melt and sweep that went out and what the chain holds of the Vesk's
// afterwards, never "Nothing sent"; the Vesk is not buried, and the sweeps that went carried its
// own tokens first. What it judged its own is kept, so the next melt, its State NFTs gone, still
// tells every badge of its soul and leaves nothing at its address or its covenant; every sat the
// Vesk held reached the owner or paid a fee, each transaction under the size limit. Only then is
// the Vesk buried.
TEST_P(CutShortMelt, TheAnswerNamesWhatWentAndWhatStaysAndTheNextMeltFinishesIt) {
  const CutShort& c = GetParam();
  std::vector<std::string> forged;
  std::string forged_state;
  const Life life = live(On::PrunedNode, [&](const std::string& soul) {
    for (std::size_t i = 0; i < c.forged_registries; ++i) forged.push_back(strangers_registry(soul, false, c.badges));
    if (c.forged_state) forged_state = strangers_state_nft();
  });
  restore(before_genesis_);
  const auto held_before = held();
  const std::size_t before = sent();
  node_.reject("66: mempool full", node_.tested().size() + c.refused);
  const auto cut = melt_to_owner();
  ASSERT_FALSE(cut);
  EXPECT_EQ(buried_, 0);
  auto all = node_.sent();
  ASSERT_EQ(all.size(), before + c.went) << cut.error();

  // The words, each figure as the chain has it.
  const vesk::Bytes own = testing::p2pkh_script(key_hash_);
  std::string went;
  for (std::size_t i = before; i < all.size(); ++i) {
    const auto tx = *FinalTransaction::from_wire(all[i]);
    if (i > before) went += i + 1 == all.size() ? " and " : ", ";
    went += (tx.outputs.at(0).script_pubkey == own ? "my covenant melt " : "my sweep ") + tx.id().hex();
  }
  std::size_t states = 0, coins = 0, tokens = 0;
  std::uint64_t state_sats = 0, coin_sats = 0, token_sats = 0;
  for (const auto& o : node_.outputs_of(covenant_script())) {
    ++states;
    state_sats += o.sats;
  }
  for (const auto& o : node_.outputs_of(own)) {
    (o.token ? tokens : coins) += 1;
    (o.token ? token_sats : coin_sats) += o.sats;
  }
  std::vector<std::string> at_address;
  if (coins > 0) at_address.push_back(counted(coins, "coin", coin_sats));
  if (tokens > 0) at_address.push_back(counted(tokens, "token", token_sats));
  std::string stays = states > 0 ? counted(states, "State NFT", state_sats) + " at my covenant; " : "";
  stays += at_address.at(0) + (at_address.size() > 1 ? " and " + at_address[1] : "") + " at my address " + address_;
  EXPECT_EQ(cut.error(), std::string(c.by_sweep ? "The node wouldn't accept the sweep" : "The node wouldn't accept my covenant melt") +
                             " — 66: mempool full. What went out: " + went + ". What stays: " + stays +
                             ". Nothing was wiped — ask me to melt again to finish.");
  if (all.size() > before + 1) {
    EXPECT_EQ(left_at_address(life.skills), 0) << "its own tokens rode the first sweep";
  }

  // Kept for the next melt.
  const auto kept = store::load_state(home_dir_);
  const auto has = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  EXPECT_TRUE(has(kept.melt_souls, life.category)) << ::testing::PrintToString(kept.melt_souls);
  if (c.forged_state) {
    EXPECT_TRUE(has(kept.melt_souls, forged_state));
  }
  for (const auto& registry : forged) EXPECT_TRUE(has(kept.melt_registries, registry));
  EXPECT_TRUE(has(kept.melt_registries, life.skills)) << ::testing::PrintToString(kept.melt_registries);

  node_.reject(std::nullopt);
  const auto finished = melt_to_owner();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->note, "");
  EXPECT_EQ(buried_, 1);
  EXPECT_TRUE(node_.outputs_of(own).empty()) << "nothing left at its address";
  EXPECT_TRUE(node_.outputs_of(covenant_script()).empty()) << "no bond left at its covenant";

  // No sat lost: what the Vesk held went to the owner or paid a fee.
  all = node_.sent();
  auto values = held_before;
  const vesk::Bytes to = *vesk::identity::address_to_script(owner_);
  std::uint64_t held_sats = 0, paid = 0, fees = 0;
  for (const auto& [_, sats] : held_before) held_sats += sats;
  for (std::size_t i = before; i < all.size(); ++i) {
    EXPECT_LE(all[i].size(), 100'000u);
    const auto tx = *FinalTransaction::from_wire(all[i]);
    std::uint64_t in = 0, out = 0;
    for (const auto& input : tx.inputs) {
      const auto spent = values.find(input.prevout.txid.hex() + ":" + std::to_string(input.prevout.vout));
      ASSERT_NE(spent, values.end()) << "spends only what the Vesk held";
      in += spent->second;
    }
    for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
      out += tx.outputs[vout].value;
      if (tx.outputs[vout].script_pubkey == to) paid += tx.outputs[vout].value;
      values[tx.id().hex() + ":" + std::to_string(vout)] = tx.outputs[vout].value;
    }
    ASSERT_GE(in, out);
    fees += in - out;
  }
  EXPECT_EQ(paid + fees, held_sats);
  everything_to_vm();
  vm_.expect_all_valid();
}

// On a pruned node after a restore from before the genesis the Vesk is never marked anchored, and a
// melt cut short once its State NFT is melted leaves nothing at its covenant to stop a genesis.
// What the melt kept of its judgement does: the owner's consent, and the birth watcher's start of
// the mint, build and send nothing, and the Vesk says to melt again; the next melt finishes and
// buries it.
TEST_F(Restore, AfterAMeltCutShortNoGenesisIsMadeUntilAMeltEndsIt) {
  const Life life = live(On::PrunedNode);
  restore(before_genesis_);
  ASSERT_FALSE(store::load_state(home_dir_).anchored);
  node_.reject("66: mempool full", node_.tested().size() + 1);
  const auto cut = melt_to_owner();
  ASSERT_FALSE(cut);
  EXPECT_EQ(buried_, 0);
  ASSERT_EQ(covenant_left(life.category), 0) << "its State NFT melted";
  node_.reject(std::nullopt);

  const std::size_t tested = node_.tested().size();
  const std::size_t sent_before = sent();
  // As the birth watcher proposes the mint to a funded Vesk.
  world_->state().lock()->birth.genesis_stage = world::GenesisStage::Proposed;
  world::owner_turn(world_, "yes");
  settle();
  world::start_genesis(world_);
  settle();
  EXPECT_EQ(node_.tested().size(), tested) << "no genesis built";
  EXPECT_EQ(sent(), sent_before) << "none sent";
  const auto lines = said();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("ask me to melt again to finish."); }),
            2)
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(store::load_state(home_dir_).anchored);

  const auto finished = melt_to_owner();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(buried_, 1);
  EXPECT_TRUE(node_.outputs_of(testing::p2pkh_script(key_hash_)).empty()) << "nothing left at its address";
  EXPECT_TRUE(node_.outputs_of(covenant_script()).empty()) << "no bond left at its covenant";
  everything_to_vm();
  vm_.expect_all_valid();
}

// A Vesk melted on a node that refuses the sweeps of its registry's tokens (its minting token and
// both badges, 2,400 sats) as often as the case says, its mempool full: they ride the first sweep
// and, refused, go again by themselves after the rest. The Vesk is buried only once none of them
// stays at its address; while any does, the answer says what stays and the next melt takes it home.
class OwnTokensRefused : public Restore, public ::testing::WithParamInterface<int> {};

TEST_P(OwnTokensRefused, TheVeskIsBuriedOnlyOnceNoneOfItsRegistrysTokensStays) {
  const Life life = live(On::Node);
  reopen();
  const vesk::Bytes own = testing::p2pkh_script(key_hash_);
  std::vector<std::string> registry;
  for (const auto& o : node_.outputs_of(own)) {
    if (o.token && o.token->category.hex() == life.skills) registry.push_back(o.txid + ":" + std::to_string(o.vout));
  }
  ASSERT_EQ(registry.size(), 3u) << "its minting token and both badges";
  const auto refusals = std::make_shared<std::atomic<int>>(GetParam());
  node_.reject_when([registry, refusals](const vesk::Bytes& raw) -> std::optional<std::string> {
    const auto tx = FinalTransaction::from_wire(raw);
    const bool spends = tx && std::any_of(tx->inputs.begin(), tx->inputs.end(), [&](const vesk::tx::TxInput& in) {
                          const std::string spent = in.prevout.txid.hex() + ":" + std::to_string(in.prevout.vout);
                          return std::find(registry.begin(), registry.end(), spent) != registry.end();
                        });
    if (spends && refusals->fetch_sub(1) > 0) return std::string("66: mempool full");
    return std::nullopt;
  });
  const std::size_t before = sent();
  const auto melted = melt_to_owner();
  if (GetParam() == 1) {
    ASSERT_TRUE(melted) << melted.error();
    EXPECT_EQ(melted->note, "");
    EXPECT_EQ(buried_, 1);
    EXPECT_EQ(left_at_address(life.skills), 0) << "taken home by the sweep after the rest";
  } else {
    ASSERT_FALSE(melted);
    EXPECT_EQ(buried_, 0) << "kept while its tokens stay";
    EXPECT_EQ(left_at_address(life.skills), 3);
    const auto all = node_.sent();
    ASSERT_EQ(all.size(), before + 2) << "the melt and the sweep of its coins";
    EXPECT_EQ(melted.error(), "The node wouldn't accept the sweep of my tokens — 66: mempool full. What went out: my "
                              "covenant melt " + FinalTransaction::from_wire(all[before])->id().hex() +
                                  " and my sweep " + FinalTransaction::from_wire(all[before + 1])->id().hex() +
                                  ". What stays: 3 tokens (2400 sats) at my address " + address_ +
                                  ". Nothing was wiped — ask me to melt again to finish.");

    const auto finished = melt_to_owner();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->note, "");
    EXPECT_EQ(buried_, 1);
  }
  EXPECT_TRUE(node_.outputs_of(own).empty()) << "nothing left at its address";
  everything_to_vm();
  vm_.expect_all_valid();
}

INSTANTIATE_TEST_SUITE_P(Refusals, OwnTokensRefused, ::testing::Values(1, 2), [](const auto& info) {
  return std::string(info.param == 1 ? "Once" : "Twice");
});

INSTANTIATE_TEST_SUITE_P(
    WhereTheRefusalLands, CutShortMelt,
    ::testing::Values(
        // ~700 forged badges: the melt, and the first of two sweeps.
        CutShort{"TheLastOfTwoSweepsWithTheTombstone", 1, 700, false, 2, 2, true},
        CutShort{"ACovenantMeltAfterAnEarlierMelt", 0, 0, true, 1, 1, false},
        CutShort{"TheFirstSweep", 0, 0, false, 1, 1, true},
        // Two registries of 500 forged badges: three sweeps, the second refused and all after it.
        CutShort{"ALaterSweep", 2, 500, false, 2, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Restores, EachChain, ::testing::Values(On::Sim, On::Node, On::PrunedNode),
                         [](const auto& info) {
                           switch (info.param) {
                             case On::Sim: return std::string("Sim");
                             case On::Node: return std::string("Node");
                             case On::PrunedNode: return std::string("PrunedNode");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace dozez::acts
