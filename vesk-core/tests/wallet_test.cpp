// Tidy, send and sweep: output rules, change threshold, error texts and their order, signing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "own_spend_check.hpp"
#include "vesk/hex.hpp"
#include "vesk/wallet.hpp"

using namespace vesk;
using own_spend::filled_txid;
using own_spend::kKeyOneScript;
using own_spend::signed_by_key_one;
using own_spend::unhex;

namespace {

// Adding 1 to this value wraps an unsigned 64-bit sum to 0, which is how the cases below provoke
// overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The id fills the whole txid, so each coin can be picked out in the expected hex: 0x11 shows up
// there as 32 bytes of 11. The vout tells apart coins that share an id.
tx::Coin coin(std::uint8_t id, std::uint32_t vout, std::uint64_t value) {
  return tx::Coin{{filled_txid(id), vout}, value};
}

// Every token made here has the same 0xc0-filled id and the mutable capability. Only the 59 filler
// bytes, the outpoint and the value differ, so a signature check against the wrong coin's token
// can be told from the right one.
tx::TokenCoin token_coin(std::uint8_t id, std::uint32_t vout, std::uint64_t value) {
  tx::TokenData token{filled_txid(0xc0), tx::NftCapability::Mutable, Bytes(59, id)};
  return tx::TokenCoin{token, value, {filled_txid(id), vout}};
}

// A payment to a foreign P2PKH script.
wallet::Payment pay(std::uint64_t value) {
  // Forty hex digits e are the 20 hash bytes between the P2PKH opcodes. They differ from the hash
  // in kKeyOneScript, so a payment output cannot be mistaken for change.
  return {value, unhex("76a914" + std::string(40, 'e') + "88ac")};
}

// Comparing whole transactions as hex makes a failure readable and pins the byte layout as well as
// the field values.
std::string hex_of(const tx::Transaction& t) { return hex::encode(tx::serialize(t)); }

// The shape every builder shares: version 2, lock time 0, the given outpoints in order with
// sequence 0xFFFFFFFE, and no output carrying a token.
void expect_plain_shape(const tx::Transaction& t, const std::vector<tx::Outpoint>& prevouts) {
  EXPECT_EQ(t.version, 2u);
  EXPECT_EQ(t.lock_time, 0u);
  // The sizes must agree before the loop indexes both lists. A fatal assertion in a helper leaves
  // only the helper, so the calling test still runs on after it.
  ASSERT_EQ(t.inputs.size(), prevouts.size());
  for (std::size_t i = 0; i < prevouts.size(); ++i) {
    EXPECT_EQ(t.inputs[i].prevout, prevouts[i]) << "input " << i;
    // In the serialised hex this appears little-endian, as feffffff at the end of each input.
    EXPECT_EQ(t.inputs[i].sequence, 0xFFFFFFFEu);
  }
  for (const auto& o : t.outputs) EXPECT_FALSE(o.token.has_value());
  // The round trip catches a field that is written but not read back, or read back differently.
  EXPECT_EQ(tx::parse(tx::serialize(t)), t);
}

}  // namespace

