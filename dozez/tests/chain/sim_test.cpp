#include "chain/sim.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

#include "support/temp_dir.hpp"

namespace dozez::chain {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

vesk::crypto::Hash160 key_hash(std::uint8_t fill) {
  vesk::crypto::Hash160 hash;
  hash.fill(fill);
  return hash;
}

std::string address_of(std::uint8_t fill) {
  return vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix, key_hash(fill));
}

// SHA-256 of the address text and the counter's 8 little-endian bytes, worked out here apart
// from the code under test.
std::string funding_txid(const std::string& address, std::uint64_t n) {
  std::string preimage = address;
  for (int i = 0; i < 8; ++i) preimage.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return vesk::hex::encode(vesk::crypto::sha256(vesk::as_bytes(preimage)));
}

vesk::tx::TxInput spending(const std::string& txid, std::uint32_t vout) {
  vesk::tx::TxInput input;
  input.prevout = *vesk::tx::outpoint_from_hex(txid, vout);
  return input;
}

vesk::tx::TxOutput paying(std::uint64_t value, vesk::Bytes script) {
  vesk::tx::TxOutput output;
  output.value = value;
  output.script_pubkey = std::move(script);
  return output;
}

vesk::Bytes raw(const vesk::tx::Transaction& tx) { return vesk::tx::serialize(tx); }

TEST(SimChainTest, FundingCoinsHaveCounterTxidsAndIndexOne) {
  SimChain sim(false);
  const std::string a = address_of(1);
  const std::string b = address_of(2);
  sim_fund(sim, a, 5000);
  sim_fund(sim, b, 7000);
  sim_fund(sim, a, 5000);

  // The same address and value twice: two coins, told apart by the counter.
  EXPECT_THAT(sim_list_coins(sim, a),
              ElementsAre(Utxo{funding_txid(a, 0), 1, 5000}, Utxo{funding_txid(a, 2), 1, 5000}));
  EXPECT_THAT(sim_list_coins(sim, b), ElementsAre(Utxo{funding_txid(b, 1), 1, 7000}));
  EXPECT_THAT(sim_list_coins(sim, address_of(3)), IsEmpty());
  // Exact text: the same hash under another prefix is another address.
  EXPECT_THAT(sim_list_coins(sim, vesk::identity::p2pkh_address_with_prefix("bchtest", key_hash(1))), IsEmpty());
}

