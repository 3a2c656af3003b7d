// Coins that were on chain before the node's watch wallet watched their address: the wallet
// imports without a rescan and shows nothing older, so an address it did not watch yet is looked
// up in the UTXO set; what the wallet does not list is listed from the scan, and the wallet is
// shown the address's past from the Vesk's creation on. An address the wallet watches already
// costs no scan. What is owed (an address imported and not yet scanned or shown its past, or what
// a scan found that the wallet does not list yet) is written down before the import and kept
// across starts until done: a failed or interrupted scan, or a rescan a pruned node refuses,
// loses no coin.
#include <algorithm>
#include <chrono>
#include <filesystem>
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
#include "chain/backend_forms.hpp"
#include "fakes/instant_clock.hpp"
#include "runtime/runtime.hpp"
#include "store/files.hpp"
#include "store/owed_scans.hpp"
#include "support/eventually.hpp"
#include "support/scripted_node.hpp"
#include "support/temp_dir.hpp"

namespace dozez::chain::watch_lookup_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const vesk::SecretKey kKey = vesk::SecretKey::generate();
const vesk::crypto::Hash160 kKeyHash = vesk::identity::hash160(kKey.public_key().compressed());
const std::string kAddress = vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix, kKeyHash);
const vesk::Bytes kScript = vesk::tx::p2pkh_script(kKeyHash);
const std::string kCoin = std::string(64, '1');
const std::string kLater = std::string(64, '2');
const std::string kBadge = std::string(64, '3');

