// The covenant's transaction builders: layouts, fees, errors and order, golden bytes, and every
// input run through a script evaluator against the coin it spends.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "script_vm.hpp"
#include "support/vectors.hpp"
#include "vesk/covenant.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"

using namespace vesk;
using vesk_test::read_vectors;
using vesk_test::unhex;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Comparing hex strings rather than byte vectors makes a failed expectation readable.
std::string hx(ByteView b) { return hex::encode(b); }

Bytes to_bytes(std::string_view s) {
  const ByteView v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}

// Consecutive bytes, so pattern(0x11) runs from 11 to 30 in hex. Since no two bytes are equal, a
// reversed or shifted copy shows up, which a constant fill would hide. The cast wraps past 0xff
// for high starts.
ByteArray<32> pattern(std::uint8_t start) {
  ByteArray<32> a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

tx::Txid pattern_txid(std::uint8_t start) { return tx::Txid(pattern(start)); }

// Whole serialized transactions, one "name hex" pair a line.
std::map<std::string, std::string> golden() {
  // A row with a name alone maps to an empty string, and so does a name that is absent when looked
  // up with []. Either way the comparison with a real transaction fails rather than being skipped.
  std::map<std::string, std::string> out;
  for (const auto& row : read_vectors("covenant_golden.txt")) out[row[0]] = row.size() > 1 ? row[1] : "";
  return out;
}

// Fixed keys and coins: the Vesk's key, the oracle's key, a genesis funding coin, the covenant
// coin that genesis made, and a fee coin for the later acts.
class CovenantBuild : public ::testing::Test {
 protected:
  // The members below are initialized in the order they are declared, and later ones read earlier
  // ones: the public keys need the secret keys, redeem needs oracle_key, key_hash needs vesk_key
  // and own needs key_hash. Moving a line up past its source would read an object not yet built.
  const SecretKey vesk =
      *SecretKey::parse(unhex("0c286a0e33cc963f0f756b34407511ffb0218e930fb39d63403e69533909a611"));
  const SecretKey oracle =
      *SecretKey::parse(unhex("0000000000000000000000000000000000000000000000000000000000000003"));
  const PublicKey oracle_key = oracle.public_key();
  const PublicKey vesk_key = vesk.public_key();
  // Only the oracle's key goes into the script. The Vesk's key is tied in through the hash held in
  // the commitment, which is why the tests below vary that hash separately.
  const Bytes redeem = *covenant::redeem_script(oracle_key.view());
  const crypto::Hash160 key_hash = identity::hash160(vesk_key.view());
  const Bytes own = tx::p2pkh_script(key_hash);

  // The index must be 0: the genesis turns this coin's txid into a token category, and the builder
  // refuses another index.
  const tx::Coin genesis_coin{{pattern_txid(0x11), 0}, 50'000};
  // Index 1 is deliberate variety: later acts create no category, so the index 0 rule does not
  // apply to the coin that pays their fee.
  const tx::Coin fee_coin{{pattern_txid(0x33), 1}, 20'000};
  const ByteArray<32> digest = pattern(0x80);
  const Bytes inscription = to_bytes("VESK GENESIS Ada 1a2b3c4d: hello, world");

  // The base state. Points, level, version and reserved keep their defaults, and the key hash must
  // be that of the signing key or the covenant refuses the spend.
  covenant::StateCommitment born() const {
    covenant::StateCommitment c;
    c.merkle_root = crypto::Hash256(pattern(0x40));
    c.key_hash = key_hash;
    return c;
  }

  // Differs from born() in the root alone, a change that a checkpoint may make without the oracle.
  covenant::StateCommitment checkpointed() const {
    covenant::StateCommitment c = born();
    c.merkle_root = crypto::Hash256(pattern(0x60));
    return c;
  }

  // Differs from born() in points and level alone, the fields that a checkpoint may not touch and
  // a level-up needs the oracle's signature for.
  covenant::StateCommitment levelled() const {
    covenant::StateCommitment c = born();
    c.points = 300;
    c.level = 2;
    return c;
  }

  // The category is the genesis coin's txid, just as the genesis builder would set it, and the
  // commitment is the serialized born state.
  tx::TokenData state_nft() const {
    const auto bytes = born().to_bytes();
    return {genesis_coin.outpoint.txid, tx::NftCapability::Mutable,
            Bytes(bytes.begin(), bytes.end())};
  }

  // The outpoint is a made-up txid, not the id of the genesis built in these tests, so the golden
  // bytes of later acts do not change when the genesis does.
  tx::TokenCoin covenant_coin() const { return {state_nft(), 1'200, {pattern_txid(0x22), 0}}; }

  // The same coin as the evaluator sees it. Value and token must match covenant_coin(), because
  // both are signed; a mismatch would fail the signature and hide what the covenant itself says.
  tx::TxOutput covenant_utxo() const {
    const auto coin = covenant_coin();
    return {coin.value, coin.token, covenant::locking_script(redeem)};
  }
  tx::TxOutput p2pkh_utxo(std::uint64_t value) const { return {value, std::nullopt, own}; }

  // An absent result means that the input is accepted, a string says why it is not. The utxos must
  // be listed in input order, one for each input.
  static std::optional<std::string> run(const tx::Transaction& t,
                                        const std::vector<tx::TxOutput>& utxos, std::size_t index) {
    return script_vm::verify_input(t, utxos, index);
  }

  static void expect_all_valid(const tx::Transaction& t, const std::vector<tx::TxOutput>& utxos) {
    for (std::size_t i = 0; i < t.inputs.size(); ++i) {
      EXPECT_EQ(run(t, utxos, i), std::nullopt) << "input " << i;
    }
  }

  // Signs input 0 of a transaction changed after building, so that the covenant itself, not
  // the signature, judges the change.
  void resign_covenant(tx::Transaction& t, std::uint8_t selector,
                       std::optional<Bytes> leading = std::nullopt) const {
    // The digest covers the outputs, so it must be taken after the change under test. Only input 0
    // is signed again; a fee input keeps its old signature, which no longer fits changed outputs,
    // so callers evaluate index 0 alone.
    const auto coin = covenant_coin();
    auto sig = tx::sign_input(vesk, tx::sighash(t, 0, {redeem, coin.value, coin.token}));
    // A failed ASSERT leaves only this helper, not the calling test, which would go on with the
    // old unlocking script.
    ASSERT_TRUE(sig);
    Bytes s;
    if (leading) tx::push_data(s, *leading);
    tx::push_data(s, *sig);
    tx::push_data(s, vesk_key.view());
    // The selector is appended as a bare opcode, not through push_data: 0x00 puts an empty value
    // on the stack, and 0x51, 0x55 and 0x56 put 1, 5 and 6.
    s.push_back(selector);
    // The redeem script has to be the last push, since that is where a script-hash spend looks for
    // it.
    tx::push_data(s, redeem);
    t.inputs[0].script_sig = s;
  }

  static void expect_shape(const tx::Transaction& t) {
    EXPECT_EQ(t.version, 2u);
    EXPECT_EQ(t.lock_time, 0u);
    for (const auto& in : t.inputs) EXPECT_EQ(in.sequence, 0xFFFFFFFEu);
  }

  // The tail every covenant unlocking script ends with: selector, PUSHDATA2 507, redeem script.
  std::string unlock_tail(std::uint8_t selector) const {
    // The length is little-endian: fb 01 is 0x01fb, or 507. A redeem script of another size breaks
    // this tail, even if the spends still evaluate.
    return hx(Bytes{selector}) + "4dfb01" + hx(redeem);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fee band

TEST(CovenantFee, BandAndOrder) {
  // Overspending must be caught before subtracting: 0 - kMax would wrap to 1, a fee inside the
  // band. The last row shows that an enormous fee is reported in full and not cut to a smaller
  // type.
  struct Case {
    std::uint64_t in, out;
    std::string want;  // the fee in decimal, or the error
  } cases[] = {
      {100, 99, "1"},
      {10'100, 100, "10000"},
      {100, 100, "fee 0 outside sane band (1..=10000)"},
      {10'101, 100, "fee 10001 outside sane band (1..=10000)"},
      {5, 6, "outputs exceed inputs"},
      {0, kMax, "outputs exceed inputs"},
      {kMax, 0, "fee 18446744073709551615 outside sane band (1..=10000)"},
  };
  for (const auto& c : cases) {
    auto r = covenant::check_fee(c.in, c.out);
    // Success and failure are folded into one string, so a row that should fail but returns a fee
    // prints that fee in the mismatch.
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.want) << c.in << " - " << c.out;
  }
}

// ---------------------------------------------------------------------------------------------
// Genesis

TEST_F(CovenantBuild, GenesisLayoutSignatureAndGoldenBytes) {
  // The genesis takes reserve and fee and works out the change itself, unlike the checkpoint and
  // level-up builders, which take the change and leave the fee as the remainder.
  auto t =
      covenant::build_genesis(genesis_coin, vesk, born(), 1'200, inscription, digest, redeem, 600);
  ASSERT_TRUE(t) << t.error();
  expect_shape(*t);
  ASSERT_EQ(t->inputs.size(), 1u);
  EXPECT_EQ(t->inputs[0].prevout, genesis_coin.outpoint);

  ASSERT_EQ(t->outputs.size(), 3u);
  // Output 0: the reserve in the covenant, carrying the new State NFT whose category is the
  // funding txid in internal order.
  EXPECT_EQ(t->outputs[0].value, 1'200u);
  EXPECT_EQ(t->outputs[0].script_pubkey, covenant::locking_script(redeem));
  ASSERT_TRUE(t->outputs[0].token);
  // The pattern's bytes are expected unreversed; the order in which txids are usually displayed
  // would fail here.
  EXPECT_EQ(hx(t->outputs[0].token->category), hx(pattern(0x11)));
  EXPECT_EQ(t->outputs[0].token->capability, tx::NftCapability::Mutable);
  EXPECT_EQ(hx(t->outputs[0].token->commitment), hx(born().to_bytes()));
  // Output 1: OP_RETURN, push of the inscription, push of the 32 bytes.
  EXPECT_EQ(t->outputs[1].value, 0u);
  EXPECT_FALSE(t->outputs[1].token);
  // One length byte is enough because the 39-byte inscription is below 76, the point where a push
  // needs a wider form.
  EXPECT_EQ(hx(t->outputs[1].script_pubkey),
            "6a" + hx(Bytes{static_cast<std::uint8_t>(inscription.size())}) + hx(inscription) +
                "20" + hx(digest));
  // Output 2: change to the Vesk's own address.
  EXPECT_EQ(t->outputs[2].value, 50'000u - 1'200u - 600u);
  EXPECT_FALSE(t->outputs[2].token);
  EXPECT_EQ(hx(t->outputs[2].script_pubkey), "76a914" + hx(key_hash) + "88ac");

  // The evaluator checks the signature against the spent coin, independent of the golden bytes
  // compared next. A deliberate layout change would need new golden bytes but must still pass
  // this.
  expect_all_valid(*t, {p2pkh_utxo(50'000)});
  EXPECT_EQ(hx(tx::serialize(*t)), golden()["genesis"]);
  auto again =
      covenant::build_genesis(genesis_coin, vesk, born(), 1'200, inscription, digest, redeem, 600);
  ASSERT_TRUE(again);
  EXPECT_EQ(tx::serialize(*again), tx::serialize(*t));
  // A wrong spent value breaks the signature: the value is what was signed.
  EXPECT_NE(run(*t, {p2pkh_utxo(50'001)}, 0), std::nullopt);
}

// The outputs column counts the reserve and the data output, so 2 means that no change was made.
// With 2,345 in, the spare 545 joins the 600 and the transaction pays 1,145; one satoshi more
// becomes an output of 546.
TEST_F(CovenantBuild, GenesisChangeAboveDustOnly) {
  struct Case {
    std::uint64_t funding;
    std::size_t outputs;
    std::uint64_t fee_paid;
  } cases[] = {
      {1'200 + 600 + 545, 2, 600 + 545},  // change of exactly 545 goes to the fee
      {1'200 + 600 + 546, 3, 600},
      {1'200 + 600, 2, 600},  // nothing left over
  };
  for (const auto& c : cases) {
    const tx::Coin coin{genesis_coin.outpoint, c.funding};
    auto t = covenant::build_genesis(coin, vesk, born(), 1'200, inscription, digest, redeem, 600);
    ASSERT_TRUE(t) << t.error();
    ASSERT_EQ(t->outputs.size(), c.outputs) << c.funding;
    std::uint64_t out = 0;
    for (const auto& o : t->outputs) out += o.value;
    // The fee is measured from the finished outputs, not from the argument, so dust that was
    // absorbed shows up in it.
    EXPECT_EQ(c.funding - out, c.fee_paid);
    expect_all_valid(*t, {p2pkh_utxo(c.funding)});
  }
}

TEST_F(CovenantBuild, GenesisWithoutInscriptionPushesOnlyTheDigest) {
  auto t = covenant::build_genesis(genesis_coin, vesk, born(), 1'200, {}, digest, redeem, 600);
  ASSERT_TRUE(t);
  // One byte OP_RETURN, one byte of length and the 32-byte digest make 34. An empty inscription
  // adds no push at all, not even an empty one, so a reader of this output must tell the forms
  // apart by the number of pushes.
  EXPECT_EQ(t->outputs[1].script_pubkey.size(), 34u);
  EXPECT_EQ(hx(t->outputs[1].script_pubkey), "6a20" + hx(digest));
  // A long inscription takes the wider push form.
  const Bytes long_text(300, 'x');
  auto wide =
      covenant::build_genesis(genesis_coin, vesk, born(), 1'200, long_text, digest, redeem, 600);
  ASSERT_TRUE(wide);
  // 4d announces a two-byte little-endian length, and 2c 01 is 0x012c, or 300.
  EXPECT_EQ(hx(ByteView(wide->outputs[1].script_pubkey).first(4)), "6a4d2c01");
}

// Most rows break several rules at once to pin the order of the checks: outpoint index,
// inscription size, funds, then fee band. Reordering them in the builder changes which message a
// caller sees.
TEST_F(CovenantBuild, GenesisErrorsInOrder) {
  const tx::Coin at_one{{pattern_txid(0x11), 1}, 50'000};
  // One satoshi below the 1,200 + 600 that the rows below ask for.
  const tx::Coin small{genesis_coin.outpoint, 1'799};
  // One byte more than a two-byte push length can express.
  const Bytes huge(65'536, 'x');
  struct Case {
    const char* what;
    tx::Coin coin;
    std::uint64_t reserve, fee;
    bool huge_inscription;
    std::string want;
  } cases[] = {
      {"index 1 beats everything",
       {{pattern_txid(0x11), 1}, 10},
       1'200,
       0,
       true,
       "genesis must spend an outpoint with index 0 (token category rule)"},
      {"index 1", at_one, 1'200, 600, false,
       "genesis must spend an outpoint with index 0 (token category rule)"},
      {"unpushable inscription", small, 1'200, 600, true,
       "inscription of 65536 bytes exceeds 65535"},
      {"short by one", small, 1'200, 600, false, "funding UTXO too small for reserve + fee"},
      {"short, fee also out of band", small, 1'200, 20'000, false,
       "funding UTXO too small for reserve + fee"},
      // reserve + fee would wrap to 599 and leave a change of nearly the whole coin.
      {"reserve + fee past 64 bits", genesis_coin, kMax, 600, false,
       "funding UTXO too small for reserve + fee"},
      {"fee past 64 bits", genesis_coin, 1'200, kMax - 100, false,
       "funding UTXO too small for reserve + fee"},
      {"fee 0", genesis_coin, 1'200, 0, false, "fee 0 outside sane band (1..=10000)"},
      {"fee 10001", genesis_coin, 1'200, 10'001, false, "fee 10001 outside sane band (1..=10000)"},
      // 545 of change is no output and joins the fee: 9,500 + 545.
      {"dust pushes the fee out",
       {genesis_coin.outpoint, 1'200 + 9'500 + 545},
       1'200,
       9'500,
       false,
       "fee 10045 outside sane band (1..=10000)"},
  };
  // The row with a fee of kMax - 100 guards the same addition from the other side: with 1,200
  // added it would wrap to 1,099, which the 50,000 coin covers.
  for (const auto& c : cases) {
    auto t = covenant::build_genesis(c.coin, vesk, born(), c.reserve,
                                     c.huge_inscription ? ByteView(huge) : ByteView(inscription),
                                     digest, redeem, c.fee);
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error(), c.want) << c.what;
  }
}

TEST_F(CovenantBuild, GenesisFeeBandEdges) {
  // Outputs leaving exactly 10,000 to the fee pass; 10,001 fail.
  auto ok = covenant::build_genesis({genesis_coin.outpoint, 1'200 + 10'000 + 546}, vesk, born(),
                                    1'200, inscription, digest, redeem, 10'000);
  // Funding of 11,746 less reserve and fee leaves 546, just enough to be an output, so the fee
  // stays at exactly 10,000.
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->outputs.size(), 3u);
  // The fee asked for is only 9,600, but the 401 left over is dust and joins it, giving 10,001.
  // The band is therefore applied to the fee really paid, not to the argument.
  auto bad = covenant::build_genesis({genesis_coin.outpoint, 1'200 + 10'001}, vesk, born(), 1'200,
                                     inscription, digest, redeem, 9'600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "fee 10001 outside sane band (1..=10000)");
}

// ---------------------------------------------------------------------------------------------
// Checkpoint

TEST_F(CovenantBuild, CheckpointLayoutSignaturesAndGoldenBytes) {
  // The last argument is the change. The covenant's 1,200 passes straight through, so the fee
  // comes from the fee coin alone: 20,000 - 18,500 = 1,500.
  auto t =
      covenant::build_checkpoint(covenant_coin(), redeem, checkpointed(), vesk, fee_coin, 18'500);
  ASSERT_TRUE(t) << t.error();
  expect_shape(*t);
  ASSERT_EQ(t->inputs.size(), 2u);
  // The covenant coin has to be input 0 and its successor output 0: the evaluator is handed the
  // coins in this order, and the tests below show the covenant judging output 0.
  EXPECT_EQ(t->inputs[0].prevout, covenant_coin().outpoint);
  EXPECT_EQ(t->inputs[1].prevout, fee_coin.outpoint);

  ASSERT_EQ(t->outputs.size(), 2u);
  // The covenant output keeps value, category and capability; only the commitment is new.
  EXPECT_EQ(t->outputs[0].value, 1'200u);
  EXPECT_EQ(t->outputs[0].script_pubkey, covenant::locking_script(redeem));
  ASSERT_TRUE(t->outputs[0].token);
  EXPECT_EQ(t->outputs[0].token->category, state_nft().category);
  EXPECT_EQ(t->outputs[0].token->capability, tx::NftCapability::Mutable);
  EXPECT_EQ(hx(t->outputs[0].token->commitment), hx(checkpointed().to_bytes()));
  EXPECT_EQ(t->outputs[1].value, 18'500u);
  EXPECT_FALSE(t->outputs[1].token);
  EXPECT_EQ(t->outputs[1].script_pubkey, own);

  // Selector 0x00 picks the checkpoint branch. Only the tail is compared because the signature and
  // key pushed before it are covered by the evaluator and the golden bytes.
  const std::string unlock = hx(t->inputs[0].script_sig);
  EXPECT_TRUE(unlock.ends_with(unlock_tail(0x00)));

  expect_all_valid(*t, {covenant_utxo(), p2pkh_utxo(20'000)});
  EXPECT_EQ(hx(tx::serialize(*t)), golden()["checkpoint"]);
  auto again =
      covenant::build_checkpoint(covenant_coin(), redeem, checkpointed(), vesk, fee_coin, 18'500);
  ASSERT_TRUE(again);
  EXPECT_EQ(tx::serialize(*again), tx::serialize(*t));
}

TEST_F(CovenantBuild, CheckpointChangeAlwaysPresentAndCapabilityCarried) {
  // A minting-capable coin stays minting; a tiny change is still its own output.
  tx::TokenCoin coin = covenant_coin();
  coin.token.capability = tx::NftCapability::Minting;
  coin.value = 5'000;
  // A change of 19,999 from a 20,000 coin leaves a fee of 1, the lowest allowed. The larger
  // covenant value of 5,000 must reappear untouched in output 0 and not be spent on the fee.
  auto t = covenant::build_checkpoint(coin, redeem, checkpointed(), vesk, fee_coin, 19'999);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->outputs.size(), 2u);
  EXPECT_EQ(t->outputs[0].value, 5'000u);
  EXPECT_EQ(t->outputs[0].token->capability, tx::NftCapability::Minting);
  EXPECT_EQ(t->outputs[1].value, 19'999u);
}

TEST_F(CovenantBuild, CheckpointCovenantAllowsOnlyRootAndReservedToChange) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each edits one field
    // of a fresh born state, so a refusal points to that field.
    void (*change)(covenant::StateCommitment&);
    bool valid;
  } cases[] = {
      {"new root", [](covenant::StateCommitment& c) { c.merkle_root.fill(0x99); }, true},
      {"reserved byte", [](covenant::StateCommitment& c) { c.reserved = 7; }, true},
      {"level", [](covenant::StateCommitment& c) { c.level = 2; }, false},
      {"points", [](covenant::StateCommitment& c) { c.points = 1; }, false},
      {"key hash", [](covenant::StateCommitment& c) { c.key_hash[0] ^= 1; }, false},
      {"version", [](covenant::StateCommitment& c) { c.version = 2; }, false},
  };
  for (const auto& c : cases) {
    covenant::StateCommitment next = born();
    c.change(next);
    // The builder signs whatever it is given; the covenant decides.
    auto t = covenant::build_checkpoint(covenant_coin(), redeem, next, vesk, fee_coin, 18'500);
    ASSERT_TRUE(t) << c.what;
    EXPECT_EQ(run(*t, {covenant_utxo(), p2pkh_utxo(20'000)}, 0) == std::nullopt, c.valid) << c.what;
    // The fee input must stay valid in the refused rows too. That shows the transaction is well
    // formed and signed, and that the refusal comes from the covenant script alone.
    EXPECT_EQ(run(*t, {covenant_utxo(), p2pkh_utxo(20'000)}, 1), std::nullopt) << c.what;
  }
}

TEST_F(CovenantBuild, CovenantRefusesAnotherKeyOrALostCovenantOutput) {
  // Signed by a key whose hash is not the commitment's.
  const auto stranger = SecretKey::generate();
  auto t = covenant::build_checkpoint(covenant_coin(), redeem, checkpointed(), stranger, fee_coin,
                                      18'500);
  ASSERT_TRUE(t);
  EXPECT_NE(run(*t, {covenant_utxo(), p2pkh_utxo(20'000)}, 0), std::nullopt);

  // Output 0 moved to another script (C1), or its value lowered (C3).
  tx::Transaction moved =
      *covenant::build_checkpoint(covenant_coin(), redeem, checkpointed(), vesk, fee_coin, 18'500);
  // The value and token of output 0 stay as they were; only the script differs, so the coin would
  // leave the covenant.
  moved.outputs[0].script_pubkey = own;
  resign_covenant(moved, 0x00);
  EXPECT_NE(run(moved, {covenant_utxo(), p2pkh_utxo(20'000)}, 0), std::nullopt);
  tx::Transaction drained =
      *covenant::build_checkpoint(covenant_coin(), redeem, checkpointed(), vesk, fee_coin, 18'500);
  // A single satoshi less. The difference would simply go to the fee, so the totals still balance
  // and only the covenant can object.
  drained.outputs[0].value = 1'199;
  resign_covenant(drained, 0x00);
  EXPECT_NE(run(drained, {covenant_utxo(), p2pkh_utxo(20'000)}, 0), std::nullopt);
  // The same re-signing on an unchanged transaction passes, so the failures are the covenant's.
  tx::Transaction same =
      *covenant::build_checkpoint(covenant_coin(), redeem, checkpointed(), vesk, fee_coin, 18'500);
  resign_covenant(same, 0x00);
  EXPECT_EQ(run(same, {covenant_utxo(), p2pkh_utxo(20'000)}, 0), std::nullopt);
}

TEST_F(CovenantBuild, CheckpointAndLevelUpErrorsInOrder) {
  const Bytes sig = *covenant::oracle_sign(oracle, levelled().to_bytes());
  // Too long for the two-byte push length, so it can fail only when the unlocking script is put
  // together, after the fee has been checked.
  const Bytes oversized(70'000, 0x51);
  tx::TokenCoin rich = covenant_coin();
  // Added to the 20,000 fee coin this would wrap to 19,989, and the outputs with a change of
  // 19,000 to 18,989: a believable fee of 1,000 made out of two overflows.
  rich.value = kMax - 10;
  // In the row for outputs past 64 bits the inputs still fit, at kMax - 100, while 1,200 + kMax -
  // 1,100 would wrap to 99. Both kinds of overflow are reported as outputs exceeding inputs.
  struct Case {
    const char* what;
    tx::TokenCoin coin;
    tx::Coin funding;
    std::uint64_t change;
    bool big_redeem;
    std::string want;
  } cases[] = {
      {"change equals funding", covenant_coin(), fee_coin, 20'000, false,
       "fee 0 outside sane band (1..=10000)"},
      {"change above funding", covenant_coin(), fee_coin, 20'001, false, "outputs exceed inputs"},
      {"fee 10001", covenant_coin(), fee_coin, 20'000 - 10'001, false,
       "fee 10001 outside sane band (1..=10000)"},
      {"change far below", covenant_coin(), fee_coin, 0, false,
       "fee 20000 outside sane band (1..=10000)"},
      // covenant + funding past 64 bits would wrap to a small input total.
      {"inputs past 64 bits", rich, fee_coin, 19'000, false, "outputs exceed inputs"},
      {"outputs past 64 bits",
       covenant_coin(),
       {fee_coin.outpoint, kMax - 1'300},
       kMax - 1'100,
       false,
       "outputs exceed inputs"},
      {"fee checked before signing", covenant_coin(), fee_coin, 20'000, true,
       "fee 0 outside sane band (1..=10000)"},
      {"unpushable redeem script", covenant_coin(), fee_coin, 18'500, true,
       "signing failed: a push of 70000 bytes exceeds 65535"},
  };
  // Checkpoint and level-up run through the same rows and must give the same messages, so a fee or
  // signing change made to one builder alone shows up here.
  for (const auto& c : cases) {
    const ByteView script = c.big_redeem ? ByteView(oversized) : ByteView(redeem);
    auto cp = covenant::build_checkpoint(c.coin, script, checkpointed(), vesk, c.funding, c.change);
    ASSERT_FALSE(cp) << c.what;
    EXPECT_EQ(cp.error(), c.want) << c.what;
    auto lu = covenant::build_level_up(c.coin, script, levelled(), vesk, c.funding, c.change, sig);
    ASSERT_FALSE(lu) << c.what;
    EXPECT_EQ(lu.error(), c.want) << c.what;
  }
  // The fee band's top edge is allowed.
  EXPECT_TRUE(
      covenant::build_checkpoint(covenant_coin(), redeem, checkpointed(), vesk, fee_coin, 10'000));
}

// ---------------------------------------------------------------------------------------------
// Level-up

TEST_F(CovenantBuild, LevelUpLayoutSignaturesAndGoldenBytes) {
  // The oracle signs the serialized new commitment. The golden comparison below also relies on
  // this signature being the same in every run.
  const Bytes sig = *covenant::oracle_sign(oracle, levelled().to_bytes());
  auto t =
      covenant::build_level_up(covenant_coin(), redeem, levelled(), vesk, fee_coin, 18'500, sig);
  ASSERT_TRUE(t) << t.error();
  expect_shape(*t);
  ASSERT_EQ(t->inputs.size(), 2u);
  ASSERT_EQ(t->outputs.size(), 2u);
  EXPECT_EQ(t->outputs[0].value, 1'200u);
  EXPECT_EQ(t->outputs[0].token->category, state_nft().category);
  // The merkle root is still the born one, since levelled() leaves it alone.
  EXPECT_EQ(hx(t->outputs[0].token->commitment), hx(levelled().to_bytes()));
  EXPECT_EQ(t->outputs[1].value, 18'500u);
  EXPECT_EQ(t->outputs[1].script_pubkey, own);

  // The oracle signature is the first push, exactly as given.
  Bytes first;
  tx::push_data(first, sig);
  const std::string unlock = hx(t->inputs[0].script_sig);
  EXPECT_TRUE(unlock.starts_with(hx(first)));
  // Selector 0x51 picks the level-up branch. It stands in the same place as in a checkpoint; the
  // oracle signature is the extra item, placed first and so deepest on the stack.
  EXPECT_TRUE(unlock.ends_with(unlock_tail(0x51)));
  // What OP_CHECKDATASIG will check: the oracle over SHA-256 of output 0's commitment.
  EXPECT_TRUE(
      verify_der(oracle.public_key(), crypto::sha256(t->outputs[0].token->commitment), sig));

  expect_all_valid(*t, {covenant_utxo(), p2pkh_utxo(20'000)});
  EXPECT_EQ(hx(tx::serialize(*t)), golden()["level_up"]);
  auto again =
      covenant::build_level_up(covenant_coin(), redeem, levelled(), vesk, fee_coin, 18'500, sig);
  ASSERT_TRUE(again);
  EXPECT_EQ(tx::serialize(*again), tx::serialize(*t));
}

TEST_F(CovenantBuild, LevelUpNeedsTheOracleOverExactlyTheNewCommitment) {
  const auto next = levelled().to_bytes();
  const auto stranger = SecretKey::generate();
  // A copy with one bit of the key hash flipped. The oracle signs exactly these bytes in the last
  // row, so the refusal cannot be blamed on the signature: the covenant compares the key hash with
  // the old one.
  auto other_key = next;
  other_key[33] ^= 1;  // a new key hash is outside what the oracle may grant
  struct Case {
    const char* what;
    Bytes signature;
    covenant::StateCommitment commitment;
    bool valid;
  } cases[] = {
      {"over the new commitment", *covenant::oracle_sign(oracle, next), levelled(), true},
      {"over the old commitment", *covenant::oracle_sign(oracle, born().to_bytes()), levelled(),
       false},
      {"by another key", *covenant::oracle_sign(stranger, next), levelled(), false},
      {"empty", {}, levelled(), false},
      {"key hash changed, even if signed", *covenant::oracle_sign(oracle, other_key),
       *covenant::StateCommitment::from_bytes(other_key), false},
  };
  for (const auto& c : cases) {
    auto t = covenant::build_level_up(covenant_coin(), redeem, c.commitment, vesk, fee_coin, 18'500,
                                      c.signature);
    // The builder succeeds in all rows, even with an empty signature, because it does not check
    // what the oracle signed. A caller learns of a bad signature only from the script's verdict.
    ASSERT_TRUE(t) << c.what;
    EXPECT_EQ(run(*t, {covenant_utxo(), p2pkh_utxo(20'000)}, 0) == std::nullopt, c.valid) << c.what;
    // The fee input passes in the refused rows as well, so the transaction's own signatures are in
    // order and input 0 fails for the oracle's part.
    EXPECT_EQ(run(*t, {covenant_utxo(), p2pkh_utxo(20'000)}, 1), std::nullopt) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Melt

TEST_F(CovenantBuild, MeltLayoutSignatureAndGoldenBytes) {
  // The covenant coin pays its own fee here: 1,200 - 900 = 300. No token output is made, so the
  // State NFT ends with this spend.
  auto t = covenant::build_melt(covenant_coin(), redeem, vesk, 900);
  ASSERT_TRUE(t) << t.error();
  expect_shape(*t);
  ASSERT_EQ(t->inputs.size(), 1u);
  EXPECT_EQ(t->inputs[0].prevout, covenant_coin().outpoint);
  ASSERT_EQ(t->outputs.size(), 1u);
  EXPECT_EQ(t->outputs[0].value, 900u);
  EXPECT_FALSE(t->outputs[0].token);
  EXPECT_EQ(t->outputs[0].script_pubkey, own);
  // Selector 0x55 picks the melt branch.
  EXPECT_TRUE(hx(t->inputs[0].script_sig).ends_with(unlock_tail(0x55)));

  expect_all_valid(*t, {covenant_utxo()});
  EXPECT_EQ(hx(tx::serialize(*t)), golden()["melt"]);
  EXPECT_EQ(tx::serialize(*covenant::build_melt(covenant_coin(), redeem, vesk, 900)),
            tx::serialize(*t));
}

TEST_F(CovenantBuild, MeltFundedLayoutSignaturesAndGoldenBytes) {
  // With a fee coin, both values go into one payout: 1,200 + 20,000 - 20,700 leaves a fee of 500.
  // There is no separate change output, as the melt branch allows only one output.
  auto t = covenant::build_melt_funded(covenant_coin(), redeem, vesk, fee_coin, 20'700);
  ASSERT_TRUE(t) << t.error();
  expect_shape(*t);
  ASSERT_EQ(t->inputs.size(), 2u);
  EXPECT_EQ(t->inputs[0].prevout, covenant_coin().outpoint);
  EXPECT_EQ(t->inputs[1].prevout, fee_coin.outpoint);
  ASSERT_EQ(t->outputs.size(), 1u);
  EXPECT_EQ(t->outputs[0].value, 20'700u);
  EXPECT_FALSE(t->outputs[0].token);
  EXPECT_EQ(t->outputs[0].script_pubkey, own);

  expect_all_valid(*t, {covenant_utxo(), p2pkh_utxo(20'000)});
  EXPECT_EQ(hx(tx::serialize(*t)), golden()["melt_funded"]);
  EXPECT_EQ(
      tx::serialize(*covenant::build_melt_funded(covenant_coin(), redeem, vesk, fee_coin, 20'700)),
      tx::serialize(*t));
}

TEST_F(CovenantBuild, MeltCovenantWantsOneTokenlessOutputToTheOldKey) {
  tx::Transaction second = *covenant::build_melt(covenant_coin(), redeem, vesk, 900);
  // 900 + 100 is still below the 1,200 coming in, so the amounts are fine and the number of
  // outputs is what gets refused.
  second.outputs.push_back({100, std::nullopt, own});
  resign_covenant(second, 0x55);
  EXPECT_NE(run(second, {covenant_utxo()}, 0), std::nullopt);

  tx::Transaction kept = *covenant::build_melt(covenant_coin(), redeem, vesk, 900);
  // The token is the very one being spent, so it would be a legal carry-over by the token rules;
  // the melt branch demands that it is gone.
  kept.outputs[0].token = state_nft();
  resign_covenant(kept, 0x55);
  EXPECT_NE(run(kept, {covenant_utxo()}, 0), std::nullopt);

  tx::Transaction elsewhere = *covenant::build_melt(covenant_coin(), redeem, vesk, 900);
  crypto::Hash160 other = key_hash;
  // One flipped bit gives a well-formed P2PKH script for a different key hash, so the refusal is
  // about the recipient and not the script's form.
  other[19] ^= 1;
  elsewhere.outputs[0].script_pubkey = tx::p2pkh_script(other);
  resign_covenant(elsewhere, 0x55);
  EXPECT_NE(run(elsewhere, {covenant_utxo()}, 0), std::nullopt);

  // An unknown selector fails the last branch's check.
  tx::Transaction selector6 = *covenant::build_melt(covenant_coin(), redeem, vesk, 900);
  resign_covenant(selector6, 0x56);
  EXPECT_NE(run(selector6, {covenant_utxo()}, 0), std::nullopt);
  // The control case: the same steps with the right selector and no other change must pass, or the
  // refusals above could come from the signing helper.
  tx::Transaction selector5 = *covenant::build_melt(covenant_coin(), redeem, vesk, 900);
  resign_covenant(selector5, 0x55);
  EXPECT_EQ(run(selector5, {covenant_utxo()}, 0), std::nullopt);
}

// Overspending and the fee band come before signing. Without funding the fee is 1,200 - payout;
// with it, 21,200 - payout, so a payout of 11,199 gives the refused 10,001.
TEST_F(CovenantBuild, MeltErrorsInOrder) {
  tx::TokenCoin rich = covenant_coin();
  // Alone this coin is a legal input total, and a payout of 0 reports kMax - 10 as the fee. Only
  // the fee coin's 20,000 pushes the sum past 64 bits.
  rich.value = kMax - 10;
  const Bytes oversized(70'000, 0x51);
  struct Case {
    const char* what;
    tx::TokenCoin coin;
    std::optional<tx::Coin> funding;
    std::uint64_t payout;
    bool big_redeem;
    std::string want;
  } cases[] = {
      {"payout equals reserve", covenant_coin(), std::nullopt, 1'200, false,
       "fee 0 outside sane band (1..=10000)"},
      {"payout above reserve", covenant_coin(), std::nullopt, 1'201, false,
       "outputs exceed inputs"},
      {"payout of nothing", rich, std::nullopt, 0, false,
       "fee 18446744073709551605 outside sane band (1..=10000)"},
      {"funded, payout equals both", covenant_coin(), fee_coin, 21'200, false,
       "fee 0 outside sane band (1..=10000)"},
      {"funded, payout above both", covenant_coin(), fee_coin, 21'201, false,
       "outputs exceed inputs"},
      {"funded, fee 10001", covenant_coin(), fee_coin, 21'200 - 10'001, false,
       "fee 10001 outside sane band (1..=10000)"},
      // The two inputs would wrap to 19,989 and pass a fee of 989.
      {"funded, inputs past 64 bits", rich, fee_coin, 19'000, false, "outputs exceed inputs"},
      {"fee before signing", covenant_coin(), std::nullopt, 1'201, true, "outputs exceed inputs"},
      {"unpushable redeem script", covenant_coin(), std::nullopt, 900, true,
       "signing failed: a push of 70000 bytes exceeds 65535"},
  };
  for (const auto& c : cases) {
    const ByteView script = c.big_redeem ? ByteView(oversized) : ByteView(redeem);
    // Whether a row has a funding coin decides which of the two melt builders it exercises.
    auto t = c.funding ? covenant::build_melt_funded(c.coin, script, vesk, *c.funding, c.payout)
                       : covenant::build_melt(c.coin, script, vesk, c.payout);
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error(), c.want) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// The evaluator itself, on spends the network accepted.

TEST(ScriptVm, AcceptsMainnetP2pkhSpendsAndRefusesAlteredOnes) {
  // Counts the inputs really evaluated, so that a vector file with no usable rows fails the test
  // at the end instead of passing without a check.
  int checked = 0;
  for (const auto& row : read_vectors("mainnet_tx.txt")) {
    // Column 0 is a label, column 1 the transaction in hex, and the columns from 2 on hold the
    // spent values, one for each input in order. Rows with a dash or no values cannot be evaluated
    // and are passed over.
    if (row.size() < 3 || row[2] == "-") continue;
    auto t = tx::parse(unhex(row[1]));
    ASSERT_TRUE(t);
    std::vector<tx::TxOutput> utxos;
    for (std::size_t i = 0; i < t->inputs.size(); ++i) {
      // The key is the unlocking script's last push; its P2PKH script is what was spent.
      auto ops = script_vm::parse_ops(t->inputs[i].script_sig);
      // Two pushes, signature and key, are what a P2PKH spend consists of; a vector of another
      // kind stops the test here.
      ASSERT_TRUE(ops && ops->size() == 2);
      auto key = PublicKey::parse(ops->back().data);
      ASSERT_TRUE(key);
      // The hash is taken over the key bytes as they were pushed. Encoding the parsed key again
      // could give another form of the same key, and with it another hash.
      const Bytes& raw_key = ops->back().data;
      utxos.push_back(
          {std::stoull(row[2 + i]), std::nullopt, tx::p2pkh_script(identity::hash160(raw_key))});
    }
    for (std::size_t i = 0; i < t->inputs.size(); ++i) {
      EXPECT_EQ(script_vm::verify_input(*t, utxos, i), std::nullopt) << row[0] << " " << i;
      auto altered = *t;
      // One satoshi added to the first output changes the signed digest, so every input of the
      // altered copy has to be refused, not only the first.
      altered.outputs[0].value += 1;
      EXPECT_NE(script_vm::verify_input(altered, utxos, i), std::nullopt) << row[0] << " " << i;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}