TEST(SimChainTest, BroadcastSpendsThenRecordsEveryPlainOutputAtItsAddress) {
  SimChain sim(true);
  const std::string own = address_of(1);
  const std::string other = address_of(2);
  sim_fund(sim, own, 150000);
  sim_fund(sim, other, 9000);
  const std::string funded = funding_txid(own, 0);

  vesk::tx::Transaction tx;
  tx.inputs.push_back(spending(funded, 1));
  const vesk::Bytes redeem(40, 0x51);
  vesk::tx::TxOutput covenant = paying(1000, vesk::tx::p2sh32_script(redeem));
  covenant.token = vesk::tx::TokenData{};
  covenant.token->category.fill(0x44);
  tx.outputs.push_back(covenant);  // the State NFT rides on it: never a plain coin
  tx.outputs.push_back(paying(140000, vesk::tx::p2pkh_script(key_hash(1))));  // change to the same address
  vesk::tx::TxOutput token_out = paying(800, vesk::tx::p2pkh_script(key_hash(1)));
  token_out.token = vesk::tx::TokenData{};
  token_out.token->category.fill(0x33);
  tx.outputs.push_back(token_out);  // carries a token: never a plain coin
  tx.outputs.push_back(paying(0, vesk::tx::op_return_script(vesk::as_bytes("memo"))));
  tx.outputs.push_back(paying(2000, vesk::tx::p2pkh_script(key_hash(2))));
  // Payments to script addresses are coins of those addresses too.
  vesk::Bytes p2sh20{0xa9, 0x14};
  p2sh20.insert(p2sh20.end(), 20, 0x55);
  p2sh20.push_back(0x87);
  tx.outputs.push_back(paying(3000, p2sh20));
  const vesk::Bytes p2sh32 = vesk::tx::p2sh32_script(vesk::Bytes(10, 0x52));
  tx.outputs.push_back(paying(4000, p2sh32));
  tx.outputs.push_back(paying(5000, vesk::Bytes{0x51}));  // pays no address: not a coin
  const std::string txid = vesk::tx::txid(tx).hex();

  auto result = sim_broadcast(sim, raw(tx));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, txid);
  EXPECT_THAT(sim_list_coins(sim, own), ElementsAre(Utxo{txid, 1, 140000}));
  EXPECT_THAT(sim_list_coins(sim, other), ElementsAre(Utxo{funding_txid(other, 1), 1, 9000}, Utxo{txid, 4, 2000}));
  {
    const auto books = sim.ledger->books.lock();
    const auto& coins = books->coins;
    ASSERT_EQ(coins.size(), 5u);
    const std::vector<std::pair<SimCoin, vesk::Bytes>> script_coins{{coins[3], p2sh20}, {coins[4], p2sh32}};
    for (const auto& [coin, script] : script_coins) {
      EXPECT_EQ(vesk::identity::address_to_script(coin.address), script) << coin.address;
      EXPECT_TRUE(coin.address.starts_with("bitcoincash:p")) << coin.address;
      EXPECT_EQ(coin.txid, txid);
    }
    EXPECT_EQ((coins[3].vout), 5u);
    EXPECT_EQ((coins[4].vout), 6u);
    EXPECT_EQ((coins[4].value), 4000u);
  }

  // The next spend uses the change: it leaves, and new change appears.
  vesk::tx::Transaction next;
  next.inputs.push_back(spending(txid, 1));
  next.outputs.push_back(paying(139000, vesk::tx::p2pkh_script(key_hash(1))));
  auto second = sim_broadcast(sim, raw(next));
  ASSERT_TRUE(second);
  EXPECT_THAT(sim_list_coins(sim, own), ElementsAre(Utxo{*second, 0, 139000}));

  // The same transaction again: a node answers its id and changes nothing.
  EXPECT_EQ(sim_broadcast(sim, raw(next)), *second);
  EXPECT_THAT(sim_list_coins(sim, own), ElementsAre(Utxo{*second, 0, 139000}));

  // The transactions that paid a script, spent or not, in txid order.
  std::vector<std::string> both{txid, *second};
  std::ranges::sort(both);
  EXPECT_EQ(sim_paying(sim, vesk::tx::p2pkh_script(key_hash(1))), both);
  EXPECT_THAT(sim_paying(sim, vesk::tx::p2sh32_script(redeem)), ElementsAre(txid));
  EXPECT_THAT(sim_paying(sim, vesk::tx::p2pkh_script(key_hash(3))), IsEmpty());
}