class WatchLookUp : public ::testing::Test {
 protected:
  WatchLookUp() {
    node.keep_ledger();
    // Mined at blocks 101 and 103: before any start of the daemon.
    node.mine();
    node.pay({kCoin, 0, 9'000, kScript, std::nullopt, true});
    node.mine();
    node.mine();
    node.pay({kLater, 1, 4'000, kScript, std::nullopt, true});
    const vesk::tx::TokenData badge{*vesk::tx::txid_from_hex(std::string(64, 'c')), vesk::tx::NftCapability::None,
                                    {0x62}};
    node.pay({kBadge, 0, 800, kScript, badge, true});
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  // A start of the daemon: a back end of its own, whose pauses pass at once, keeping what is owed
  // in the Vesk's folder.
  std::shared_ptr<ChainBackend> start(std::int64_t created = 0) {
    auto backend = node.backend();
    std::get<LocalNode>(backend->form()).config.watch->clock = clock;
    keep_owed_scans(*backend, owed_file, created);
    return backend;
  }
  // When the Vesk was made: before the blocks the fixture mines.
  static constexpr std::int64_t kCreated = 1'700'000'000;
  // Until the showing of the past that a start began in the background has ended.
  static void settled(ChainBackend& backend) {
    const auto& watch = std::get<LocalNode>(backend.form()).config.watch;
    EXPECT_TRUE(testing::eventually([&] { return !watch->history_running.load(); }));
  }
  // The daemon stops: its watch ends, as at its exit, and whatever it still did in the background
  // ends with it.
  void stop(ChainBackend& backend) {
    rt.block_on(end_watch(backend));
    settled(backend);
  }
  // What the owed file holds.
  store::OwedScans owed() {
    auto held = store::load_owed_scans(owed_file);
    EXPECT_TRUE(held);
    return held ? *held : store::OwedScans{};
  }
  // The outpoints of the found outputs owed to kAddress.
  std::vector<std::string> owed_outpoints() {
    std::vector<std::string> out;
    for (const auto& o : owed()) {
      for (const auto& row : o.found) out.push_back(row.at("txid").get<std::string>() + ":" + row.at("vout").dump());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Utxo> coins(ChainBackend& backend) {
    const auto listed = run(list_coins_checked(backend, kAddress));
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<Utxo>{};
  }
  std::vector<Json> params_of(const std::string& method) {
    std::vector<Json> out;
    for (const auto& call : node.node().calls()) {
      if (call.method == method) out.push_back(call.params);
    }
    return out;
  }
  std::vector<std::string> methods_until_first(const std::string& last) {
    std::vector<std::string> out;
    for (const auto& m : node.node().methods()) {
      out.push_back(m);
      if (m == last) break;
    }
    return out;
  }

  testing::TempDir folder;
  const std::filesystem::path owed_file = folder.path() / store::kOwedScansFile;
  testing::ScriptedNode node;
  std::shared_ptr<fakes::InstantClock> clock = std::make_shared<fakes::InstantClock>();
  runtime::Runtime rt{2};
};

TEST_F(WatchLookUp, WhatWasOnChainBeforeTheImportIsListedAndTheWalletIsShownThePastFromTheVesksCreation) {
  const auto backend = start(kCreated);
  EXPECT_THAT(coins(*backend), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  const auto tokens = run(locked_token_outputs(*backend, vesk::hex::encode(kScript), kAddress, {}));
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ(tokens->front().txid, kBadge);

  // Asked before the import, which itself stays without a rescan: one scan by address (and the
  // token listing's own by script, while the wallet may not have been shown the past yet).
  EXPECT_THAT(methods_until_first("scantxoutset"),
              ElementsAre("createwallet", "loadwallet", "getaddressinfo", "importaddress", "scantxoutset"));
  EXPECT_EQ(params_of("importaddress").front(), Json::array({kAddress, "vesk \u00b7 operating", false}));
  EXPECT_EQ(params_of("scantxoutset").front(), Json::array({"start", Json::array({"addr(" + kAddress + ")"})}));
  // The wallet is shown the past from the Vesk's creation (before every block here) to the tip,
  // range after range, each growing while the node answers at once; then it lists it itself.
  settled(*backend);
  EXPECT_THAT(params_of("importmulti"), IsEmpty());
  EXPECT_THAT(params_of("rescanblockchain"),
              ElementsAre(Json::array({0, 15}), Json::array({16, 79}), Json::array({80, node.tip()})));
  EXPECT_TRUE(testing::eventually([&] { return node.wallet_lists(kCoin, 0) && node.wallet_lists(kBadge, 0); }));
  EXPECT_THAT(coins(*backend), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  const auto scans = node.calls_of("scantxoutset");
  const auto listed = run(locked_token_outputs(*backend, vesk::hex::encode(kScript), kAddress, {}));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().txid, kBadge);
  EXPECT_EQ(node.calls_of("scantxoutset"), scans) << "a wallet shown the whole past lists it all: no scan";
  EXPECT_THAT(owed(), IsEmpty()) << "the wallet lists all the scan found: nothing is owed";
}

TEST_F(WatchLookUp, AnAddressTheWalletWatchesCostsNoScanAndAWalletMadeAfreshIsLookedUpAgain) {
  {
    const auto first = start();
    coins(*first);
    coins(*first);
    EXPECT_EQ(node.calls_of("scantxoutset"), 1u);
    EXPECT_EQ(node.calls_of("getaddressinfo"), 1u) << "asked once while the wallet stays loaded";
    settled(*first);
  }
  ASSERT_TRUE(testing::eventually([&] { return node.wallet_lists(kCoin, 0); }));

  // The next start finds the address watched: no scan, no rescan, and the wallet lists everything.
  const std::size_t asks = node.asks();
  const auto second = start();
  EXPECT_THAT(coins(*second), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  EXPECT_EQ(node.calls_of("scantxoutset"), 1u);
  EXPECT_EQ(node.asks(), asks);

  // A fresh node's wallet watches nothing: looked up again at the next start.
  node.forget_wallet();
  const auto third = start();
  EXPECT_THAT(coins(*third), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  EXPECT_EQ(node.calls_of("scantxoutset"), 2u);
}

// A node that restarted has unloaded the watch wallet: the next listing loads it again and
// answers, with nothing said of a failure.
TEST_F(WatchLookUp, AListingAfterTheNodeRestartedLoadsTheWalletAgain) {
  const auto backend = start(kCreated);
  EXPECT_THAT(coins(*backend), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  settled(*backend);
  node.restart();
  ::testing::internal::CaptureStderr();
  const auto listed = run(list_coins_checked(*backend, kAddress));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(*listed, UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  EXPECT_EQ(err, "");
  EXPECT_EQ(node.calls_of("scantxoutset"), 1u) << "the wallet loaded again still watches the address";
}

TEST_F(WatchLookUp, UntilTheWalletHasRescannedTheScanFindingsAreListedWhileUnspent) {
  node.rescan_fails("Rescan failed. Potentially corrupted data files.");
  const auto backend = start();
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(coins(*backend), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  // Asked again after a pause, then left for some minutes: the node cannot read those blocks.
  EXPECT_TRUE(testing::eventually([&] { return node.asks() == 2; }));
  EXPECT_FALSE(node.wallet_lists(kCoin, 0));

  // The 9000 coin spent, its change back to the Vesk, not yet in a block: the coin is no longer
  // listed, the change is (the wallet watches the address now).
  vesk::tx::Transaction payment;
  payment.inputs.push_back(
      {*vesk::tx::outpoint_from_hex(kCoin, 0), vesk::tx::p2pkh_unlock(vesk::Bytes(65, 1), kKey.public_key())});
  payment.outputs = {{3'000, std::nullopt, vesk::tx::p2pkh_script(vesk::crypto::Hash160{})},
                     {5'500, std::nullopt, kScript}};
  const vesk::tx::FinalTransaction paid(payment);
  ASSERT_TRUE(run(broadcast(*backend, paid.wire())));
  EXPECT_THAT(coins(*backend), UnorderedElementsAre(Utxo{kLater, 1, 4'000}, Utxo{paid.id().hex(), 1, 5'500}));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("dozez: showing the node's watch wallet the past of " + kAddress +
                        " failed: rescanblockchain: {\"code\":-1,\"message\":\"Rescan failed. Potentially "
                        "corrupted data files.\"} — my node cannot read blocks 0 to 15 (damaged block files: "
                        "-reindex rebuilds them) — tried again in a few minutes"));
}

TEST_F(WatchLookUp, ABusyNodeIsAskedAgainAndAFailedLookUpIsTriedAgainLater) {
  // Another scan runs on the node: asked again after a pause, twice.
  node.scan_busy(2);
  const auto busy = start();
  EXPECT_THAT(coins(*busy), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  EXPECT_EQ(node.calls_of("scantxoutset"), 3u);
  EXPECT_THAT(clock->sleeps(), ElementsAre(5s, 5s));
  settled(*busy);

  // A scan that fails: the listing goes on with what the wallet has, the failure is told, and
  // the next listings do not scan again until some minutes have passed.
  node.forget_wallet();
  node.scan_fails("out of memory");
  node.rescan_fails("Rescan failed. Potentially corrupted data files.");
  std::filesystem::remove(owed_file);  // nothing owed from the start before
  const auto failing = start();
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(coins(*failing), IsEmpty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("dozez: looking for coins mined before the node watched " + kAddress +
                        " failed: scantxoutset: "));
  EXPECT_THAT(coins(*failing), IsEmpty());
  EXPECT_EQ(node.calls_of("scantxoutset"), 4u);
  node.scan_fails(std::nullopt);
  node.rescan_fails(std::nullopt);
  run(clock->sleep_until(clock->now() + 11min));
  EXPECT_THAT(coins(*failing), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  EXPECT_EQ(node.calls_of("scantxoutset"), 5u);
}

TEST_F(WatchLookUp, AFailedFirstScanIsMadeAtTheNextStartWhateverTheWalletSaysItWatches) {
  node.scan_fails("Scan failed: out of memory");
  node.rescan_fails("Rescan failed. Potentially corrupted data files.");
  {
    const auto first = start();
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(coins(*first), IsEmpty());
    settled(*first);
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_THAT(owed(), ElementsAre(store::OwedScan{kAddress, false, Json::array(), true, std::nullopt}));

  // The wallet watches the address now; what was on chain before is still looked up.
  node.scan_fails(std::nullopt);
  node.rescan_fails(std::nullopt);
  const auto second = start();
  EXPECT_THAT(coins(*second), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  EXPECT_EQ(node.calls_of("scantxoutset"), 2u);
  ASSERT_TRUE(testing::eventually([&] { return node.wallet_lists(kCoin, 0); }));
}

TEST_F(WatchLookUp, AStopDuringTheFirstScanLeavesItOwed) {
  // The folder as the stop left it: the look-up was written down before the import.
  std::optional<std::string> on_disk;
  node.stop_during_scan([&] {
    EXPECT_EQ(node.calls_of("importaddress"), 1u);
    auto text = store::read_file(owed_file, store::kRecordLimit);
    if (text) on_disk = *text;
  });
  {
    const auto first = start();
    EXPECT_FALSE(run(list_coins_checked(*first, kAddress)));
    stop(*first);
  }
  ASSERT_TRUE(on_disk) << "nothing written before the import";
  node.revive();
  ASSERT_TRUE(store::write_atomic(owed_file, *on_disk));
  EXPECT_THAT(owed(), ElementsAre(store::OwedScan{kAddress, false, Json::array(), true, std::nullopt}));

  const auto second = start();
  EXPECT_THAT(coins(*second), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  ASSERT_TRUE(testing::eventually([&] { return node.wallet_lists(kCoin, 0); }));
}

TEST_F(WatchLookUp, ANoteThatCannotBeWrittenStopsTheImport) {
  const auto backend = node.backend();
  keep_owed_scans(*backend, folder.path() / "gone" / store::kOwedScansFile, 0);
  const auto listed = run(list_coins_checked(*backend, kAddress));
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error(), HasSubstr("cannot note the look-up owed to " + kAddress));
  EXPECT_EQ(node.calls_of("importaddress"), 0u);
}

TEST_F(WatchLookUp, AnOwedFileThatDoesNotReadHasEveryAddressLookedUpOnce) {
  // Imported by a run whose note of it was lost to a damaged file.
  node.stop_during_scan([] {});
  {
    const auto first = start();
    EXPECT_FALSE(run(list_coins_checked(*first, kAddress)));
    stop(*first);
  }
  node.revive();
  ASSERT_TRUE(store::write_atomic(owed_file, "{\"owed\": [{\"address\": 7}]}"));
  ::testing::internal::CaptureStderr();
  const auto second = start();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("owed-scans.json does not read"));
  EXPECT_THAT(coins(*second), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  coins(*second);
  EXPECT_EQ(node.calls_of("scantxoutset"), 2u) << "once";
}

TEST_F(WatchLookUp, WhatAPrunedNodeCannotRescanStaysListedAndSpendableAcrossStarts) {
  node.rescan_fails("Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.");
  ::testing::internal::CaptureStderr();
  {
    const auto first = start();
    EXPECT_THAT(coins(*first), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
    ASSERT_TRUE(testing::eventually([&] { return node.asks() == 1; }));
    coins(*first);
    settled(*first);
  }
  EXPECT_THAT(owed_outpoints(), ElementsAre(kCoin + ":0", kLater + ":1", kBadge + ":0")) << "owed until listed";
  // The next start lists them from the file, each checked unspent with the node; the wallet is
  // asked to rescan again, and the UTXO set is not scanned again.
  const auto second = start();
  EXPECT_THAT(coins(*second), UnorderedElementsAre(Utxo{kCoin, 0, 9'000}, Utxo{kLater, 1, 4'000}));
  ASSERT_TRUE(testing::eventually([&] { return node.asks() == 2; }));
  EXPECT_EQ(node.calls_of("scantxoutset"), 1u);
  EXPECT_FALSE(node.wallet_lists(kCoin, 0));
  const auto tokens = run(locked_token_outputs(*second, vesk::hex::encode(kScript), kAddress, {}));
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ(tokens->front().txid, kBadge);

  // Spendable: a payment from the 9000 coin is taken, and the coin is owed no more.
  vesk::tx::Transaction payment;
  payment.inputs.push_back(
      {*vesk::tx::outpoint_from_hex(kCoin, 0), vesk::tx::p2pkh_unlock(vesk::Bytes(65, 1), kKey.public_key())});
  payment.outputs = {{3'000, std::nullopt, vesk::tx::p2pkh_script(vesk::crypto::Hash160{})},
                     {5'500, std::nullopt, kScript}};
  const vesk::tx::FinalTransaction paid(payment);
  ASSERT_TRUE(run(broadcast(*second, paid.wire())));
  EXPECT_THAT(coins(*second), UnorderedElementsAre(Utxo{kLater, 1, 4'000}, Utxo{paid.id().hex(), 1, 5'500}));
  EXPECT_THAT(owed_outpoints(), ElementsAre(kLater + ":1", kBadge + ":0"));

  // Why, said once per start, not at every listing.
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string why = "the node has pruned those blocks";
  std::size_t times = 0;
  for (auto at = said.find(why); at != std::string::npos; at = said.find(why, at + 1)) ++times;
  EXPECT_EQ(times, 2u) << said;
}

}  // namespace
}  // namespace dozez::chain::watch_lookup_test
