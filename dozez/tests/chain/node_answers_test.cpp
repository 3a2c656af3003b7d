// The fake node the chain tests run on answers as Bitcoin Cash Node v28.0.1 answers the calls the
// daemon makes: the same keys or fewer, the node's error codes and words, and nothing the node
// would refuse taken. A fake kinder than the node hides what the daemon does with the node's
// real answers.
#include <future>
#include <set>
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
#include "chain/rpc.hpp"
#include "chain/rpc_async.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/scripted_node.hpp"

namespace dozez::chain::node_answers_test {
namespace {

using Json = nlohmann::json;
using ::testing::IsSubsetOf;

// The expected messages below spell this name out, so a change here has to be made there too.
constexpr const char* kWallet = "vesks-watch";

vesk::crypto::Hash160 key_hash(std::uint8_t fill) {
  vesk::crypto::Hash160 hash;
  hash.fill(fill);
  return hash;
}

// The address of key 7, which the fixture's coin pays. The tests import it, list it and scan for
// it.
const std::string kWatched = vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix, key_hash(7));
// The parentheses matter: with braces this would be a list of two characters, '@' (64) and 'd',
// instead of 64 times 'd'.
const std::string kCoin(64, 'd');

// One input and one output to key 9. What the output leaves of the coin is the fee, so two calls
// with the same coin and different sats give two conflicting transactions.
vesk::Bytes spending(const std::string& txid, std::uint32_t vout, std::uint64_t sats) {
  vesk::tx::Transaction tx;
  tx.inputs.push_back({*vesk::tx::outpoint_from_hex(txid, vout), {0x51}, vesk::tx::kDefaultSequence});
  tx.outputs.push_back({sats, std::nullopt, vesk::tx::p2pkh_script(key_hash(9))});
  return vesk::tx::serialize(tx);
}

// Dereferences the parse result unchecked, so it must only be given bytes that are a whole
// transaction.
std::string txid_of(const vesk::Bytes& raw) { return vesk::tx::FinalTransaction::from_wire(raw)->id().hex(); }

// A set, so the order of the keys does not matter. If the call failed, the only key is "error",
// which none of the expected sets contains, so the comparison fails visibly.
std::set<std::string> keys(const Json& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}

// Each test gets a fresh fake node that keeps a ledger with one coin in it, and talks to it over
// the daemon's own RPC client. Answers and errors both come back as JSON, so a test can compare
// either with a single EXPECT_EQ.
class NodeAnswers : public ::testing::Test {
 protected:
  NodeAnswers() {
    node.keep_ledger();
    // 10'000 sats at output 1 of kCoin, paid to the watched key. The fees and amounts expected in
    // the tests are worked out from this number.
    node.pay({kCoin, 1, 10'000, vesk::tx::p2pkh_script(key_hash(7)), std::nullopt, true});
  }

  // The call's result, or the node's error value ({"code", "message"}) as {"error": …}.
  Json call(std::string method, Json params, std::optional<std::string> wallet = std::nullopt) {
    // Throws if the backend is not a local node, which would fail the test at once.
    const auto& config = std::get<LocalNode>(backend->form()).config;
    // Without a wallet the call goes to the node's own path, with one to that wallet's path. The
    // method is not moved, as it is needed again below.
    const auto answer = rt.block_on(rpc_call_async(config, std::move(wallet), method, std::move(params)));
    if (answer) return *answer;
    const auto error = node_error(answer.error(), method);
    // node_error yields nothing when the failure did not come from the node itself, such as a
    // broken connection. That must not pass for a node's answer. ADD_FAILURE records it and
    // carries on, since a fatal assertion cannot be used in a function that returns a value.
    if (!error) ADD_FAILURE() << method << ": no answer of the node's: " << answer.error();
    return Json{{"error", error.value_or(Json())}};
  }
  // Builds the shape call() gives a node's error, so code and message are compared together.
  static Json error(int code, std::string message) {
    return Json{{"error", {{"code", code}, {"message", std::move(message)}}}};
  }

  runtime::Runtime rt{2};
  testing::ScriptedNode node;
  // Made from the node, which therefore has to be declared above it.
  std::shared_ptr<ChainBackend> backend = node.backend();
};

// The watch wallet is made once, loaded once, unloaded by a restart and gone from a fresh node;
// a wallet call reaches it only while it is loaded.
TEST_F(NodeAnswers, TheWatchWalletIsMadeAndLoadedAsTheNodeDoes) {
  const Json name = Json::array({kWallet});
  const Json create = Json::array({kWallet, true});
  const Json exists = error(-4, "Wallet vesks-watch already exists.");
  const Json duplicate = error(
      -4, "Wallet file verification failed: Error loading wallet vesks-watch. Duplicate -wallet filename specified.");
  const Json not_loaded = error(-18, "Requested wallet does not exist or is not loaded");
  const Json listing = Json::array({0, 9999999, Json::array({kWatched})});

  // The fake starts with the wallet already made and loaded, so making it again is refused.
  EXPECT_EQ(call("createwallet", create), exists) << "on disk and loaded already";
  EXPECT_EQ(call("loadwallet", name), duplicate);
  EXPECT_EQ(call("getwalletinfo", Json::array()),
            error(-19, "Wallet file not specified (must request wallet RPC through /wallet/<filename> uri-path)."));
  EXPECT_EQ(call("getwalletinfo", Json::array(), "no-such-wallet"), not_loaded);

  // A restart unloads the wallet but leaves its file, which is why createwallet still says it
  // exists while loadwallet now succeeds.
  node.restart();
  // Most of these calls need parameters and get none. The answer is about the wallet all the same,
  // so the wallet is looked up before the parameters are read.
  for (const char* method : {"getwalletinfo", "gettransaction", "importmulti", "importaddress", "getaddressinfo"}) {
    EXPECT_EQ(call(method, Json::array(), kWallet), not_loaded) << method;
  }
  EXPECT_EQ(call("listunspent", listing, kWallet), not_loaded);
  EXPECT_EQ(call("getblockhash", Json::array({1}), kWallet).type(), Json::value_t::string) << "a node call on any path";
  EXPECT_EQ(call("createwallet", create), exists) << "on disk, not loaded";
  EXPECT_EQ(call("loadwallet", name), (Json{{"name", kWallet}, {"warning", ""}}));
  EXPECT_TRUE(call("listunspent", listing, kWallet).is_array());

  // Now the file is gone too: loading reports it as not found, and creating succeeds and leaves
  // the wallet loaded, as the refused load after it shows.
  node.forget_wallet();
  EXPECT_EQ(call("loadwallet", name), error(-18, "Wallet vesks-watch not found."));
  EXPECT_EQ(call("listunspent", listing, kWallet), not_loaded);
  EXPECT_EQ(call("createwallet", create), (Json{{"name", kWallet}, {"warning", ""}}));
  EXPECT_EQ(call("loadwallet", name), duplicate);
  // The ledger still holds a coin for this address, but the new wallet has not imported it. The
  // daemon has to import its addresses again after such a loss.
  EXPECT_EQ(call("listunspent", listing, kWallet), Json::array()) << "a wallet made afresh watches nothing";
}

// A transaction tested, sent, sent again, conflicted with and mined, each answer in the node's
// words.
TEST_F(NodeAnswers, TransactionsAreJudgedInTheNodesWords) {
  // Both spend the same coin, with fees of 1'000 and 2'000 sats, so once one is in the mempool the
  // other conflicts with it.
  const vesk::Bytes a = spending(kCoin, 1, 9'000);
  const vesk::Bytes b = spending(kCoin, 1, 8'000);
  const std::string hex_a = vesk::hex::encode(a), hex_b = vesk::hex::encode(b);
  const auto tested = [&](const std::string& hex) {
    return call("testmempoolaccept", Json::array({Json::array({hex})}));
  };
  const auto sent = [&](const std::string& hex) { return call("sendrawtransaction", Json::array({hex})); };
  // testmempoolaccept reports a refusal inside a normal result, not as an RPC error, so its
  // callers have to read "allowed".
  const auto refused = [](const vesk::Bytes& raw, const char* reason) {
    return Json::array({{{"txid", txid_of(raw)}, {"allowed", false}, {"reject-reason", reason}}});
  };

  EXPECT_EQ(tested(hex_a), Json::array({{{"txid", txid_of(a)}, {"allowed", true}}}));
  EXPECT_EQ(tested("00"), error(-22, "TX decode failed"));
  EXPECT_EQ(sent(hex_a), txid_of(a));
  // Sending again is harmless while the transaction waits: the txid comes back as it did the first
  // time.
  EXPECT_EQ(sent(hex_a), txid_of(a)) << "the same again while in the mempool";
  // The same verdicts are worded differently by the two calls: testing puts "18: " in front,
  // sending adds "(code 18)" behind. Code that matches on the text has to allow for both.
  EXPECT_EQ(tested(hex_a), refused(a, "18: txn-already-in-mempool"));
  EXPECT_EQ(tested(hex_b), refused(b, "18: txn-mempool-conflict"));
  EXPECT_EQ(sent(hex_b), error(-26, "txn-mempool-conflict (code 18)"));
  EXPECT_EQ(sent("00"), error(-22, "TX decode failed"));

  const Json entry = call("getmempoolentry", Json::array({txid_of(a)}));
  EXPECT_EQ(keys(entry), (std::set<std::string>{"fees", "size", "time", "depends", "spentby"}));
  // 10'000 - 9'000 = 1'000 sats, or 0.00001 BCH. With a null default a missing key fails the
  // comparison instead of throwing.
  EXPECT_EQ(entry.value("fees", Json()), (Json{{"base", 0.00001}, {"modified", 0.00001}}));
  EXPECT_EQ(entry.value("size", Json()), a.size());
  EXPECT_EQ(call("getrawmempool", Json::array()), Json::array({txid_of(a)}));

  // Empties the mempool into a block, which changes the verdicts: the sent transaction is no
  // longer a mempool entry, and its rival now lacks its input instead of conflicting.
  node.mine();
  EXPECT_EQ(call("getmempoolentry", Json::array({txid_of(a)})), error(-5, "Transaction not in mempool"));
  EXPECT_EQ(call("getrawmempool", Json::array()), Json::array());
  // Error -27 means the transaction is already mined. A caller that sends again after losing the
  // answer should read it as success, unlike the -25 and -26 of its rival.
  EXPECT_EQ(sent(hex_a), error(-27, "transaction already in block chain"));
  EXPECT_EQ(tested(hex_b), refused(b, "missing-inputs"));
  EXPECT_EQ(sent(hex_b), error(-25, "Missing inputs"));
  EXPECT_EQ(call("getrawtransaction", Json::array({std::string(64, '0'), true})),
            error(-5, "No such mempool transaction. Use -txindex to enable blockchain transaction queries. Use "
                      "gettransaction for wallet transactions."));
  EXPECT_EQ(call("getblockhash", Json::array({"one"})), error(-1, "JSON value is not an integer as expected"));
}

// Imports refused per request or whole as the node refuses them, and what the node tells of
// outputs and of itself in its keys and no others.
TEST_F(NodeAnswers, ImportsAndLookUpsAnswerWithTheNodesKeys) {
  // importaddress takes a single address, so a bad one fails the whole call, unlike importmulti
  // below, where each request has a result of its own.
  EXPECT_EQ(call("importaddress", Json::array({"bitcoincash:qqqqnotanaddress", "x", false}), kWallet),
            error(-5, "Invalid Bitcoin Cash address or script"));
  const auto request = [](const std::string& address) {
    return Json{{"scriptPubKey", {{"address", address}}}, {"timestamp", 0}, {"watchonly", true}, {"label", "vesks-op"}};
  };
  // Results stand in the order of the requests, so a caller finds the failed address by its
  // position.
  EXPECT_EQ(call("importmulti",
                 Json::array({Json::array({request(kWatched), request("bitcoincash:qqqqnotanaddress")}),
                              {{"rescan", false}}}),
                 kWallet),
            Json::array({{{"success", true}},
                         {{"success", false}, {"error", {{"code", -5}, {"message", "Invalid address"}}}}}))
      << "an invalid address fails its own request only";

  const Json info = call("getaddressinfo", Json::array({kWatched}), kWallet);
  // A subset check lets the fake leave keys out, but fails if it invents one the daemon could come
  // to rely on.
  EXPECT_THAT(keys(info), IsSubsetOf({"address", "scriptPubKey", "ismine", "iswatchonly", "isscript", "label",
                                      "ischange", "timestamp", "labels"}));
  EXPECT_EQ(info.value("iswatchonly", Json()), true);
  // Each label is an object with a name and a purpose, not a plain string.
  EXPECT_EQ(info.value("labels", Json()), Json::array({{{"name", "vesks-op"}, {"purpose", "receive"}}}));
  const Json other = call("getaddressinfo",
                          Json::array({vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix,
                                                                                 key_hash(3))}),
                          kWallet);
  // For an address that was never imported "label" and "timestamp" are missing altogether, so the
  // exact set is compared here.
  EXPECT_EQ(keys(other), (std::set<std::string>{"address", "scriptPubKey", "ismine", "iswatchonly", "isscript",
                                                 "ischange", "labels"}));

  const Json scan = call("scantxoutset", Json::array({"start", Json::array({"addr(" + kWatched + ")"})}));
  EXPECT_THAT(keys(scan), IsSubsetOf({"success", "searched_items", "unspents", "total_amount", "token_total_amounts"}));
  const Json rows = scan.value("unspents", Json::array());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(keys(rows[0]), IsSubsetOf({"txid", "vout", "scriptPubKey", "amount", "height", "tokenData"}));

  const Json out = call("gettxout", Json::array({kCoin, 1, true}));
  EXPECT_THAT(keys(out), IsSubsetOf({"bestblock", "confirmations", "value", "scriptPubKey", "tokenData", "coinbase"}));
  // An output that does not exist is answered with null, not with an error.
  EXPECT_EQ(call("gettxout", Json::array({kCoin, 7, true})), Json());

  const Json chain = call("getblockchaininfo", Json::array());
  EXPECT_THAT(keys(chain), IsSubsetOf({"chain", "blocks", "headers", "bestblockhash", "difficulty", "mediantime",
                                       "verificationprogress", "initialblockdownload", "chainwork", "size_on_disk",
                                       "pruned", "pruneheight", "automatic_pruning", "warnings"}));

  // Spent by a mempool transaction: gone with the mempool counted, there without.
  EXPECT_EQ(call("sendrawtransaction", Json::array({vesk::hex::encode(spending(kCoin, 1, 9'000))})).type(),
            Json::value_t::string);
  // The last parameter decides whether the mempool counts. With it the coin is spent and the
  // answer is null; without it the chain still holds the full 10'000 sats, or 0.0001 BCH.
  EXPECT_EQ(call("gettxout", Json::array({kCoin, 1, true})), Json());
  EXPECT_EQ(call("gettxout", Json::array({kCoin, 1, false})).value("value", Json()), 0.0001);
}

// A pruned node keeps its UTXO set whole but not the blocks: a transaction in a pruned block is
// no longer read, even with an output unspent (-5, as for one it never saw; -1 asked with its
// block's hash), while its outputs are still found; one in a kept block is read as before.
TEST_F(NodeAnswers, APrunedBlocksTransactionIsNotReadButItsOutputsAre) {
  // A second coin, so the two transactions below do not conflict and can go into separate blocks.
  const std::string other_coin(64, 'e');
  node.pay({other_coin, 0, 5'000, vesk::tx::p2pkh_script(key_hash(7)), std::nullopt, true});
  const auto sent = [&](const vesk::Bytes& raw) {
    return call("sendrawtransaction", Json::array({vesk::hex::encode(raw)}));
  };
  const auto read = [&](const vesk::Bytes& raw, Json verbose) {
    return call("getrawtransaction", Json::array({txid_of(raw), std::move(verbose)}));
  };
  const vesk::Bytes old = spending(kCoin, 1, 9'000);
  ASSERT_EQ(sent(old), txid_of(old));
  node.mine();
  // The first block mined in this test has height 101 and the second 102. Pruning below 102 then
  // removes just the block of the older transaction.
  const std::string old_block = call("getblockhash", Json::array({101})).get<std::string>();
  const vesk::Bytes recent = spending(other_coin, 0, 4'000);
  ASSERT_EQ(sent(recent), txid_of(recent));
  node.mine();
  // Shows that the read works before pruning, so the failures after it are due to the pruning
  // alone.
  EXPECT_EQ(read(old, false), vesk::hex::encode(old)) << "unpruned, with an output unspent";

  node.prune_below(102);
  const Json no_such = error(-5,
                             "No such mempool transaction. Use -txindex to enable blockchain transaction queries. Use "
                             "gettransaction for wallet transactions.");
  // The raw and the verbose form fail alike, with the very error given for an unknown txid, so the
  // error alone cannot show that a transaction never existed.
  EXPECT_EQ(read(old, true), no_such);
  EXPECT_EQ(read(old, false), no_such);
  // Only with the block's hash does the node admit that it knows the block but no longer has it.
  EXPECT_EQ(call("getrawtransaction", Json::array({txid_of(old), true, old_block})), error(-1, "Block not available"));
  EXPECT_EQ(read(recent, false), vesk::hex::encode(recent)) << "in a kept block";
  EXPECT_EQ(read(recent, true).value("txid", Json()), txid_of(recent));
  // Read from a block named by its hash: that block alone.
  const std::string recent_block = call("getblockhash", Json::array({102})).get<std::string>();
  const auto read_in = [&](const vesk::Bytes& raw, const std::string& block) {
    return call("getrawtransaction", Json::array({txid_of(raw), false, block}));
  };
  EXPECT_EQ(read_in(recent, recent_block), vesk::hex::encode(recent));
  // The block named is kept and readable but does not contain this transaction. The node does not
  // look elsewhere, so a wrong block hash hides a transaction that may exist.
  EXPECT_EQ(read_in(old, recent_block),
            error(-5, "No such transaction found in the provided block. Use gettransaction for wallet transactions."));
  EXPECT_EQ(read_in(recent, std::string(64, 'f')), error(-5, "Block hash not found"));

  // The output of the pruned transaction, 9'000 sats, is still found as unspent.
  EXPECT_EQ(call("gettxout", Json::array({txid_of(old), 0, true})).value("value", Json()), 0.00009);
  const std::string paid = "raw(" + vesk::hex::encode(vesk::tx::p2pkh_script(key_hash(9))) + ")";
  const Json scan = call("scantxoutset", Json::array({"start", Json::array({paid})}));
  // One output from each transaction, as both pay key 9; one of them comes from the pruned block.
  EXPECT_EQ(scan.value("unspents", Json::array()).size(), 2u) << "the UTXO set kept whole";
  EXPECT_EQ(call("getblockheader", Json::array({old_block, true})).value("height", Json()), 101) << "headers kept";
  const Json chain = call("getblockchaininfo", Json::array());
  EXPECT_EQ(chain.value("pruned", Json()), true);
  // The height of the first block still kept, the same number that was given to prune_below.
  EXPECT_EQ(chain.value("pruneheight", Json()), 102);
}

// A scan of the wallet's blocks ("rescanblockchain" over heights, "importmulti" with a rescan)
// answers with the heights it read, refuses bad heights and pruned blocks, and while it runs
// makes the node refuse every other; another client's "abortrescan" or the node's shutdown stops
// it, each call then answering in the node's words, "importmulti" cut by a shutdown with success
// all the same; the wallet keeps nothing the scan had not reached.
TEST_F(NodeAnswers, RescansAnswerAsTheNodeDoesAndStopWhenAbortedOrCutShort) {
  const Json busy = error(-4, "Wallet is currently rescanning. Abort existing rescan or wait.");
  const Json aborted = error(-1, "Rescan aborted.");
  const Json pruned =
      error(-1, "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.");
  const Json listing = Json::array({0, 9999999, Json::array({kWatched})});
  // Timestamp 0 with a rescan makes the import read the chain from its start, so there is a scan
  // to interrupt.
  const Json importing = Json::array({Json::array({{{"scriptPubKey", {{"address", kWatched}}},
                                                    {"timestamp", 0},
                                                    {"watchonly", true},
                                                    {"label", "vesks-op"}}}),
                                      {{"rescan", true}}});
  const auto heights = [](std::uint32_t start, std::uint32_t stop) {
    return Json{{"start_height", start}, {"stop_height", stop}};
  };
  const auto& config = std::get<LocalNode>(backend->form()).config;
  // The call made on a thread of its own, its answer as call() gives it, once the node scans.
  const auto scanning = [&](std::string method, Json params) {
    // rpc_call blocks until the scan ends, so it needs its own thread while the test makes other
    // calls; launch::async rules out a deferred start at get(). The method and parameters are
    // copied because they belong to this lambda's call, while the config is owned by the fixture's
    // backend and outlives the thread.
    auto answer = std::async(std::launch::async, [&config, method, params] {
      const auto answered = rpc_call(config, kWallet, method, params);
      return answered ? *answered : Json{{"error", node_error(answered.error(), method).value_or(Json())}};
    });
    // Waits until the node reports a running scan. Without this the next call could arrive first,
    // and the test would pass or fail by timing.
    EXPECT_TRUE(testing::eventually([&] { return node.rescanning(); }));
    // The destructor of a future from std::async waits for its thread, so each held scan has to be
    // aborted or cut short before the future goes out of scope.
    return answer;
  };
  const auto load = [&] { EXPECT_EQ(call("loadwallet", Json::array({kWallet})).value("name", Json()), kWallet); };
  const std::uint32_t tip = node.tip();
  // Imported without a rescan: the wallet watches the address from now on but has not seen the
  // coin already paid to it.
  ASSERT_EQ(call("importaddress", Json::array({kWatched, "vesks-op", false}), kWallet), Json());

  EXPECT_EQ(call("rescanblockchain", Json::array({tip + 1}), kWallet), error(-8, "Invalid start_height"));
  EXPECT_EQ(call("rescanblockchain", Json::array({0, tip + 1}), kWallet), error(-8, "Invalid stop_height"));
  EXPECT_EQ(call("rescanblockchain", Json::array({5, 4}), kWallet),
            error(-8, "stop_height must be greater than start_height"));
  EXPECT_EQ(call("rescanblockchain", Json::array({"5"}), kWallet),
            error(-1, "JSON value is not an integer as expected"));

  // From here on a scan stays running until it is aborted or the node restarts.
  node.hold_rescans(true);
  auto held = scanning("rescanblockchain", Json::array({0}));
  // Even a scan of a single block is refused, and so is an import with no requests, because only
  // one scan may run at a time.
  EXPECT_EQ(call("rescanblockchain", Json::array({tip, tip}), kWallet), busy);
  EXPECT_EQ(call("importmulti", Json::array({Json::array(), {{"rescan", true}}}), kWallet), busy);
  EXPECT_EQ(call("abortrescan", Json::array(), kWallet), true);
  EXPECT_EQ(call("importmulti", Json::array({Json::array(), {{"rescan", true}}}), kWallet), Json::array())
      << "nothing runs once aborted";
  // The abort reaches the first caller as an error, while the client that asked for it got true.
  EXPECT_EQ(held.get(), aborted);

  auto cut = scanning("rescanblockchain", Json::array({0}));
  node.restart();
  EXPECT_EQ(cut.get(), aborted);
  // The restart has unloaded the wallet, and the next scan needs it loaded.
  load();
  auto cut_import = scanning("importmulti", importing);
  node.restart();
  // The answer looks like that of a finished import, so success here does not prove that the
  // history was read. After a restart the daemon cannot rely on it.
  EXPECT_EQ(cut_import.get(), Json::array({{{"success", true}}})) << "success, its rescan cut short";
  load();
  auto stopped_import = scanning("importmulti", importing);
  EXPECT_EQ(call("abortrescan", Json::array(), kWallet), true);
  // An aborted import is an error, and its words differ from those of an aborted rescanblockchain,
  // so the two texts cannot be treated as one.
  EXPECT_EQ(stopped_import.get(), error(-1, "Rescan aborted by user."));
  node.hold_rescans(false);
  EXPECT_EQ(call("listunspent", listing, kWallet), Json::array()) << "nothing the scans had not reached";

  // Scanning the tip alone is enough to find the coin, so it was paid in that block.
  EXPECT_EQ(call("rescanblockchain", Json::array({tip, tip}), kWallet), heights(tip, tip));
  EXPECT_EQ(call("listunspent", listing, kWallet).size(), 1u) << "the block read";
  EXPECT_EQ(call("rescanblockchain", Json::array(), kWallet), heights(0, tip));
  // A start at 10 lies below the kept blocks, and so does the default start at 0. A start at 50,
  // the first block kept, is accepted, so the limit itself is included.
  node.prune_below(50);
  EXPECT_EQ(call("rescanblockchain", Json::array({10}), kWallet), pruned);
  EXPECT_EQ(call("rescanblockchain", Json::array(), kWallet), pruned);
  EXPECT_EQ(call("rescanblockchain", Json::array({50}), kWallet), heights(50, tip));
  node.restart();
  EXPECT_EQ(call("rescanblockchain", Json::array({50}), kWallet),
            error(-18, "Requested wallet does not exist or is not loaded"));

  // A reorganisation: the replaced block's header is still known, off the chain.
  const std::string replaced = call("getblockhash", Json::array({tip - 1})).get<std::string>();
  // Replaces the block at tip - 1 and those above it, while tip - 2 stays, as the parent check
  // below shows.
  node.reorg_from(tip - 1);
  const std::string now = call("getblockhash", Json::array({tip - 1})).get<std::string>();
  EXPECT_NE(now, replaced);
  const Json stale = call("getblockheader", Json::array({replaced}));
  // -1 marks a block that is known but no longer on the chain. Code that checks whether a block
  // still counts has to look at this number, since the header is found either way.
  EXPECT_EQ(stale.value("confirmations", Json()), -1);
  EXPECT_EQ(stale.value("height", Json()), tip - 1);
  EXPECT_EQ(stale.value("previousblockhash", Json()), call("getblockhash", Json::array({tip - 2})));
  // The block itself and one on top of it make 2, so the new branch is as high as the old one was.
  EXPECT_EQ(call("getblockheader", Json::array({now})).value("confirmations", Json()), 2);
  EXPECT_EQ(call("getblockheader", Json::array({std::string(64, 'f')})), error(-5, "Block not found"));

  // A node may lack this call entirely, and the daemon then gets the standard JSON-RPC code for an
  // unknown method.
  node.without_uptime();
  EXPECT_EQ(call("uptime", Json::array()), error(-32601, "Method not found"));
}

}  // namespace
}  // namespace dozez::chain::node_answers_test