// As a node refuses: an input spent already, one the books never held, one named twice. A refused
// transaction changes nothing; token outputs and outputs to no address are spendable once.
TEST(SimChainTest, RefusesInputsItDoesNotHoldUnspent) {
  SimChain sim(true);
  const std::string own = address_of(1);
  sim_fund(sim, own, 50000);
  const std::string funded = funding_txid(own, 0);

  vesk::tx::Transaction first;
  first.inputs.push_back(spending(funded, 1));
  vesk::tx::TxOutput token_out = paying(800, vesk::tx::p2pkh_script(key_hash(1)));
  token_out.token = vesk::tx::TokenData{};
  token_out.token->category.fill(0x33);
  first.outputs.push_back(token_out);
  first.outputs.push_back(paying(0, vesk::tx::op_return_script(vesk::as_bytes("memo"))));
  first.outputs.push_back(paying(5000, vesk::Bytes{0x51}));  // pays no address
  first.outputs.push_back(paying(40000, vesk::tx::p2pkh_script(key_hash(1))));
  const auto taken = sim_broadcast(sim, raw(first));
  ASSERT_TRUE(taken) << taken.error();

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint32_t>> inputs;
    std::string_view refusal;
  };
  const std::vector<Case> cases{
      {"the funded coin again", {{funded, 1}}, kSimConflict},
      {"a fresh coin with a spent one", {{*taken, 3}, {funded, 1}}, kSimConflict},
      {"never a coin", {{std::string(64, 'e'), 0}}, kSimMissingInputs},
      {"an index past the outputs", {{*taken, 4}}, kSimMissingInputs},
      {"an OP_RETURN output", {{*taken, 1}}, kSimMissingInputs},
      {"a coin named twice", {{*taken, 3}, {*taken, 3}}, kSimDuplicateInputs},
  };
  for (const auto& c : cases) {
    vesk::tx::Transaction tx;
    for (const auto& [txid, vout] : c.inputs) tx.inputs.push_back(spending(txid, vout));
    tx.outputs.push_back(paying(1000, vesk::tx::p2pkh_script(key_hash(2))));
    const auto result = sim_broadcast(sim, raw(tx));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.refusal) << c.name;
    EXPECT_FALSE(sim_knows(sim, vesk::tx::txid(tx).hex())) << c.name;
    EXPECT_THAT(sim_list_coins(sim, own), ElementsAre(Utxo{*taken, 3, 40000})) << c.name;
    EXPECT_THAT(sim_list_coins(sim, address_of(2)), IsEmpty()) << c.name;
  }

  // The token output and the output to no address, with the change: taken, then spent.
  vesk::tx::Transaction second;
  for (const std::uint32_t vout : {0u, 2u, 3u}) second.inputs.push_back(spending(*taken, vout));
  second.outputs.push_back(paying(44000, vesk::tx::p2pkh_script(key_hash(2))));
  const auto spent = sim_broadcast(sim, raw(second));
  ASSERT_TRUE(spent) << spent.error();
  EXPECT_THAT(sim_list_coins(sim, own), IsEmpty());
  vesk::tx::Transaction again;
  again.inputs.push_back(spending(*taken, 0));
  again.outputs.push_back(paying(700, vesk::tx::p2pkh_script(key_hash(1))));
  EXPECT_EQ(sim_broadcast(sim, raw(again)).error(), kSimConflict);
}

TEST(SimChainTest, TheIdIsThatOfTheBytesBroadcast) {
  // An output with a fungible token amount (bitfield 0x10), which the transaction model drops:
  // the id must come from the bytes sent, not from the model written out again.
  SimChain sim(false);
  const vesk::Bytes bytes = *vesk::hex::decode(
      "02000000"
      "00"
      "01"
      "e803000000000000"
      "24ef" +
      std::string(64, '7') +
      "100551"
      "00000000");
  auto shown = vesk::crypto::sha256d(bytes).bytes();
  std::reverse(shown.begin(), shown.end());
  auto result = sim_broadcast(sim, bytes);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, vesk::hex::encode(shown));
  EXPECT_NE(*result, vesk::tx::txid(*vesk::tx::parse(bytes)).hex());
}

TEST(SimChainTest, UndecodableBytesChangeNothing) {
  SimChain sim(false);
  sim_fund(sim, address_of(1), 1000);
  for (const vesk::Bytes& bytes : {vesk::Bytes{}, vesk::Bytes{0x02, 0x00, 0x00}, vesk::Bytes(300, 0xff)}) {
    auto result = sim_broadcast(sim, bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "sim: could not decode transaction");
  }
  EXPECT_EQ(sim_list_coins(sim, address_of(1)).size(), 1u);
}

