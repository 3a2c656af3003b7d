// Token outputs on a real chain: a Bitcoin Cash Node lists them only when asked, an Electrum
// server only under the token filter it agreed on; the listings that look for tokens ask, the
// listing that picks fee coins leaves them out, and the estate listing sees the mempool. And the
// transactions of a script's past, as each chain lists them.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

#include "chain/backend.hpp"
#include "fakes/fake_node.hpp"
#include "runtime/runtime.hpp"
#include "support/scripted_electrum.hpp"
#include "support/scripted_node.hpp"
#include "support/temp_dir.hpp"

namespace dozez::chain::token_listing_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using vesk::tx::NftCapability;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const vesk::SecretKey kKey = vesk::SecretKey::generate();
const vesk::crypto::Hash160 kKeyHash = vesk::identity::hash160(kKey.public_key().compressed());
const std::string kAddress = vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix, kKeyHash);
const vesk::Bytes kScript = vesk::tx::p2pkh_script(kKeyHash);
const std::string kCategory = std::string(64, 'c');

vesk::tx::TokenData nft(NftCapability capability, vesk::Bytes commitment, const std::string& category = kCategory) {
  return {*vesk::tx::txid_from_hex(category), capability, std::move(commitment)};
}

// What the Vesk's address holds in every case: a coin, the registry's minting token and a badge.
const std::vector<testing::NodeOutput> kHeld = {
    {std::string(64, '1'), 1, 9'000, kScript, std::nullopt, true},
    {std::string(64, '2'), 0, 800, kScript, nft(NftCapability::Minting, {}), true},
    {std::string(64, '3'), 1, 800, kScript, nft(NftCapability::None, {0x62, 0x72, 0x74, 0x68}), true},
};

TokenUtxo token_utxo(const testing::NodeOutput& o) {
  return {o.txid, o.vout, o.sats, o.token->category.hex(), o.token->capability, vesk::hex::encode(o.token->commitment),
          vesk::hex::encode(o.script)};
}

// A transaction spending `coins` (the Vesk's) into `outputs`, signed with a made-up signature:
// the fakes judge inputs, not scripts.
vesk::Bytes spend(const std::vector<vesk::tx::Outpoint>& coins, std::vector<vesk::tx::TxOutput> outputs) {
  vesk::tx::Transaction tx;
  for (const auto& c : coins) tx.inputs.push_back({c, vesk::tx::p2pkh_unlock(vesk::Bytes(65, 1), kKey.public_key())});
  tx.outputs = std::move(outputs);
  return vesk::tx::FinalTransaction(std::move(tx)).wire();
}

class TokenListing : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  runtime::Runtime rt{2};
};