// One coin of 1,000 less a fee of 400 leaves a single output of 600 to the key's own script. Tidy
// takes no payments, so there is no change output to look for.
TEST(WalletTidy, PaysCoinLessFeeToOwnAddressAsOutputZero) {
  const SecretKey key = own_spend::key_one();
  const tx::Coin c = coin(0x11, 3, 1000);
  auto t = wallet::build_tidy(c, key, 400);
  // The streamed error text is evaluated only when the assertion fails, so reading it here does
  // not touch the error of a successful build.
  ASSERT_TRUE(t) << t.error();
  expect_plain_shape(*t, {c.outpoint});
  ASSERT_EQ(t->outputs.size(), 1u);
  // 600 is 0x0258, which the expected bytes below hold as 5802000000000000.
  EXPECT_EQ(t->outputs[0].value, 600u);
  EXPECT_EQ(hex::encode(t->outputs[0].script_pubkey), kKeyOneScript);
  // The spent coin's value has to be handed to the check because a serialised input names only the
  // outpoint, not the amount.
  EXPECT_TRUE(signed_by_key_one(*t, 0, 1000, std::nullopt));
  // The whole transaction, signatures included: RFC 6979 nonces make them fixed.
  EXPECT_EQ(hex_of(*t),
      "02000000011111111111111111111111111111111111111111111111111111111111111111030000006a4730"
      "44022001203c01a1b94448e64b0832f8557b60c7053e61df8848c9e4bfee86633953c40220582c7853086894"
      "716700b7afc1071b14df373627c24bb1cfb3f418167bec3cc641210279be667ef9dcbbac55a06295ce870b07"
      "029bfcdb2dce28d959f2815b16f81798feffffff0158020000000000001976a914751e76e8199196d454941c"
      "45d1b3a323f1433bd688ac00000000");
}

// The smallest output accepted is 546: 1,000 − 454 is built, 1,000 − 455 = 545 is refused as dust.
// A fee equal to the coin still counts as dust, with output 0; one more changes the error to a
// coin that is too small.
TEST(WalletTidy, FeeAndDustBoundaries) {
  const SecretKey key = own_spend::key_one();
  struct Case {
    std::uint64_t value, fee;
    std::string error;  // empty: built
  };
  // The kMax fee shows why fee and value must be compared before subtracting: 1,000 − kMax wraps
  // to 1,001, which would pass the dust limit. The kMax coin proves the other end, where a huge
  // value less a huge fee leaves exactly 546.
  const std::vector<Case> cases = {
      {1000, 454, ""},
      {1000, 455, "tidy output 545 would be dust"},
      {1000, 1000, "tidy output 0 would be dust"},
      {1000, 1001, "utxo too small to cover the tidy fee"},
      {1000, kMax, "utxo too small to cover the tidy fee"},
      {kMax, kMax - 546, ""},
      {546, 0, ""},
  };
  for (const auto& c : cases) {
    auto t = wallet::build_tidy(coin(0x11, 0, c.value), key, c.fee);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.value << " - " << c.fee << ": " << t.error();
      // The full difference must arrive in the output, so no value beyond the requested fee is
      // lost.
      EXPECT_EQ(t->outputs.at(0).value, c.value - c.fee);
    } else {
      ASSERT_FALSE(t) << c.value << " - " << c.fee;
      EXPECT_EQ(t.error(), c.error);
    }
  }
}

