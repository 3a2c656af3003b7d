/*
 * Runs the shared chain operations against two backends: an Electrum client that talks to a
 * scripted fake server, and a simulated chain that needs no server. In the Electrum tests a
 * method's answer is scripted first, the operation is then run to its end on the runtime, and both
 * its result and the request lines the server received are checked. A scripted answer stays in
 * force until the same method is scripted again, so the order of steps inside a test matters. The
 * simulated tests fund an address first, since a payment needs a coin to spend, and then follow
 * that coin through broadcast, listing and lookup.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

#include "chain/amount.hpp"
#include "chain/backend.hpp"
#include "fakes/fake_electrum.hpp"
#include "fakes/instant_clock.hpp"
#include "runtime/runtime.hpp"

namespace dozez::chain::electrum_sim_test {
namespace {

using fakes::FakeElectrum;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Repeats one byte through the whole hash, so a small number names a distinct key: 7 is the owner
// of kAddress throughout, 9 is someone else being paid.
vesk::crypto::Hash160 key_hash(std::uint8_t fill) {
  vesk::crypto::Hash160 hash;
  hash.fill(fill);
  return hash;
}

// Made from key_hash(7), so every p2pkh_script(key_hash(7)) below is a script of this address, and
// outputs paying it count as its coins.
const std::string kAddress = vesk::identity::p2pkh_address_with_prefix("bitcoincash", key_hash(7));
// A txid is 32 bytes, hence 64 hex digits. One repeated digit also reads the same in either byte
// order, so these ids cannot show a byte-order mistake; the tests that compute real txids can.
const std::string kTx1 = std::string(64, 'a');
const std::string kTx2 = std::string(64, 'b');

// Gives each Electrum test its own runtime, fake server and backend. GoogleTest builds the fixture
// anew for each test, so scripts, request lines and connection counts start empty every time.
class ElectrumBackendTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  FakeElectrum server;
  // Built from the server's address, so the server has to be declared above it. Members are
  // destroyed in reverse order, which lets go of this reference before the server stops.
  std::shared_ptr<ChainBackend> backend = make_electrum(server.address());

  // Blocks the test until the coroutine has finished, so the tests read as plain sequential code.
  // An awaitable can only be moved, hence the move into block_on.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // The request lines after the handshake, parsed.
  std::vector<Json> requests() {
    // Gathers the requests of all connections so far, oldest first. Tests therefore use at(0) for
    // the first request and back() for the latest one. A line that is not JSON, or has no method,
    // throws and fails the test.
    std::vector<Json> out;
    for (const auto& line : server.lines()) {
      Json value = Json::parse(line);
      // The handshake comes with each connection, so leaving it in would make the counts and
      // positions depend on how many connections were opened.
      if (value.at("method") != "server.version") out.push_back(std::move(value));
    }
    return out;
  }

  void answer_error(const std::string& method, Json error) {
    // The error is captured by copy because the server calls this handler later, after
    // answer_error has returned. The reply is built from the request at hand, as a JSON-RPC reply
    // has to carry the id of its request.
    server.script(method, [error](const Json& request) {
      return std::vector<FakeElectrum::Step>{FakeElectrum::line(FakeElectrum::error_reply(request, error))};
    });
  }
};

TEST_F(ElectrumBackendTest, ListsPlainCoinsOfTheAddress) {
  // Five rows, of which two survive. The second and third carry a token key in either spelling,
  // and its mere presence drops them, even with null or an empty object as its value. The fourth
  // has a negative output index, which no coin can have. The last is unconfirmed (height 0) and
  // still counts.
  server.answer("blockchain.scripthash.listunspent", Json::parse(R"([
    {"height":800000,"tx_hash":")" + kTx1 + R"(","tx_pos":0,"value":1000},
    {"height":800100,"token_data":null,"tx_hash":")" + kTx2 + R"(","tx_pos":1,"value":1000},
    {"height":800100,"tokenData":{},"tx_hash":")" + kTx2 + R"(","tx_pos":2,"value":1000},
    {"height":0,"tx_hash":")" + kTx2 + R"(","tx_pos":-1,"value":7},
    {"height":0,"tx_hash":")" + kTx2 + R"(","tx_pos":3,"value":546}
  ])"));
  EXPECT_THAT(run(list_coins(*backend, kAddress)), ElementsAre(Utxo{kTx1, 0, 1000}, Utxo{kTx2, 3, 546}));
  // Taken before the balance call below, which sends a request of its own.
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("method"), "blockchain.scripthash.listunspent");
  // Electrum looks coins up by the hash of the locking script, so the address itself must not
  // appear in the request.
  EXPECT_EQ(sent[0].at("params"), Json::array({vesk::identity::address_scripthash(kAddress)->hex()}));
  // 1000 + 546: the balance is summed over the same filtered rows, so sats held by token outputs
  // stay out of it.
  EXPECT_EQ(run(balance(*backend, kAddress)), 1546u);
  EXPECT_EQ(server.connections(), 2u);  // a connection per operation
}

// Sets the plain operations beside their checked forms. For the same failure list_coins gives an
// empty list and balance gives 0, while the checked forms return an error a user can read. Callers
// that must tell "no coins" from "no answer" need the checked ones.
TEST_F(ElectrumBackendTest, FailuresAreEmptyOrTold) {
  // An address that does not decode: no connection at all.
  EXPECT_THAT(run(list_coins(*backend, "bitcoincash:nonsense")), IsEmpty());
  auto bad = run(list_coins_checked(*backend, "bitcoincash:nonsense"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "That doesn't look like a valid Bitcoin Cash address.");
  // Neither call connected, so the address is decoded before the server is contacted.
  EXPECT_EQ(server.connections(), 0u);

  // The server's message ends up after the dash in the error text, so its own words reach the
  // user.
  answer_error("blockchain.scripthash.listunspent", Json{{"code", -32600}, {"message", "busy"}});
  EXPECT_THAT(run(list_coins(*backend, kAddress)), IsEmpty());
  auto rejected = run(list_coins_checked(*backend, kAddress));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "The Electrum server rejected the request \u2014 busy");
  auto sum = run(balance_checked(*backend, kAddress));
  ASSERT_FALSE(sum);
  // balance_checked passes the listing's error on word for word.
  EXPECT_EQ(sum.error(), rejected.error());

  // A well-formed reply whose result is an object instead of a list of rows. It has to be an error
  // in the checked form, not an empty wallet.
  server.answer("blockchain.scripthash.listunspent", Json{{"rows", 0}});
  auto odd = run(list_coins_checked(*backend, kAddress));
  ASSERT_FALSE(odd);
  EXPECT_EQ(run(balance(*backend, kAddress)), 0u);

  // An empty list is a real answer: success with no coins. Only the checked form keeps it apart
  // from the failures above.
  server.answer("blockchain.scripthash.listunspent", Json::array());
  auto empty = run(list_coins_checked(*backend, kAddress));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_THAT(*empty, IsEmpty());

  auto gone = make_electrum(fakes::refused_address());
  EXPECT_THAT(run(list_coins(*gone, kAddress)), IsEmpty());
  auto refused = run(list_coins_checked(*gone, kAddress));
  ASSERT_FALSE(refused);
  // Only the start is compared, since the rest of the text depends on the address that was
  // refused.
  EXPECT_THAT(refused.error(), StartsWith("The Electrum server at 127.0.0.1:"));
}

// nullopt means no objection. The three bytes are not a transaction, yet nothing objects and no
// connection is made, so on this backend the result says nothing about whether a broadcast will
// succeed.
TEST_F(ElectrumBackendTest, TestAcceptTakesEverythingWithoutAsking) {
  EXPECT_EQ(run(test_accept(*backend, vesk::Bytes{1, 2, 3})), std::nullopt);
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(ElectrumBackendTest, SyncFigures) {
  struct Case {
    Json tip;
    SyncStatus status;
  };
  // Only a non-negative integer height in an object counts as synced, with the one server as the
  // one peer; 0 is still valid. A negative height, a height given as a string, a missing height
  // and a bare array all read as 0.0 and no peers.
  for (const Case& c : {Case{Json{{"height", 812345}, {"hex", "00"}}, {100.0, 1}}, Case{Json{{"height", 0}}, {100.0, 1}},
                        Case{Json{{"height", -1}}, {0.0, 0}}, Case{Json{{"height", "812345"}}, {0.0, 0}},
                        Case{Json{{"hex", "00"}}, {0.0, 0}}, Case{Json::array({812345}), {0.0, 0}}}) {
    // Replaces the answer of the turn before, so one fixture serves all the cases.
    server.answer("blockchain.headers.subscribe", c.tip);
    EXPECT_EQ(run(sync_status(*backend)), c.status) << c.tip;
  }
  EXPECT_EQ(requests().at(0).at("params"), Json::array());
  auto gone = make_electrum(fakes::refused_address());
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces. An unreachable server gives the same figures as an
  // unusable tip.
  EXPECT_EQ(run(sync_status(*gone)), (SyncStatus{0.0, 0}));
}

TEST_F(ElectrumBackendTest, VerboseTransactionAsksForTheVerboseForm) {
  // An answer with just enough in it to recognise. It must come back unchanged, so the client
  // neither adds to the server's object nor trims it.
  const Json answer{{"txid", kTx1}, {"vout", Json::array()}};
  server.answer("blockchain.transaction.get", answer);
  auto got = run(verbose_transaction(*backend, kTx1));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, answer);
  // The second parameter is what asks the server for the decoded object instead of the raw hex.
  EXPECT_EQ(requests().at(0).at("params"), Json::array({kTx1, true}));

  answer_error("blockchain.transaction.get", Json{{"code", 2}, {"message", "unknown txid"}});
  got = run(verbose_transaction(*backend, kTx2));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The Electrum server rejected the request \u2014 unknown txid");

  auto gone = make_electrum(fakes::refused_address());
  got = run(verbose_transaction(*gone, kTx1));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("The Electrum server at "));
}

// A transaction with a payment, an OP_RETURN and change to the Vesk (kAddress) at the end.
vesk::tx::Transaction payment_model(std::uint8_t salt) {
  // The salt becomes the output index being spent. It is part of the serialized bytes, so
  // payment_model(0) and payment_model(1) pay the same outputs but have different txids.
  vesk::tx::Transaction tx;
  // The outpoint is dereferenced unchecked, which holds because kTx1 is 64 valid hex digits. The
  // one-byte unlocking script is no signature, so these payments only suit backends that do not
  // verify scripts.
  tx.inputs.push_back({*vesk::tx::outpoint_from_hex(kTx1, salt), {0x51}, vesk::tx::kDefaultSequence});
  tx.outputs.push_back({5000, std::nullopt, vesk::tx::p2pkh_script(key_hash(9))});
  tx.outputs.push_back({0, std::nullopt, vesk::tx::op_return_script(vesk::as_bytes("hi"))});
  tx.outputs.push_back({3000, std::nullopt, vesk::tx::p2pkh_script(key_hash(7))});
  return tx;
}

// The form in which a script appears in Electrum's parameters, for comparing with what the server
// was asked.
std::string scripthash_of(const vesk::Bytes& script) {
  return vesk::identity::script_scripthash(script).hex();
}

// The server's txid must be the transaction's own; only a server's error reply relaying its
// node's refusal is a refusal, and a reply naming another transaction, or none, is no answer at
// all.
TEST_F(ElectrumBackendTest, Broadcast) {
  // Holds the wire bytes and the id together, so the id expected from the server is worked out
  // from the very bytes that are sent.
  const vesk::tx::FinalTransaction tx(payment_model(0));
  const std::string txid = tx.id().hex();
  server.answer("blockchain.transaction.broadcast", txid);
  auto sent = run(broadcast(*backend, tx.wire()));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, txid);
  EXPECT_EQ(requests().at(0).at("params"), Json::array({vesk::hex::encode(tx.wire())}));

  // A valid txid, but not of the transaction sent. The transaction may still have gone out, so
  // this is a failure without being a refusal, and the caller must not take the coins as free
  // again.
  server.answer("blockchain.transaction.broadcast", kTx1);
  sent = run(broadcast(*backend, tx.wire()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the broadcast was answered with another transaction's id");
  EXPECT_FALSE(broadcast_refused(*backend, sent.error()));

  server.answer("blockchain.transaction.broadcast", nullptr);
  sent = run(broadcast(*backend, tx.wire()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the Electrum server returned no txid");
  EXPECT_FALSE(broadcast_refused(*backend, sent.error()));

  // The same kind of failure to the caller as the two above, but here the server passed on a
  // reason. broadcast_refused sees only the backend and the error text, so the text has to keep
  // enough of the reply to tell the cases apart.
  answer_error("blockchain.transaction.broadcast", Json{{"code", 1}, {"message", "missing inputs"}});
  sent = run(broadcast(*backend, tx.wire()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "The Electrum server rejected the request \u2014 missing inputs");
  EXPECT_TRUE(broadcast_refused(*backend, sent.error()));

  // An error reply is a refusal only when it carries the node's reason; the server's trouble
  // reaching its node, or the node knowing the transaction already, is not.
  struct Reply {
    Json error;
    bool refused;
  };
  // The server's own preface to the node's reason. It stands before refusals and non-refusals
  // alike in the cases below, so neither it nor code 1 can decide; the words after it do.
  const std::string relayed = "the transaction was rejected by network rules.\n\n";
  for (const Reply& r : {
           // The first three are verdicts on the transaction: its inputs are missing, another
           // spends them, or a script fails. The first also has the raw transaction in brackets
           // after the reason, which must not hide it. The two timeouts say nothing of the
           // transaction, and the last two mean the node already has it.
           Reply{{{"code", 1}, {"message", relayed + "Missing inputs\n[" + vesk::hex::encode(tx.wire()) + "]"}}, true},
           Reply{{{"code", 1}, {"message", relayed + "txn-mempool-conflict (code 18)\n"}}, true},
           Reply{{{"code", 1},
                  {"message", relayed + "mandatory-script-verify-flag-failed (Script failed an OP_EQUALVERIFY operation)"}},
                 true},
           Reply{{{"code", 1}, {"message", relayed + "request timed out"}}, false},
           Reply{{{"code", -32603}, {"message", "internal error: bitcoind request timed out"}}, false},
           Reply{{{"code", 1}, {"message", relayed + "txn-already-known"}}, false},
           Reply{{{"code", 1}, {"message", relayed + "transaction already in block chain"}}, false},
       }) {
    answer_error("blockchain.transaction.broadcast", r.error);
    sent = run(broadcast(*backend, tx.wire()));
    ASSERT_FALSE(sent);
    EXPECT_EQ(broadcast_refused(*backend, sent.error()), r.refused) << sent.error();
  }

  // The connection closes after the request was received. The server may have passed the
  // transaction on before that, so the outcome is open and not a refusal.
  server.script("blockchain.transaction.broadcast",
                [](const Json&) { return std::vector<FakeElectrum::Step>{FakeElectrum::close()}; });
  sent = run(broadcast(*backend, tx.wire()));
  ASSERT_FALSE(sent);
  EXPECT_FALSE(broadcast_refused(*backend, sent.error())) << sent.error();

  auto gone = make_electrum(fakes::refused_address());
  sent = run(broadcast(*gone, tx.wire()));
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), StartsWith("The Electrum server at "));
  // Nothing was sent at all, but that is still not a verdict on the transaction.
  EXPECT_FALSE(broadcast_refused(*gone, sent.error()));
}

// A lost broadcast answer on an Electrum server: the transaction itself, else the history of a
// script it touches, looked at twice since the server indexes what its node took a moment later.
TEST_F(ElectrumBackendTest, TransactionKnownAsksForItThenForAHistoryItMustBeIn) {
  const auto tx = payment_model(0);
  const vesk::Bytes raw = vesk::tx::serialize(tx);
  const std::string txid = vesk::tx::txid(tx).hex();
  // The change script pays key 7, the last output of payment_model. The lookup is expected to ask
  // for this script's history, not that of key 9.
  const std::string change = scripthash_of(vesk::tx::p2pkh_script(key_hash(7)));
  // Another transaction in a block, then the one looked for, unconfirmed. It stands second, so a
  // lookup that read only the first row would miss it.
  const Json listed = Json::array({{{"tx_hash", kTx2}, {"height", 10}}, {{"tx_hash", txid}, {"height", 0}}});
  // Records the pauses asked of it. The calls made on this clock add up, which is why the cases
  // that must not disturb the count use a clock of their own.
  fakes::InstantClock clock;

  server.answer("blockchain.transaction.get", vesk::hex::encode(raw));
  auto known = run(transaction_known(*backend, clock, raw));
  ASSERT_TRUE(known) << known.error();
  EXPECT_TRUE(*known);
  // The latest request is still the one for the bytes, so a match ends the lookup without asking
  // for a history. Only the txid is sent, which asks for the raw form.
  EXPECT_EQ(requests().back().at("params"), Json::array({txid}));

  // Bytes of another transaction, or no transaction at all, for the txid asked: the history
  // decides, and it does not hold it.
  server.answer("blockchain.scripthash.get_history", Json::array({{{"tx_hash", kTx2}, {"height", 10}}}));
  // payment_model(1) spends another output index, so its bytes hash to another txid. The bytes
  // received are checked against the txid instead of being taken on the server's word.
  for (const Json& other : {Json(vesk::hex::encode(vesk::tx::serialize(payment_model(1)))), Json("not hex")}) {
    server.answer("blockchain.transaction.get", other);
    fakes::InstantClock paused;
    known = run(transaction_known(*backend, paused, raw));
    ASSERT_TRUE(known) << known.error();
    EXPECT_FALSE(*known) << other;
  }

  // Not served by transaction.get, and served only at the second look.
  int gets = 0;
  const Json no_such{{"code", 2}, {"message", "No such mempool or blockchain transaction."}};
  server.script("blockchain.transaction.get", [&](const Json& request) {
    return std::vector<FakeElectrum::Step>{FakeElectrum::line(
        gets++ == 0 ? FakeElectrum::error_reply(request, no_such) : FakeElectrum::reply(request, vesk::hex::encode(raw)))};
  });
  int looks = 0;
  server.script("blockchain.scripthash.get_history", [&](const Json& request) {
    // Without the transaction at first, with it afterwards. The second version is not reached
    // here, as the second look finds the bytes first.
    const Json rows = looks++ == 0 ? Json::array({{{"tx_hash", kTx2}, {"height", 10}}}) : listed;
    return std::vector<FakeElectrum::Step>{FakeElectrum::line(FakeElectrum::reply(request, rows))};
  });
  known = run(transaction_known(*backend, clock, raw));
  ASSERT_TRUE(known) << known.error();
  EXPECT_TRUE(*known);
  // First look: no bytes, and a history without it. After the pause the bytes arrive and settle
  // the matter, so the history is not asked again: two gets, one history.
  EXPECT_EQ(gets, 2);
  EXPECT_EQ(looks, 1);
  // The first lookup on this clock found the bytes at once and did not pause, so the single entry
  // belongs to the lookup just made.
  EXPECT_EQ(clock.sleeps(), std::vector<runtime::Clock::duration>{kElectrumIndexPause})
      << "one pause between the looks";

  // A history that lists it while the server never gives its bytes (or gives another's): no
  // word either way, after both looks.
  for (const Json& other : {Json(vesk::hex::encode(vesk::tx::serialize(payment_model(1)))), Json(nullptr)}) {
    // A null entry stands for an error reply; the other entry is served as the result.
    if (other.is_null()) {
      answer_error("blockchain.transaction.get", no_such);
    } else {
      server.answer("blockchain.transaction.get", other);
    }
    server.answer("blockchain.scripthash.get_history", listed);
    fakes::InstantClock paused;
    known = run(transaction_known(*backend, paused, raw));
    // The result holds an error, not the value false. A listing alone is not enough for yes, and
    // it speaks against no.
    ASSERT_FALSE(known) << "not known from a listing: " << other;
    EXPECT_EQ(known.error(), "the Electrum server lists the transaction but does not give it");
    EXPECT_EQ(paused.sleeps().size(), 1u) << "looked at twice";
    EXPECT_EQ(requests().back().at("params"), Json::array({change})) << "the change's script, the shorter history";
  }

  // In no history after both looks: unknown to the chain.
  server.answer("blockchain.scripthash.get_history", Json::array({{{"tx_hash", kTx2}, {"height", 10}}}));
  // transaction.get still answers with the error left by the last turn of the loop above, so only
  // the history has changed.
  known = run(transaction_known(*backend, clock, raw));
  ASSERT_TRUE(known) << known.error();
  EXPECT_FALSE(*known);

  // Only an OP_RETURN: the spender's script is asked.
  vesk::tx::Transaction post;
  // With no output to a key there is no script to look up on the paying side. The spender's script
  // is passed as the optional last argument instead, as a spent coin puts the transaction in its
  // owner's history too.
  post.inputs.push_back({*vesk::tx::outpoint_from_hex(kTx1, 3), {0x51}, vesk::tx::kDefaultSequence});
  post.outputs.push_back({0, std::nullopt, vesk::tx::op_return_script(vesk::as_bytes("words"))});
  const vesk::Bytes spender = vesk::tx::p2pkh_script(key_hash(7));
  server.answer("blockchain.scripthash.get_history", Json::array({{{"tx_hash", kTx2}, {"height", 10}}}));
  known = run(transaction_known(*backend, clock, vesk::tx::serialize(post), spender));
  ASSERT_TRUE(known) << known.error();
  EXPECT_FALSE(*known);
  EXPECT_EQ(requests().back().at("params"), Json::array({scripthash_of(spender)}));
  // EXPECT_FALSE on the result itself asks whether it holds a value, so this expects an error and
  // not the answer "unknown".
  EXPECT_FALSE(run(transaction_known(*backend, clock, vesk::tx::serialize(post)))) << "nothing to look it up by";

  // A history the server will not give, and a server that is gone: the lookup fails.
  answer_error("blockchain.scripthash.get_history", Json{{"code", -32600}, {"message", "history too large"}});
  known = run(transaction_known(*backend, clock, raw));
  ASSERT_FALSE(known);
  EXPECT_THAT(known.error(), ::testing::HasSubstr("history too large"));
  auto gone = make_electrum(fakes::refused_address());
  EXPECT_FALSE(run(transaction_known(*gone, clock, raw)));
}

// payment_model, paying from a coin the simulated chain funded.
vesk::tx::Transaction funded_payment(runtime::Runtime& rt, ChainBackend& sim, std::uint8_t salt) {
  // 10'000 sats cover the 5000 and 3000 of payment_model and leave 2000 as the fee. An output
  // added by a test has to fit into that remainder.
  EXPECT_EQ(fund_if_simulated(sim, kAddress, 10'000), true);
  const auto coins = rt.block_on(list_coins(sim, kAddress));
  auto tx = payment_model(salt);
  // Puts the funded coin in place of the outpoint payment_model chose. back() needs at least one
  // coin, which the funding above provides.
  tx.inputs[0].prevout = *vesk::tx::outpoint_from_hex(coins.back().txid, coins.back().vout);
  return tx;
}

TEST(SimBackendTest, KnowsTheTransactionsItTookIn) {
  runtime::Runtime rt{1};
  auto sim = make_sim(true);
  fakes::InstantClock clock;
  const auto tx = funded_payment(rt, *sim, 1);
  const vesk::Bytes raw = vesk::tx::serialize(tx);
  // Compared with false, the result must hold a value: an error would not be equal to it. The
  // simulated chain can say for certain that it never took a transaction in.
  EXPECT_EQ(rt.block_on(transaction_known(*sim, clock, raw)), false);
  ASSERT_TRUE(rt.block_on(broadcast(*sim, raw)));
  EXPECT_EQ(rt.block_on(transaction_known(*sim, clock, raw)), true);
  // A transaction that was never broadcast stays unknown after another one was taken in.
  EXPECT_EQ(rt.block_on(transaction_known(*sim, clock, vesk::tx::serialize(payment_model(2)))), false);
}

// What the simulated chain took in it gives back: the bytes, and the node's verbose form read
// from them; a txid it never took in is no transaction.
TEST(SimBackendTest, GivesBackWhatItTookInAndOnlyItIsFunded) {
  runtime::Runtime rt{1};
  auto sim = make_sim(true);
  auto got = rt.block_on(verbose_transaction(*sim, kTx1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kSimNoSuchTransaction);
  // own_transaction marks the error as absent, so a caller can tell "no such transaction" from a
  // failed lookup without comparing texts.
  const auto unread = rt.block_on(own_transaction(*sim, kTx1));
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().absent);
  EXPECT_EQ(unread.error().text, kSimNoSuchTransaction);

  auto tx = funded_payment(rt, *sim, 3);
  // Read from the input after funding, since the expected "vin" below needs the txid of the coin
  // actually spent.
  const std::string funding = tx.inputs[0].prevout.txid.hex();
  // A fourth output that carries a token. It has to be added before the transaction is serialized,
  // as the bytes and the txid both depend on it. With its 800 sats the outputs come to 8800 of the
  // 10'000 funded.
  tx.outputs.push_back({800, vesk::tx::TokenData{*vesk::tx::txid_from_hex(kTx2), vesk::tx::NftCapability::Minting, {0xab}},
                        vesk::tx::p2pkh_script(key_hash(7))});
  const vesk::Bytes raw = vesk::tx::serialize(tx);
  const std::string txid = vesk::tx::txid(tx).hex();
  ASSERT_TRUE(rt.block_on(broadcast(*sim, raw)));
  const auto read = rt.block_on(own_transaction(*sim, txid));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, raw);

  got = rt.block_on(verbose_transaction(*sim, txid));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("txid"), txid);
  EXPECT_EQ(got->at("hex"), vesk::hex::encode(raw));
  EXPECT_EQ(got->at("size"), raw.size());
  EXPECT_FALSE(got->contains("confirmations")) << "no blocks: as a transaction in a mempool";
  // The whole input is compared, so an extra or missing key fails as well. The funded coin sits at
  // output 1 of its transaction, and the unlocking byte reads back as hex.
  EXPECT_EQ(got->at("vin"), Json::array({{{"txid", funding}, {"vout", 1}, {"scriptSig", {{"hex", "51"}}},
                                          {"sequence", vesk::tx::kDefaultSequence}}}));
  const Json& out = got->at("vout");
  ASSERT_EQ(out.size(), 4u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].at("n"), i);
    // The verbose form gives values in BCH, so they are turned back into sats before comparing,
    // which avoids comparing decimal fractions.
    EXPECT_EQ(bch_to_sats(out[i].at("value")), tx.outputs[i].value);
    EXPECT_EQ(out[i].at("scriptPubKey").at("hex"), vesk::hex::encode(tx.outputs[i].script_pubkey));
  }
  EXPECT_EQ(out[0].at("scriptPubKey").at("addresses"),
            Json::array({vesk::identity::p2pkh_address_with_prefix("bitcoincash", key_hash(9))}));
  EXPECT_FALSE(out[1].at("scriptPubKey").contains("addresses")) << "an OP_RETURN pays no one";
  EXPECT_FALSE(out[2].contains("tokenData"));
  // The token's amount is text, "0" here because only an NFT was given; the commitment byte 0xab
  // becomes "ab".
  EXPECT_EQ(out[3].at("tokenData"),
            (Json{{"category", kTx2}, {"amount", "0"}, {"nft", {{"capability", "minting"}, {"commitment", "ab"}}}}));

  // A real chain is never paid by the demo's funding.
  auto server = make_electrum(fakes::refused_address());
  // The false comes back although nothing listens at that address.
  EXPECT_EQ(fund_if_simulated(*server, kAddress, 1000), false);
}

// The simulated chain through the shared operations, as a world in the "sim" mode uses it.
TEST(SimBackendTest, FundListSpendInSequence) {
  runtime::Runtime rt{1};
  auto backend = make_sim(false);
  EXPECT_EQ(backend_name(*backend), "Sim");
  EXPECT_EQ(fund_if_simulated(*backend, kAddress, 150000), true);

  auto coins = rt.block_on(list_coins_checked(*backend, kAddress));
  ASSERT_TRUE(coins);
  ASSERT_EQ(coins->size(), 1u);
  EXPECT_EQ(rt.block_on(balance(*backend, kAddress)), 150000u);

  // Spend the coin: pay someone else and take the change back.
  const auto outpoints = outpoint_list(*coins);
  // outpoint_list turns the listed coins into the form a transaction input needs, one entry for
  // each coin.
  ASSERT_EQ(outpoints.size(), 1u);
  vesk::tx::Transaction tx;
  tx.inputs.push_back(vesk::tx::TxInput{outpoints[0].outpoint, {}, vesk::tx::kDefaultSequence});
  // 50000 to key 9 and 99000 back to key 7 make 149000 of the 150000 funded, so 1000 is left as
  // the fee.
  tx.outputs.push_back(vesk::tx::TxOutput{50000, std::nullopt, vesk::tx::p2pkh_script(key_hash(9))});
  tx.outputs.push_back(vesk::tx::TxOutput{99000, std::nullopt, vesk::tx::p2pkh_script(key_hash(7))});
  const vesk::Bytes raw = vesk::tx::serialize(tx);
  EXPECT_EQ(rt.block_on(test_accept(*backend, raw)), std::nullopt);
  auto txid = rt.block_on(broadcast(*backend, raw));
  ASSERT_TRUE(txid);
  EXPECT_EQ(*txid, vesk::tx::txid(tx).hex());
  // Exactly one coin: the change at output 1. The funded coin is gone, and output 0 is missing
  // because it pays another key.
  EXPECT_THAT(rt.block_on(list_coins(*backend, kAddress)), ElementsAre(Utxo{*txid, 1, 99000}));
  EXPECT_EQ(rt.block_on(balance(*backend, kAddress)), 99000u);

  auto refused = rt.block_on(broadcast(*backend, vesk::Bytes{0x00}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sim: could not decode transaction");

  // make_sim(false) starts out still syncing, with progress below 100 and at least one peer, while
  // make_sim(true) reports itself synced from the start.
  const SyncStatus ramp = rt.block_on(sync_status(*backend));
  EXPECT_LT(ramp.progress, 100.0);
  EXPECT_GE(ramp.peers, 1);
  EXPECT_EQ(rt.block_on(sync_status(*make_sim(true))), (SyncStatus{100.0, 8}));
}

}  // namespace
}  // namespace dozez::chain::electrum_sim_test
