#include "chain/sim.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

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
  tx.inputs.push_back(spending(std::string(64, 'e'), 0));  // matches no coin: taken silently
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

  // The same transaction again: nothing left to spend, its outputs appended once more.
  ASSERT_TRUE(sim_broadcast(sim, raw(next)));
  EXPECT_THAT(sim_list_coins(sim, own), ElementsAre(Utxo{*second, 0, 139000}, Utxo{*second, 0, 139000}));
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

  sim_fund(sim, a, 2000);
  EXPECT_THAT(sim_list_coins(sim, a), IsEmpty());
  vesk::tx::Transaction tx;
  tx.inputs.push_back(spending(funding_txid(a, 0), 1));
  tx.outputs.push_back(paying(900, vesk::tx::p2pkh_script(key_hash(1))));
  auto result = sim_broadcast(sim, raw(tx));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, vesk::tx::txid(tx).hex());
  // The counter moved even though the coin was not recorded.
  EXPECT_EQ(sim.ledger->counter.load(), 2u);
  EXPECT_FALSE(sim_knows(sim, *result));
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

// The ledger starts empty with each run of the program: the first World of an address credits
// the balance its Vesk saved, and a World opened again finds the books as they are.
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