// The coins total 55,000. Payments of 10,000 and 546 plus the fee of 300 leave 44,154 as change,
// which goes back to the key's own script behind the payments, whose order is kept.
TEST(WalletSend, SpendsEveryCoinInOrderWithChangeLast) {
  const SecretKey key = own_spend::key_one();
  // The first coin alone would cover the payments; all three are still spent.
  const std::vector<tx::Coin> coins = {coin(0x21, 1, 50'000), coin(0x22, 0, 2'000),
                                       coin(0x23, 7, 3'000)};
  auto t = wallet::build_send(coins, key, {pay(10'000), pay(546)}, 300);
  ASSERT_TRUE(t) << t.error();
  expect_plain_shape(*t, {coins[0].outpoint, coins[1].outpoint, coins[2].outpoint});
  ASSERT_EQ(t->outputs.size(), 3u);
  // pay(0) is called just for its script. Comparing the whole output also checks that its token
  // slot is empty.
  EXPECT_EQ(t->outputs[0], (tx::TxOutput{10'000, std::nullopt, pay(0).script_pubkey}));
  EXPECT_EQ(t->outputs[1].value, 546u);
  // 44,154 is 0xAC7A, seen in the expected bytes as 7aac000000000000.
  EXPECT_EQ(t->outputs[2].value, 55'000u - 10'000 - 546 - 300);
  EXPECT_EQ(hex::encode(t->outputs[2].script_pubkey), kKeyOneScript);
  for (std::size_t i = 0; i < coins.size(); ++i) {
    // Each input is checked against its own coin's value, so signing with a neighbour's amount
    // would fail.
    EXPECT_TRUE(signed_by_key_one(*t, i, coins[i].value, std::nullopt));
  }
  EXPECT_EQ(hex_of(*t),
      "02000000032121212121212121212121212121212121212121212121212121212121212121010000006b4830"
      "45022100d9a6d477f7de51b74bec78ea2387f852b99a7f61295a67dc77f3459de364a5c802200f6f68a992f9"
      "2d466b5d15e54debcaf352b2faf2ec0512d6b73a06cd6d0d44ba41210279be667ef9dcbbac55a06295ce870b"
      "07029bfcdb2dce28d959f2815b16f81798feffffff2222222222222222222222222222222222222222222222"
      "222222222222222222000000006a47304402200b7ccd9d4c4eb8bf269cab7eea74dc2691a97ea32f00976525"
      "715ea4dcd028b702202d3530d6701a22468fbfe00b87e811d91b72a7e829810bfc3665e8fe025dd341412102"
      "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798feffffff2323232323232323"
      "232323232323232323232323232323232323232323232323070000006a47304402201ad2202fe35ac316127c"
      "e253a1c72ac2078c32711ece8d420c76d121b6545ee80220163330f6733ae97f599c9d208d3cdcb743d66e58"
      "8b520384558413ae214eaf9141210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16"
      "f81798feffffff0310270000000000001976a914eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee88ac2202"
      "0000000000001976a914eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee88ac7aac0000000000001976a914"
      "751e76e8199196d454941c45d1b3a323f1433bd688ac00000000");
}

// Change is made only from 546 up. A remainder of 0 or 545 gives no second output; in the 545 case
// the transaction pays 1,000 out of 1,745, so the real fee becomes 745 instead of 200.
TEST(WalletSend, ChangeAboveDustOnly) {
  const SecretKey key = own_spend::key_one();
  struct Case {
    std::uint64_t available;
    std::size_t outputs;
  };
  // Payment 1,000 and fee 200: the remainder is available − 1,200.
  for (const Case c : {Case{1200, 1}, Case{1200 + 545, 1}, Case{1200 + 546, 2}}) {
    auto t = wallet::build_send({coin(0x31, 0, c.available)}, key, {pay(1000)}, 200);
    ASSERT_TRUE(t) << t.error();
    ASSERT_EQ(t->outputs.size(), c.outputs) << c.available;
    if (c.outputs == 2) {
      // The change is the whole remainder, 1,746 − 1,200, with nothing deducted for the extra
      // output.
      EXPECT_EQ(t->outputs[1].value, 546u);
    }
  }
}

// Several inputs break more than one rule at once, so the expected text also fixes which check
// comes first.
TEST(WalletSend, ErrorsInTheirOrder) {
  const SecretKey key = own_spend::key_one();
  const std::vector<tx::Coin> one = {coin(0x41, 0, 5'000)};
  struct Case {
    std::string name;
    std::vector<tx::Coin> coins;
    std::vector<wallet::Payment> payments;
    std::uint64_t fee;
    std::string error;
  };
  // With no coins and a payment of kMax plus fee 1, the empty list is reported before the
  // overflow. kMax / 2 + 1 is 2^63, so two such payments sum to 2^64 and wrap to 0. A fee of kMax
  // without payments still fits in 64 bits and is therefore compared with the 5,000 available. In
  // the last shortfall case 4,000 + 1,001 is 5,001, one more than the coin holds.
  const std::vector<Case> cases = {
      {"no coins before overflow", {}, {pay(kMax)}, 1, "no spendable coins"},
      {"payment plus fee", one, {pay(kMax)}, 1, "amount overflow"},
      {"two payments", one, {pay(kMax / 2 + 1), pay(kMax / 2 + 1)}, 0, "amount overflow"},
      {"fee alone fits", one, {}, kMax, "not enough funds to cover the amount plus fee"},
      {"one short", one, {pay(4'000)}, 1'001, "not enough funds to cover the amount plus fee"},
      // Coins whose sum wraps must not pass as a small total with huge change.
      {"coin sum wraps", {coin(0x41, 0, kMax), coin(0x42, 0, 2)}, {pay(1000)}, 0,
       "amount overflow"},
  };
  for (const auto& c : cases) {
    auto t = wallet::build_send(c.coins, key, c.payments, c.fee);
    // This must stop the test before error() is read, since a successful build has no error to
    // give.
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error(), c.error) << c.name;
  }
  // Exactly enough: no change, nothing left to the fee beyond it.
  auto exact = wallet::build_send(one, key, {pay(4'000)}, 1'000);
  ASSERT_TRUE(exact) << exact.error();
  // 4,000 + 1,000 uses up the 5,000 exactly, so the remainder is 0 and only the payment is left.
  EXPECT_EQ(exact->outputs.size(), 1u);
}

// Plain and token coins are added into one total: 4,000 + 1,200 + 800 = 6,000. The payment of
// 5,500 and the fee of 500 use it up, so no change follows the two given outputs.
TEST(WalletSweep, SpendsPlainThenTokenCoinsAndDropsTheTokens) {
  const SecretKey key = own_spend::key_one();
  const std::vector<tx::Coin> coins = {coin(0x51, 2, 4'000)};
  const std::vector<tx::TokenCoin> tokens = {token_coin(0x52, 0, 1'200),
                                             token_coin(0x53, 1, 800)};
  // What the daemon sends: everything less the fee, then a zero-value OP_RETURN.
  const std::vector<wallet::Payment> payments = {
      pay(6'000 - 500), {0, tx::op_return_script(as_bytes("melt"))}};
  auto t = wallet::build_sweep(coins, tokens, key, payments, 500);
  ASSERT_TRUE(t) << t.error();
  // Plain coins come first, then token coins, each in the order given. The shape check also
  // asserts that no output carries a token, which is what drops them.
  expect_plain_shape(*t, {coins[0].outpoint, tokens[0].outpoint, tokens[1].outpoint});
  ASSERT_EQ(t->outputs.size(), 2u);
  EXPECT_EQ(t->outputs[0].value, 5'500u);
  // The zero-value output passes through as given, so the 546 limit on change is not applied to
  // payments here.
  EXPECT_EQ(t->outputs[1].value, 0u);
  EXPECT_TRUE(signed_by_key_one(*t, 0, 4'000, std::nullopt));
  // For a token coin the check needs both the value and the token of that very coin; the two
  // tokens differ in their 59 filler bytes.
  EXPECT_TRUE(signed_by_key_one(*t, 1, 1'200, tokens[0].token));
  EXPECT_TRUE(signed_by_key_one(*t, 2, 800, tokens[1].token));
  // The token is part of what a token coin's signature covers.
  EXPECT_FALSE(signed_by_key_one(*t, 1, 1'200, std::nullopt));
  EXPECT_EQ(hex_of(*t),
      "02000000035151515151515151515151515151515151515151515151515151515151515151020000006b4830"
      "45022100b41516afa4bf14446a9917bb2b74655e922e6771c09f52edd9589ba5c4193bad02204526f1fec042"
      "0301af6c56df29f14cbaaf6f4e8fcf8f2b21b52075364cd98d1041210279be667ef9dcbbac55a06295ce870b"
      "07029bfcdb2dce28d959f2815b16f81798feffffff5252525252525252525252525252525252525252525252"
      "525252525252525252000000006b4830450221008f8df171bd44feea797ef3cf67fb95e6a65e50a10990e06b"
      "07e9001e64db260e02202e5d1d6de58460cc0c869ae543c8626c13f82ff7d5bc12bccdc462737252ac954121"
      "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798feffffff53535353535353"
      "53535353535353535353535353535353535353535353535353010000006a4730440220050d68e2de189e647b"
      "96538df6ab62ae28a79af189e6bb6ce31e1df6269084480220125b544fd2c8cf36ebb06eb0f49fa4e837960e"
      "0dafc6d6f4c163f09e9c4bcafa41210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b"
      "16f81798feffffff027c150000000000001976a914eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee88ac00"
      "00000000000000066a046d656c7400000000");
}

// An empty plain list is fine as long as a token coin is present. 10,000 − 1,000 − 300 leaves
// 8,700, which returns to the own script as plain change.
TEST(WalletSweep, TokenCoinsAloneAndErrors) {
  const SecretKey key = own_spend::key_one();
  const std::vector<tx::TokenCoin> tokens = {token_coin(0x61, 0, 10'000)};
  auto only_tokens = wallet::build_sweep({}, tokens, key, {pay(1'000)}, 300);
  ASSERT_TRUE(only_tokens) << only_tokens.error();
  expect_plain_shape(*only_tokens, {tokens[0].outpoint});
  ASSERT_EQ(only_tokens->outputs.size(), 2u);
  EXPECT_EQ(only_tokens->outputs[1].value, 8'700u);
  EXPECT_EQ(hex::encode(only_tokens->outputs[1].script_pubkey), kKeyOneScript);
  EXPECT_TRUE(signed_by_key_one(*only_tokens, 0, 10'000, tokens[0].token));

  // The payment and fee would overflow too, so this fixes the order: no coins is reported first.
  // The next call repeats the amounts with a coin and gets the overflow.
  auto none = wallet::build_sweep({}, {}, key, {pay(kMax)}, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no coins to sweep");
  auto overflow = wallet::build_sweep({}, tokens, key, {pay(kMax)}, 1);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "amount overflow");
  // The overflow check has to span both lists: kMax + 10,000 wraps to 9,999, which would look like
  // enough for a payment of 1.
  auto wraps = wallet::build_sweep({coin(0x62, 0, kMax)}, tokens, key, {pay(1)}, 0);
  ASSERT_FALSE(wraps);
  EXPECT_EQ(wraps.error(), "amount overflow");
  // 1 + 10,000 = 10,001 stands against 10,000 + 2 = 10,002, so the sweep is short by one.
  auto short_by_one = wallet::build_sweep({coin(0x62, 0, 1)}, tokens, key, {pay(10'000)}, 2);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error(), "not enough funds to cover the amount plus fee");
}

// Signatures with a random nonce would differ between two runs; equal bytes show that neither
// nonces nor input order vary.
TEST(Wallet, BuildingTwiceGivesTheSameBytes) {
  const SecretKey key = own_spend::key_one();
  const std::vector<tx::Coin> coins = {coin(0x71, 0, 9'000), coin(0x72, 4, 1'000)};
  const std::vector<tx::TokenCoin> tokens = {token_coin(0x73, 0, 800)};
  // The results are dereferenced unchecked because the amounts suffice: 9,000 − 250 here, 10,000 −
  // 950 for the send and 10,800 − 950 for the sweep.
  EXPECT_EQ(hex_of(*wallet::build_tidy(coins[0], key, 250)),
            hex_of(*wallet::build_tidy(coins[0], key, 250)));
  EXPECT_EQ(hex_of(*wallet::build_send(coins, key, {pay(700)}, 250)),
            hex_of(*wallet::build_send(coins, key, {pay(700)}, 250)));
  EXPECT_EQ(hex_of(*wallet::build_sweep(coins, tokens, key, {pay(700)}, 250)),
            hex_of(*wallet::build_sweep(coins, tokens, key, {pay(700)}, 250)));
}
