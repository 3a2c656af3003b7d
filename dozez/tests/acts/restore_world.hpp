#pragma once
// The Vesk the restore tests bring back: born on chain after its first backup, its State NFT moved
// on by checkpoints, its badges minted, its folder kept at moments of its life; on the simulated
// chain, on a node that lost its wallets (a new machine), and on such a node that has pruned the
// blocks of the Vesk's past, where the making of its tokens can never be shown.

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

namespace dozez::acts::restoring {

using vesk::tx::FinalTransaction;

enum class On { Sim, Node, PrunedNode };

inline const std::vector<std::string> kBothBadges = {"🌱 First Breath", "📜 Chronicler"};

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
      // ahead of the network's block times, and the tip its node showed (none, as by a release
      // that kept none, unless tip_kept_).
      node_.blocks_behind(*clock_ahead_);
      const std::string id = *vault::vesk_id_at(*vesk::seed::parse_phrase(testing::kTestPhrase), 0);
      home_dir_ = data_->path() / "vesks" / id;
      const auto tip = fakes::run_for(rt_, chain::node_tip(data_->path()));
      EXPECT_EQ(tip, (chain::ChainTip{node_.tip(), node_.hash_at(node_.tip())}));
      EXPECT_TRUE(vault::write_newborn_home(data_->path(), *vesk::seed::parse_phrase(testing::kTestPhrase), id,
                                            "Ada", {}, tip_kept_ ? std::optional(tip) : std::nullopt));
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
  std::optional<std::chrono::hours> clock_ahead_;
  bool tip_kept_ = true;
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

// The name of a case of `On`, for a test's instantiation.
inline std::string chain_name(const ::testing::TestParamInfo<On>& info) {
  switch (info.param) {
    case On::Sim: return "Sim";
    case On::Node: return "Node";
    case On::PrunedNode: return "PrunedNode";
  }
  return {};
}

}  // namespace dozez::acts::restoring