TEST_F(TokenListing, TokenListingsAskForTokensAndTheFeeListingLeavesThemOut) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<ChainBackend>()> backend;
  };
  testing::ScriptedNode node;
  node.keep_ledger();
  testing::ScriptedElectrum electrum_15, electrum_14;
  electrum_14.negotiate("1.4");
  for (const auto& o : kHeld) {
    node.pay(o);
    for (auto* e : {&electrum_15, &electrum_14}) e->pay_output(o.txid, o.vout, {o.sats, o.token, o.script});
  }
  const std::vector<Case> cases = {{"node", [&] { return node.backend(); }},
                                   {"Electrum 1.5", [&] { return electrum_15.backend(); }},
                                   {"Electrum 1.4", [&] { return electrum_14.backend(); }}};
  const std::string script = vesk::hex::encode(kScript);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto backend = c.backend();
    const auto coins = run(list_coins_checked(*backend, kAddress));
    ASSERT_TRUE(coins) << coins.error();
    EXPECT_THAT(*coins, ElementsAre(Utxo{kHeld[0].txid, 1, 9'000}));

    const auto tokens = run(locked_token_outputs(*backend, script, kAddress, {}));
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_THAT(*tokens, UnorderedElementsAre(token_utxo(kHeld[1]), token_utxo(kHeld[2])));
    const auto other = run(locked_token_outputs(*backend, script, kAddress, std::string(64, 'f')));
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->empty());

    const auto held = run(holdings_checked(*backend, kAddress));
    ASSERT_TRUE(held) << held.error();
    EXPECT_THAT(held->coins, ElementsAre(Utxo{kHeld[0].txid, 1, 9'000}));
    EXPECT_THAT(held->tokens, UnorderedElementsAre(token_utxo(kHeld[1]), token_utxo(kHeld[2])));

    const auto minting = run(output_unspent(*backend, kHeld[1].txid, 0, script));
    ASSERT_TRUE(minting) << minting.error();
    EXPECT_TRUE(*minting);
  }

  // The node was asked at the positions its listunspent reads: after the import of an address
  // the wallet did not watch, what it lists of what the scan found, token outputs included; the
  // fee listing without query options; the token listing with tokensOnly after include_unsafe.
  std::vector<Json> listings;
  for (const auto& call : node.node().calls()) {
    if (call.method == "listunspent") listings.push_back(call.params);
  }
  const Json address = Json::array({kAddress});
  EXPECT_EQ(listings.at(0), Json::array({0, 9999999, address, true, {{"includeTokens", true}}}));
  EXPECT_EQ(listings.at(1), Json::array({0, 9999999, address}));
  EXPECT_EQ(listings.at(2), Json::array({0, 9999999, address, true, {{"tokensOnly", true}}}));
}

TEST_F(TokenListing, FungibleTokensAndRowsOfOtherShapesAreNoNfts) {
  testing::ScriptedNode node;
  const auto row = [](const char* txid, Json token) {
    return Json{{"txid", std::string(64, txid[0])}, {"vout", 0}, {"amount", 0.000008},
                {"scriptPubKey", vesk::hex::encode(kScript)}, {"tokenData", std::move(token)}};
  };
  node.token_rows(Json::array({
      row("4", {{"category", kCategory}, {"amount", "5"}}),
      row("5", {{"category", kCategory}, {"amount", "5"}, {"nft", {{"capability", "none"}, {"commitment", ""}}}}),
      row("6", {{"category", kCategory}, {"amount", "0"}, {"nft", {{"capability", "owner"}, {"commitment", ""}}}}),
      row("7", {{"category", kCategory}, {"amount", "0"}, {"nft", {{"capability", "none"}, {"commitment", "ab"}}}}),
  }));
  const auto backend = node.backend();
  const auto tokens = run(locked_token_outputs(*backend, vesk::hex::encode(kScript), kAddress, {}));
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ(tokens->front().txid, std::string(64, '7'));
  EXPECT_EQ(tokens->front().commitment, "ab");
  const auto coins = run(list_coins_checked(*backend, kAddress));
  ASSERT_TRUE(coins) << coins.error();
  EXPECT_TRUE(coins->empty()) << "a token is never a fee coin";
}

TEST_F(TokenListing, TheEstateLeavesOutWhatAnUnconfirmedSpendTook) {
  testing::ScriptedNode node;
  node.keep_ledger();
  for (const auto& o : kHeld) node.pay(o);
  node.pay({std::string(64, '8'), 0, 30'000, kScript, std::nullopt, true});
  const auto backend = node.backend();
  // The Vesk lists its coins before it pays: the node's wallet watches its address from then on.
  ASSERT_TRUE(run(list_coins_checked(*backend, kAddress)));
  // A payment from the 30000 coin, its change back to the Vesk, still in the mempool; and the
  // badge sent away likewise.
  const auto payment = spend({*vesk::tx::outpoint_from_hex(std::string(64, '8'), 0)},
                             {{10'000, std::nullopt, vesk::tx::p2pkh_script(vesk::crypto::Hash160{})},
                              {19'000, std::nullopt, kScript}});
  const auto given = spend({*vesk::tx::outpoint_from_hex(kHeld[2].txid, 1)},
                           {{800, kHeld[2].token, vesk::tx::p2pkh_script(vesk::crypto::Hash160{})}});
  for (const auto& raw : {payment, given}) ASSERT_TRUE(run(broadcast(*backend, raw)));
  const std::string change = vesk::tx::FinalTransaction::from_wire(payment)->id().hex();

  for (const bool mined : {false, true}) {
    SCOPED_TRACE(mined ? "mined" : "in the mempool");
    if (mined) node.mine();
    const auto held = run(holdings_checked(*backend, kAddress));
    ASSERT_TRUE(held) << held.error();
    EXPECT_THAT(held->coins, UnorderedElementsAre(Utxo{kHeld[0].txid, 1, 9'000}, Utxo{change, 1, 19'000}));
    EXPECT_THAT(held->tokens, ElementsAre(token_utxo(kHeld[1])));
  }
}

// The transactions that paid a script, spent or not, as each chain shows them: the node's watch
// wallet lists every one it holds, and one listed only under another address it watches is left
// out; an Electrum server lists the script's history, which also holds what spent from it.
TEST_F(TokenListing, TheTransactionsThatPaidAScriptAreThoseTheChainListsUnderIt) {
  const vesk::Bytes other = vesk::tx::p2pkh_script(vesk::crypto::Hash160{});
  const std::string other_address =
      vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix, vesk::crypto::Hash160{});
  const std::string coin(64, '8');
  // Pays the Vesk and the other address; then the Vesk's output goes to the other address alone.
  const auto paid = spend({*vesk::tx::outpoint_from_hex(coin, 0)},
                          {{8'000, std::nullopt, kScript}, {1'000, std::nullopt, other}});
  const std::string paid_id = vesk::tx::FinalTransaction::from_wire(paid)->id().hex();
  const auto away = spend({*vesk::tx::outpoint_from_hex(paid_id, 0)}, {{7'000, std::nullopt, other}});
  const std::string away_id = vesk::tx::FinalTransaction::from_wire(away)->id().hex();

  testing::ScriptedNode node;
  node.keep_ledger();
  node.pay({coin, 0, 10'000, kScript, std::nullopt, true});
  testing::ScriptedElectrum electrum;
  electrum.pay(kScript, coin, 0, 10'000);
  struct Case {
    const char* name;
    std::shared_ptr<ChainBackend> backend;
    std::vector<std::string> of_the_vesk;
  };
  for (const Case& c :
       {Case{"node", node.backend(), {paid_id}}, Case{"Electrum", electrum.backend(), {paid_id, away_id}}}) {
    SCOPED_TRACE(c.name);
    for (const auto& address : {kAddress, other_address}) {
      ASSERT_EQ(run(setup_watch_wallet_checked(*c.backend, address, "vesk · operating")), std::nullopt);
    }
    for (const auto& raw : {paid, away}) ASSERT_TRUE(run(broadcast(*c.backend, raw)));
    const auto vesk = run(paying_transactions(*c.backend, vesk::hex::encode(kScript)));
    ASSERT_TRUE(vesk) << vesk.error();
    EXPECT_THAT(*vesk, ::testing::UnorderedElementsAreArray(c.of_the_vesk));
    const auto others = run(paying_transactions(*c.backend, vesk::hex::encode(other)));
    ASSERT_TRUE(others) << others.error();
    EXPECT_THAT(*others, UnorderedElementsAre(paid_id, away_id));
  }
}

TEST_F(TokenListing, ScansOfTheUtxoSetOutlastAnOrdinaryCall) {
  // A node whose scans take longer than the client's limit for one call.
  testing::TempDir dir;
  fakes::FakeNode node;
  node.answer_with([](const fakes::NodeCall& call) -> std::optional<fakes::NodeAnswer> {
    if (call.method == "listunspent" || call.method == "getrawmempool") return fakes::NodeAnswer::result(Json::array());
    if (call.method == "scantxoutset") {
      auto answer = fakes::NodeAnswer::result(Json{{"success", true}, {"unspents", Json::array()}});
      answer.delay = 1500ms;
      return answer;
    }
    return fakes::NodeAnswer::result(nullptr);
  });
  testing::write_text(dir / "bitcoin.conf", "rpcport=" + std::to_string(node.port()) + "\nrpcuser=rpcuser\nrpcpassword=rpcpass\n");
  http_client::ClientOptions options = node_client_options();
  options.timeouts.total = 1s;
  auto config = node_config((dir / "bitcoin.conf").string(), options);
  ASSERT_TRUE(config) << config.error();
  const auto backend = make_local_node(std::move(*config));

  const auto catch_up = run(locked_token_outputs(*backend, vesk::hex::encode(kScript), kAddress, kCategory));
  EXPECT_TRUE(catch_up) << catch_up.error();
  const auto estate = run(holdings_checked(*backend, kAddress));
  EXPECT_TRUE(estate) << estate.error();
}

TEST_F(TokenListing, ACheckedWatchImportTellsAFailureFromAnAddressAlreadyWatched) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    std::optional<std::string> told;
  };
  const std::vector<Case> cases = {
      {"taken", std::nullopt, std::nullopt},
      {"already there", "The wallet already contains the private key for this address or script", std::nullopt},
      {"refused", "Wallet is currently rescanning. Abort existing rescan or wait.",
       R"(importaddress: {"code":-4,"message":"Wallet is currently rescanning. Abort existing rescan or wait."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedNode node;
    node.import_fails(c.error);
    const auto backend = node.backend();
    EXPECT_EQ(run(setup_watch_wallet_checked(*backend, kAddress, "vesk · covenant")), c.told);
  }
  testing::ScriptedElectrum electrum;
  EXPECT_EQ(run(setup_watch_wallet_checked(*electrum.backend(), kAddress, "vesk · covenant")), std::nullopt);
}

}  // namespace
}  // namespace dozez::chain::token_listing_test