TEST(SimChainTest, PoisonedBooksAreLeftAlone) {
  SimChain sim(false);
  const std::string a = address_of(1);
  sim_fund(sim, a, 1000);
  try {
    auto guard = sim.ledger->books.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(sim.ledger->books.poisoned());

  const std::string refused = "sim: the simulated chain's books cannot be used: an earlier change failed";
  EXPECT_EQ(sim_fund(sim, a, 2000), std::unexpected(refused));
  EXPECT_THAT(sim_list_coins(sim, a), IsEmpty());
  vesk::tx::Transaction tx;
  tx.inputs.push_back(spending(funding_txid(a, 0), 1));
  tx.outputs.push_back(paying(900, vesk::tx::p2pkh_script(key_hash(1))));
  // Refused: a transaction the books never took is never answered as taken.
  EXPECT_EQ(sim_broadcast(sim, raw(tx)), std::unexpected(refused));
  // The counter moved even though the coin was not recorded.
  EXPECT_EQ(sim.ledger->counter.load(), 2u);
  EXPECT_FALSE(sim_knows(sim, vesk::tx::txid(tx).hex()));
  EXPECT_FALSE(sim_open(sim, address_of(2), 500));
}

// Two Worlds on one ledger: what either takes in, both see; each keeps its own sync ramp.
TEST(SimChainTest, ChainsOnOneLedgerShareTheirBooksAndKeepTheirRamps) {
  const auto start = SimChain::Clock::now();
  auto ledger = std::make_shared<SimLedger>();
  SimChain one(false, start, ledger);
  SimChain two(true, start - 1h, ledger);
  SimChain apart(true, start);
  const std::string a = address_of(1);
  const std::string b = address_of(2);
  sim_fund(one, a, 10000);

  vesk::tx::Transaction pay;
  pay.inputs.push_back(spending(funding_txid(a, 0), 1));
  pay.outputs.push_back(paying(6000, vesk::tx::p2pkh_script(key_hash(2))));
  pay.outputs.push_back(paying(3000, vesk::tx::p2pkh_script(key_hash(1))));
  const auto txid = sim_broadcast(two, raw(pay));
  ASSERT_TRUE(txid);
  for (SimChain* chain : {&one, &two}) {
    EXPECT_THAT(sim_list_coins(*chain, b), ElementsAre(Utxo{*txid, 0, 6000}));
    EXPECT_THAT(sim_list_coins(*chain, a), ElementsAre(Utxo{*txid, 1, 3000}));
    EXPECT_TRUE(sim_knows(*chain, *txid));
    EXPECT_EQ(sim_transaction(*chain, *txid), raw(pay));
  }
  EXPECT_THAT(sim_list_coins(apart, b), IsEmpty()) << "a chain of its own keeps its own books";
  EXPECT_FALSE(sim_knows(apart, *txid));
  EXPECT_EQ(sim_sync_status(one, start).progress, 0.0);
  EXPECT_EQ(sim_sync_status(two, start), (SyncStatus{100.0, 8}));
}

TEST(SimChainTest, EachDataFolderHasOneLedgerForTheProgramsLife) {
  const testing::TempDir root;
  std::filesystem::create_directories(root / "data");
  const auto ledger = sim_ledger_of(root / "data");
  EXPECT_EQ(sim_ledger_of(root / "data"), ledger);
  EXPECT_EQ(sim_ledger_of(root.path() / "data" / "." / ".." / "data"), ledger) << "one folder, however it is spelt";
  EXPECT_NE(sim_ledger_of(root / "other"), ledger);
}

// The first World of an address on a ledger credits the balance its Vesk saved, and a World
// opened again finds the books as they are.
TEST(SimChainTest, TheSavedBalanceIsCreditedAtTheFirstOpeningOnly) {
  SimChain sim(true);
  const std::string a = address_of(1);
  const std::string b = address_of(2);
  EXPECT_TRUE(sim_open(sim, a, 5000));
  EXPECT_FALSE(sim_open(sim, a, 5000)) << "opened again: its coin is already on the books";
  EXPECT_THAT(sim_list_coins(sim, a), ElementsAre(Utxo{funding_txid(a, 0), 1, 5000}));

  // Opened with nothing saved, then paid 3000 and saved so: opened again, it still holds 3000.
  EXPECT_FALSE(sim_open(sim, b, 0));
  vesk::tx::Transaction pay;
  pay.inputs.push_back(spending(funding_txid(a, 0), 1));
  pay.outputs.push_back(paying(3000, vesk::tx::p2pkh_script(key_hash(2))));
  ASSERT_TRUE(sim_broadcast(sim, raw(pay)));
  EXPECT_FALSE(sim_open(sim, b, 3000));
  EXPECT_EQ(total_value(sim_list_coins(sim, b)), 3000u);
  EXPECT_THAT(sim_list_coins(sim, a), IsEmpty());
}

// What the saved state says the Vesk holds in tokens is held for it where the books do not know
// it (a ledger that started after the Vesk, or was lost), so its covenant can still be spent.
TEST(SimChainTest, TheSavedTokensAreHeldAtTheFirstOpeningWhereTheBooksLackThem) {
  SimChain sim(true);
  const std::string a = address_of(1);
  sim_fund(sim, a, 9000);
  vesk::tx::Transaction known;
  known.inputs.push_back(spending(funding_txid(a, 0), 1));
  known.outputs.push_back(paying(8000, vesk::tx::p2pkh_script(key_hash(1))));
  const auto known_txid = sim_broadcast(sim, raw(known));
  ASSERT_TRUE(known_txid);
  const std::string covenant(64, 'c');

  EXPECT_FALSE(sim_open(sim, a, 0, {covenant, *known_txid, "not hex"}));
  {
    const auto books = sim.ledger->books.lock();
    EXPECT_THAT(books->held, ElementsAre(SimOutpoint{covenant, 0})) << "only what the books lack";
  }
  vesk::tx::Transaction melt;
  melt.inputs.push_back(spending(covenant, 0));
  melt.inputs.push_back(spending(*known_txid, 0));
  melt.outputs.push_back(paying(8500, vesk::tx::p2pkh_script(key_hash(2))));
  ASSERT_TRUE(sim_broadcast(sim, raw(melt)));
  EXPECT_TRUE(sim.ledger->books.lock()->held.empty());

  // Opened again with the same saved state: the covenant is spent, nothing comes back.
  EXPECT_FALSE(sim_open(sim, a, 8000, {covenant}));
  EXPECT_TRUE(sim.ledger->books.lock()->held.empty());
  EXPECT_THAT(sim_list_coins(sim, a), IsEmpty());
}

// ---- the ledger kept in the data folder ----

class SimLedgerFile : public ::testing::Test {
 protected:
  // The ledger of the data folder as a new run of the program reads it, with what it printed.
  std::shared_ptr<SimLedger> start(std::string* out = nullptr, std::string* err = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto ledger = load_sim_ledger(data_.path());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string failed = ::testing::internal::GetCapturedStderr();
    if (out != nullptr) *out = printed;
    if (err != nullptr) *err = failed;
    return ledger;
  }
  std::filesystem::path file() const { return data_ / "sim-ledger.json"; }

  const testing::TempDir data_;
  const std::string own_ = address_of(1);
  const std::string outside_ = address_of(9);
};

TEST_F(SimLedgerFile, APaymentOutsideAndItsTransactionOutliveTheRun) {
  std::string out, err;
  SimChain first(true, SimChain::Clock::now(), start(&out, &err));
  EXPECT_EQ(out, "dozez: simulated chain: no ledger in " + data_.path().string() + " yet \u2014 starting an empty one\n");
  EXPECT_EQ(err, "");
  ASSERT_TRUE(sim_open(first, own_, 10000, {std::string(64, 'c')}));
  vesk::tx::Transaction pay;
  pay.inputs.push_back(spending(funding_txid(own_, 0), 1));
  pay.outputs.push_back(paying(6000, vesk::tx::p2pkh_script(key_hash(9))));
  pay.outputs.push_back(paying(3000, vesk::tx::p2pkh_script(key_hash(1))));
  const auto txid = sim_broadcast(first, raw(pay));
  ASSERT_TRUE(txid) << txid.error();

  SimChain next(true, SimChain::Clock::now(), start(&out, &err));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_THAT(sim_list_coins(next, outside_), ElementsAre(Utxo{*txid, 0, 6000}));
  EXPECT_THAT(sim_list_coins(next, own_), ElementsAre(Utxo{*txid, 1, 3000}));
  EXPECT_TRUE(sim_knows(next, *txid));
  EXPECT_EQ(sim_transaction(next, *txid), raw(pay));
  EXPECT_EQ(next.ledger->books.lock()->held, (std::set<SimOutpoint>{{std::string(64, 'c'), 0}}));
  // The Vesk's saved balance is on the books already: its next opening credits nothing.
  EXPECT_FALSE(sim_open(next, own_, 3000, {std::string(64, 'c')}));
  EXPECT_EQ(total_value(sim_list_coins(next, own_)), 3000u);
  // The spent coin stays spent, and the funding counter goes on where it stood.
  vesk::tx::Transaction twice;
  twice.inputs.push_back(spending(funding_txid(own_, 0), 1));
  twice.outputs.push_back(paying(9000, vesk::tx::p2pkh_script(key_hash(9))));
  EXPECT_EQ(sim_broadcast(next, raw(twice)).error(), kSimConflict);
  sim_fund(next, own_, 500);
  EXPECT_THAT(sim_list_coins(next, own_), ElementsAre(Utxo{*txid, 1, 3000}, Utxo{funding_txid(own_, 1), 1, 500}));
  EXPECT_FALSE(std::filesystem::exists(data_ / "sim-ledger.json.damaged"));
}

TEST_F(SimLedgerFile, ADamagedLedgerIsMovedAsideAndTheBooksStartEmpty) {
  // One kept earlier under the first name: never overwritten.
  testing::write_text(data_ / "sim-ledger.json.damaged", "earlier");
  vesk::tx::Transaction pay;
  pay.inputs.push_back(spending(std::string(64, 'a'), 1));
  pay.outputs.push_back(paying(6000, vesk::tx::p2pkh_script(key_hash(9))));
  const std::string hex = vesk::hex::encode(raw(pay));
  const std::string rows = R"("counter":1,"opened":[],"coins":[],"held":[],)";
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"no JSON", "{\"counter\":", "is damaged (syntax error while parsing value"},
      {"a key missing", "{\"counter\":1}", "is damaged (missing field `opened`"},
      {"a negative count", "{\"counter\":-1" + rows.substr(11) + "\"transactions\":[]}", "is damaged (counter: invalid value"},
      {"a transaction under another txid",
       "{" + rows + R"("transactions":[{"txid":")" + std::string(64, 'f') + R"(","hex":")" + hex + "\"}]}",
       "is damaged (transactions[0] is not the transaction its txid names)"},
      {"a transaction that is not hex",
       "{" + rows + R"("transactions":[{"txid":")" + vesk::tx::txid(pay).hex() + R"(","hex":"zz"}]})",
       "is damaged (transactions[0] is not the transaction its txid names)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    testing::write_text(file(), c.text);
    std::string out, err;
    SimChain sim(true, SimChain::Clock::now(), start(&out, &err));
    const std::string kept = "sim-ledger.json.damaged." + std::to_string(i + 1);
    EXPECT_EQ(out, "") << c.name;
    EXPECT_THAT(err, ::testing::StartsWith("dozez: sim-ledger.json " + c.reason)) << c.name;
    EXPECT_THAT(err, ::testing::EndsWith(" \u2014 preserving as " + kept + "\n")) << c.name;
    EXPECT_EQ(std::ranges::count(err, '\n'), 1) << c.name;
    EXPECT_EQ(testing::read_text(data_ / kept), c.text) << c.name;
    EXPECT_TRUE(sim.ledger->books.lock()->transactions.empty()) << c.name;
    EXPECT_EQ(sim.ledger->counter.load(), 0u) << c.name;

    // The new books are kept in the file's place.
    EXPECT_TRUE(sim_open(sim, own_, 700));
    SimChain reread(true, SimChain::Clock::now(), start());
    EXPECT_THAT(sim_list_coins(reread, own_), ElementsAre(Utxo{funding_txid(own_, 0), 1, 700})) << c.name;
  }
  EXPECT_EQ(testing::read_text(data_ / "sim-ledger.json.damaged"), "earlier");
}

// A file that cannot be read (here a link that leads round in a loop) may hold books that read
// again once mended: the run keeps its books in memory and never writes there.
TEST_F(SimLedgerFile, AnUnreadableLedgerIsNeverWrittenOver) {
  std::filesystem::create_symlink(file().filename(), file());
  std::string out, err;
  SimChain sim(true, SimChain::Clock::now(), start(&out, &err));
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, ::testing::StartsWith("dozez: cannot read " + file().string() + ": "));
  EXPECT_THAT(err, ::testing::EndsWith(" \u2014 the simulated chain starts empty and keeps nothing this run\n"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(sim_open(sim, own_, 700));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(sim_list_coins(sim, own_), ElementsAre(Utxo{funding_txid(own_, 0), 1, 700}));
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
}

// A change whose ledger cannot be written (here a folder in the file's place, which stops the
// rename whatever the permissions) is refused and leaves the books as they were: what they show
// is what the next start reads.
TEST_F(SimLedgerFile, AChangeThatCannotBeWrittenIsRefusedAndTheBooksStayAsTheyWere) {
  SimChain sim(true, SimChain::Clock::now(), start());
  ASSERT_TRUE(sim_open(sim, own_, 10000));
  vesk::tx::Transaction pay;
  pay.inputs.push_back(spending(funding_txid(own_, 0), 1));
  pay.outputs.push_back(paying(6000, vesk::tx::p2pkh_script(key_hash(9))));
  pay.outputs.push_back(paying(3000, vesk::tx::p2pkh_script(key_hash(1))));
  const std::string txid = vesk::tx::txid(pay).hex();
  const std::string stranger = address_of(7);

  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  ::testing::internal::CaptureStderr();
  const auto sent = sim_broadcast(sim, raw(pay));
  const auto funded = sim_fund(sim, own_, 500);
  const bool credited = sim_open(sim, stranger, 700);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(sent) << "taken in although its books were never written";
  EXPECT_THAT(sent.error(), ::testing::StartsWith(std::string(kSimUnwritten) + " ("));
  ASSERT_FALSE(funded);
  EXPECT_THAT(funded.error(), ::testing::StartsWith(std::string(kSimUnwritten) + " ("));
  EXPECT_FALSE(credited);
  EXPECT_EQ(std::ranges::count(err, '\n'), 3) << err;
  EXPECT_THAT(err, ::testing::StartsWith("dozez: cannot write " + file().string() + ": "));
  EXPECT_THAT(sim_list_coins(sim, own_), ElementsAre(Utxo{funding_txid(own_, 0), 1, 10000})) << "coins unchanged";
  EXPECT_THAT(sim_list_coins(sim, outside_), IsEmpty()) << "nothing credited";
  EXPECT_THAT(sim_list_coins(sim, stranger), IsEmpty());
  EXPECT_FALSE(sim_knows(sim, txid));
  using Entries = std::vector<std::filesystem::directory_entry>;
  EXPECT_EQ(Entries(std::filesystem::directory_iterator(data_.path()), std::filesystem::directory_iterator()),
            Entries{std::filesystem::directory_entry(file())})
      << "no temporary file left";

  // Once the file can be written again the same transaction is taken in, and outlives the run.
  std::filesystem::remove(file());
  ASSERT_EQ(sim_broadcast(sim, raw(pay)), txid);
  EXPECT_TRUE(sim_open(sim, stranger, 700)) << "the refused opening did not count";
  SimChain next(true, SimChain::Clock::now(), start());
  EXPECT_THAT(sim_list_coins(next, outside_), ElementsAre(Utxo{txid, 0, 6000}));
  EXPECT_THAT(sim_list_coins(next, own_), ElementsAre(Utxo{txid, 1, 3000}));
  EXPECT_EQ(total_value(sim_list_coins(next, stranger)), 700u);
}

// Changes made at once from many threads all reach the file: none is written over by an older
// state of the books.
TEST_F(SimLedgerFile, ChangesAtOnceAllReachTheFile) {
  SimChain sim(true, SimChain::Clock::now(), start());
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sim_fund(sim, address_of(static_cast<std::uint8_t>(10 + t)), 1000));
      });
    }
  }
  SimChain next(true, SimChain::Clock::now(), start());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(sim_list_coins(next, address_of(static_cast<std::uint8_t>(10 + t))).size(), std::size_t{kEach}) << t;
  }
}

TEST(SimChainTest, SyncRamp) {
  const auto start = SimChain::Clock::now();
  SimChain ramping(false, start);
  struct Case {
    std::chrono::milliseconds elapsed;
    double progress;
    std::uint8_t peers;
  };
  for (const Case& c : {Case{0ms, 0.0, 1}, Case{4999ms, 4.999 / 45 * 100, 1}, Case{10s, 10.0 / 45 * 100, 3},
                        Case{35s, 35.0 / 45 * 100, 8}, Case{45s, 100.0, 8}, Case{1h, 100.0, 8}}) {
    const SyncStatus status = sim_sync_status(ramping, start + c.elapsed);
    EXPECT_NEAR(status.progress, c.progress, 1e-9) << c.elapsed.count();
    EXPECT_EQ(status.peers, c.peers) << c.elapsed.count();
  }
  SimChain synced(true, start);
  EXPECT_EQ(sim_sync_status(synced, start), (SyncStatus{100.0, 8}));
}

}  // namespace
}  // namespace dozez::chain
