// Signature hash, signing and the standard scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/vectors.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"

using namespace vesk;
using vesk_test::filled_txid;
using vesk_test::read_vectors;
using vesk_test::unhex;

namespace {

// The parse result is dereferenced unchecked, so the text must be a valid secret key: 32 bytes,
// not zero and below the curve order.
SecretKey key_from_hex(std::string_view h) { return *SecretKey::parse(unhex(h)); }

// marker fills all 59 commitment bytes, so tokens made with different markers differ in their
// commitment alone. The length also fixes the 94-byte prefix in the layout test.
tx::TokenData state_nft(std::uint8_t marker) {
  tx::TokenData t;
  t.category = filled_txid(0xc0);
  t.capability = tx::NftCapability::Mutable;
  t.commitment.assign(59, marker);
  return t;
}

// Three inputs and outputs of every kind the builders write.
tx::Transaction sample_transaction() {
  tx::Transaction t;
  // Empty unlocking scripts make each input 41 bytes on the wire: 32 for the id, 4 for the output
  // index, 1 for the script length and 4 for the sequence. The layout test counts on this.
  t.inputs.push_back({{filled_txid(0x11), 0}, {}, tx::kDefaultSequence});
  t.inputs.push_back({{filled_txid(0x22), 1}, {}, tx::kDefaultSequence});
  t.inputs.push_back({{filled_txid(0x33), 2}, {}, tx::kDefaultSequence});
  // aa20, 32 bytes and 87 form a P2SH32 script; 64 hex digits are 32 bytes. The P2PKH script below
  // likewise takes 40 digits for its 20-byte hash.
  t.outputs.push_back({1000, state_nft(0x01), unhex("aa20" + std::string(64, '7') + "87")});
  t.outputs.push_back({0, std::nullopt, tx::op_return_script(as_bytes("hello"))});
  t.outputs.push_back({5000, std::nullopt, unhex("76a914" + std::string(40, '8') + "88ac")});
  return t;
}

// The pushes of a plain P2PKH unlocking script: signature, public key.
std::pair<Bytes, Bytes> split_p2pkh_unlock(const Bytes& script) {
  // A push of 1 to 75 bytes has its length as the opcode, so one byte is enough for a signature or
  // a key. With n1 = 71 the signature is bytes 1 to 71, byte 72 is the key's length and the key
  // starts at 73.
  std::size_t n1 = script.at(0);
  Bytes sig(script.begin() + 1, script.begin() + 1 + static_cast<std::ptrdiff_t>(n1));
  std::size_t n2 = script.at(1 + n1);
  Bytes key(script.begin() + 2 + static_cast<std::ptrdiff_t>(n1), script.end());
  // key is everything that remains, so a mismatch shows trailing data or a script cut short.
  EXPECT_EQ(key.size(), n2);
  return {sig, key};
}

}  // namespace

TEST(TxSighash, PublishedForkIdVectors) {
  // Each vector's preimage equals ours up to its last four bytes, which hold the vector's own
  // hash type; the digests are published in display (reversed) order.
  auto rows = read_vectors("sighash_forkid.txt");
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& row : rows) {
    auto t = tx::parse(unhex(row[0]));
    ASSERT_TRUE(t) << row[4];
    // "-" stands for an empty script, because fields split at white space cannot be empty. The
    // amount is 0 and there is no token.
    tx::SpentOutput spent{row[1] == "-" ? Bytes{} : unhex(row[1]), 0, std::nullopt};
    // The columns are the transaction, the script, the input index, the hash type and the digest.
    const std::size_t index = std::stoul(row[2]);
    // stol also accepts a negative number, and the cast keeps its low 32 bits: -1 becomes
    // 0xFFFFFFFF.
    const auto hash_type = static_cast<std::uint32_t>(std::stol(row[3]));
    // Of the top two bits in the low byte, 0x40 (FORKID) must be set and 0x80 (ANYONECANPAY)
    // clear. The latter would change other fields of the preimage as well, and replacing the last
    // four bytes would not be enough.
    ASSERT_EQ(hash_type & 0xC0, 0x40u);

    Bytes pre = tx::detail::sighash_preimage(*t, index, spent);
    // Our preimage ends with ALL|FORKID, 0x41, as four little-endian bytes.
    EXPECT_EQ(hex::encode(ByteView(pre).last(4)), "41000000");
    EXPECT_EQ(tx::sighash(*t, index, spent), crypto::sha256d(pre));
    // Parts taken once give every input the same digest as the one-off form.
    const auto parts = tx::sighash_parts(*t);
    for (std::size_t i = 0; i < t->inputs.size(); ++i) {
      EXPECT_EQ(tx::sighash(*t, i, spent, parts), tx::sighash(*t, i, spent)) << row[4] << " input " << i;
    }
    // Writes the vector's hash type over ours, lowest byte first: 0x12345641 would become 41 56 34
    // 12.
    for (int i = 0; i < 4; ++i)
      pre[pre.size() - 4 + i] = static_cast<std::uint8_t>(hash_type >> (8 * i));
    auto digest = crypto::sha256d(pre);
    std::reverse(digest.begin(), digest.end());
    EXPECT_EQ(hex::encode(digest), row[4]);
  }
}

TEST(TxSighash, MainnetSignaturesVerifyAgainstOurDigest) {
  // Real ALL|FORKID signatures: the digest we compute for each input, with the spent coin's
  // P2PKH script and value, is the one the wallet signed.
  int checked = 0;
  for (const auto& row : read_vectors("mainnet_tx.txt")) {
    // A row holds the id, the transaction and then one amount for each input, so column 2 + i
    // belongs to input i. Rows without amounts are passed over.
    if (row.size() < 3 || row[2] == "-") continue;
    auto t = tx::parse(unhex(row[1]));
    ASSERT_TRUE(t);
    ASSERT_EQ(row.size() - 2, t->inputs.size()) << row[0];
    for (std::size_t i = 0; i < t->inputs.size(); ++i) {
      auto [sig, key_bytes] = split_p2pkh_unlock(t->inputs[i].script_sig);
      auto key = PublicKey::parse(key_bytes);
      ASSERT_TRUE(key) << row[0];
      // The last byte of the pushed signature is the hash type and not part of the DER. It is
      // checked before being cut off, because sighash computes the digest for this type.
      ASSERT_EQ(sig.back(), tx::kSighashAllForkId);
      const ByteView der = ByteView(sig).first(sig.size() - 1);

      // The spent script is not in the spending transaction, so it is rebuilt from the public key
      // that the input reveals.
      tx::SpentOutput spent{tx::p2pkh_script(identity::hash160(key->view())),
                            std::stoull(row[2 + i]), std::nullopt};
      EXPECT_TRUE(verify_der(*key, tx::sighash(*t, i, spent), der)) << row[0] << " input " << i;
      // The value is covered: one satoshi off and the signature no longer matches.
      spent.value += 1;
      EXPECT_FALSE(verify_der(*key, tx::sighash(*t, i, spent), der)) << row[0];
      ++checked;
    }
  }
  // Pins the number of inputs checked; if every row were skipped, the loop would otherwise pass
  // without verifying a signature.
  EXPECT_EQ(checked, 5);
}

TEST(TxSighash, PreimageLayoutWithAndWithoutToken) {
  const tx::Transaction t = sample_transaction();
  crypto::Hash160 key_hash;
  key_hash.fill(0x44);
  const tx::SpentOutput plain{tx::p2pkh_script(key_hash), 12345, std::nullopt};
  // Input 1 has its own id and index, so using the first input's outpoint by mistake would show.
  const Bytes pre = tx::detail::sighash_preimage(t, 1, plain);

  // The outputs' wire bytes as the serializer lays them out in the whole transaction.
  const Bytes raw = tx::serialize(t);
  // 4 bytes of version, 1 of input count, three inputs of 41 bytes and 1 of output count put the
  // first output at 129. The last 4 bytes are the lock time and are left out below.
  const std::size_t outputs_at = 4 + 1 + 3 * 41 + 1;
  const ByteView outputs(raw.data() + outputs_at, raw.size() - outputs_at - 4);
  Bytes prevouts, sequences;
  for (const auto& in : t.inputs) {
    prevouts.insert(prevouts.end(), in.prevout.txid.begin(), in.prevout.txid.end());
    // The output index is little-endian, and the sample's indexes 0 to 2 fit in its first byte.
    prevouts.insert(prevouts.end(), {static_cast<std::uint8_t>(in.prevout.vout), 0, 0, 0});
    sequences.insert(sequences.end(), {0xfe, 0xff, 0xff, 0xff});
  }

  const ByteView p(pre);
  // In order: version, hash of the outpoints, hash of the sequences, this outpoint, script length,
  // script, value, this sequence, hash of the outputs, lock time and hash type, 182 bytes in all.
  // The offsets below are running sums of these sizes.
  ASSERT_EQ(pre.size(), 4u + 32 + 32 + 36 + 1 + 25 + 8 + 4 + 32 + 4 + 4);
  EXPECT_EQ(hex::encode(p.subspan(0, 4)), "02000000");
  EXPECT_EQ(hex::encode(p.subspan(4, 32)), crypto::sha256d(prevouts).hex());
  EXPECT_EQ(hex::encode(p.subspan(36, 32)), crypto::sha256d(sequences).hex());
  EXPECT_EQ(hex::encode(p.subspan(68, 36)), std::string(64, '2') + "01000000");
  EXPECT_EQ(pre[104], 25);  // script length directly after the outpoint: no token
  EXPECT_EQ(hex::encode(p.subspan(105, 25)), hex::encode(plain.script_code));
  // 12345 is 0x3039, so its eight little-endian bytes start with 39 30.
  EXPECT_EQ(hex::encode(p.subspan(130, 8)), "3930000000000000");
  EXPECT_EQ(hex::encode(p.subspan(138, 4)), "feffffff");
  EXPECT_EQ(hex::encode(p.subspan(142, 32)), crypto::sha256d(outputs).hex());
  EXPECT_EQ(hex::encode(p.subspan(174, 4)), "00000000");
  EXPECT_EQ(hex::encode(p.subspan(178, 4)), "41000000");

  // A token-carrying coin puts its token prefix, as written on the wire, between the outpoint
  // and the script length; nothing else moves.
  tx::SpentOutput with_token = plain;
  with_token.token = state_nft(0x09);
  const Bytes token_pre = tx::detail::sighash_preimage(t, 1, with_token);
  const Bytes prefix = tx::token_prefix(*with_token.token);
  // 1 marker byte, 32 of category, 1 of flags, 1 of commitment length and 59 of commitment make
  // 94.
  ASSERT_EQ(prefix.size(), 94u);
  // 104 is 4 + 32 + 32 + 36, the end of the outpoint; the prefix is inserted there and the rest of
  // the plain preimage follows unchanged.
  Bytes expected(pre.begin(), pre.begin() + 104);
  expected.insert(expected.end(), prefix.begin(), prefix.end());
  expected.insert(expected.end(), pre.begin() + 104, pre.end());
  EXPECT_EQ(token_pre, expected);
  EXPECT_NE(tx::sighash(t, 1, with_token), tx::sighash(t, 1, plain));
}

TEST(TxSighash, CoversEveryOutputAndEveryOutpointButNoUnlockingScript) {
  const tx::Transaction base = sample_transaction();
  const tx::SpentOutput spent{tx::p2pkh_script(crypto::Hash160{}), 5000, std::nullopt};
  // Every input is hashed against the same spent output, so a changed digest can only come from
  // the transaction.
  auto hashes = [&](const tx::Transaction& t) {
    std::vector<crypto::Hash256> out;
    for (std::size_t i = 0; i < t.inputs.size(); ++i) out.push_back(tx::sighash(t, i, spent));
    return out;
  };
  const auto before = hashes(base);

  using Change = std::function<void(tx::Transaction&)>;
  // Each change touches an output, the third input or a field of the whole transaction. The new
  // values differ from the sample's: its version is 2 and its sequences are 0xFFFFFFFE.
  const std::pair<const char*, Change> changes[] = {
      {"output value", [](tx::Transaction& t) { t.outputs[2].value += 1; }},
      {"output script", [](tx::Transaction& t) { t.outputs[2].script_pubkey.back() ^= 1; }},
      {"token commitment", [](tx::Transaction& t) { t.outputs[0].token->commitment[58] ^= 1; }},
      {"token capability",
       [](tx::Transaction& t) { t.outputs[0].token->capability = tx::NftCapability::Minting; }},
      {"token category", [](tx::Transaction& t) { t.outputs[0].token->category[0] ^= 1; }},
      {"token removed", [](tx::Transaction& t) { t.outputs[0].token.reset(); }},
      {"token added", [](tx::Transaction& t) { t.outputs[2].token = state_nft(0x02); }},
      {"output order", [](tx::Transaction& t) { std::swap(t.outputs[1], t.outputs[2]); }},
      {"another outpoint", [](tx::Transaction& t) { t.inputs[2].prevout.vout += 1; }},
      {"another sequence", [](tx::Transaction& t) { t.inputs[2].sequence = 0xFFFFFFFF; }},
      {"version", [](tx::Transaction& t) { t.version = 1; }},
      {"lock time", [](tx::Transaction& t) { t.lock_time = 1; }},
  };
  for (const auto& [what, change] : changes) {
    // Each change starts from a fresh copy, so the changes do not add up.
    tx::Transaction t = base;
    change(t);
    const auto after = hashes(t);
    // Input 2 is left out because the outpoint and sequence changes are made to it and would alter
    // its digest through its own fields. A change in inputs 0 and 1 shows that the hashes over all
    // inputs are covered.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NE(after[i], before[i]) << what << ", input " << i;
  }

  // Unlocking scripts are not covered, so signing one input leaves the others' digests alone.
  tx::Transaction signed_one = base;
  signed_one.inputs[0].script_sig = unhex("0102030405");
  EXPECT_EQ(hashes(signed_one), before);

  // The spent coin's own token is covered.
  tx::SpentOutput token_spent = spent;
  token_spent.token = state_nft(0x01);
  tx::SpentOutput other_commitment = token_spent;
  other_commitment.token->commitment[0] ^= 1;
  EXPECT_NE(tx::sighash(base, 0, token_spent), tx::sighash(base, 0, other_commitment));
}

TEST(TxSighash, InputIndexOutsideTheTransactionIsRefused) {
  const tx::Transaction t = sample_transaction();
  const tx::SpentOutput spent{tx::p2pkh_script(crypto::Hash160{}), 1, std::nullopt};
  // The sample has inputs 0 to 2, so 3 is the first index outside; a transaction without inputs
  // has no valid index, not even 0.
  EXPECT_THROW(tx::sighash(t, 3, spent), std::out_of_range);
  EXPECT_THROW(tx::sighash(tx::Transaction{}, 0, spent), std::out_of_range);
}

namespace {
// DER of (r, s) given as 32-byte big-endian hex.
Bytes der_of(std::string_view r_hex, std::string_view s_hex) {
  auto integer = [](std::string_view h) {
    Bytes v = unhex(h);
    while (v.size() > 1 && v[0] == 0 && v[1] < 0x80) v.erase(v.begin());
    // DER integers are signed, so a set top bit needs a zero byte in front. An r starting with 93
    // becomes 02 21 00 93 and so on, while an s starting with 24 stays at 32 bytes and begins 02
    // 20 24.
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    v.insert(v.begin(), {0x02, static_cast<std::uint8_t>(v.size())});
    return v;
  };
  Bytes r = integer(r_hex), s = integer(s_hex);
  // Each integer takes at most 35 bytes with its header, so the sum is at most 70 and fits the
  // one-byte length form, which ends at 127.
  Bytes out{0x30, static_cast<std::uint8_t>(r.size() + s.size())};
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
}  // namespace

TEST(TxSign, Rfc6979KnownAnswers) {
  // secp256k1 with SHA-256 (the widely used Trezor / CoreBitcoin set), in low-S form.
  struct Case {
    const char* key;
    const char* message;
    const char* r;
    const char* s;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001", "Satoshi Nakamoto",
       "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8",
       "24489553097222ced577b43d6951c3590f4176337494cf68f17233f0da8eef97"},
      {"0000000000000000000000000000000000000000000000000000000000000001",
       "All those moments will be lost in time, like tears in rain. Time to die...",
       "8600dbd41e348fe5c9465ab92d23e3db8b98b873beecd930736488696438cb6b",
       "547fe64427496db33bf66019dacbf0039c04199abb0122918601db38a72cfc21"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", "Satoshi Nakamoto",
       "fd567d121db66e382991534ada77a6bd3106f0a1098c231e47993447cd6af2d0",
       "6b39cd0eb1bc8603e159ef5c20a5c8ad685a45b06ce9bebed3f153d10d93bed5"},
      {"f8b8af8ce3c7cca5e300d33939540c10d45ce001b8f252bfbc57ba0342904181", "Alan Turing",
       "7063ae83e7f62bbb171798131b4a0564b956930092b33b07b395615d9ec7e15c",
       "58dfcc1e00a35e1572f366ffe34ba0fc47db1e7189759b9fb233c5b05ab388ea"},
      {"e91671c46231f833a6406ccbea0e3e392c76c167bac1cb013f6f1013980455c2",
       "There is a computer disease that anybody who works with computers knows about. It's a "
       "very serious disease and it interferes completely with the work. The trouble with "
       "computers is that you 'play' with them!",
       "b552edd27580141f3b2a5463048cb7cd3e047b97c9f98076c32dbdf85a68718b",
       "279fa72dd19bfae05577e06c7c0c1900c371fcd5893f7e1d56a37d30174671f6"},
  };
  for (const auto& c : cases) {
    const SecretKey key = key_from_hex(c.key);
    // These vectors hash the message once with SHA-256, and sign_input takes the digest as it is
    // given, without hashing it again.
    const auto digest = crypto::sha256(as_bytes(c.message));
    auto sig = tx::sign_input(key, digest);
    ASSERT_TRUE(sig) << sig.error();
    Bytes expected = der_of(c.r, c.s);
    // sign_input returns the DER followed by the hash type byte.
    expected.push_back(0x41);
    EXPECT_EQ(hex::encode(*sig), hex::encode(expected)) << c.message;
    // RFC 6979 derives the nonce from the key and the digest, so signing again must give the same
    // bytes; a random nonce would not.
    EXPECT_EQ(tx::sign_input(key, digest), sig) << "deterministic";
  }
}

TEST(TxSign, SignaturesAreLowSStrictDerAndVerify) {
  // Random keys and digests vary the length of r and s, and so exercise the zero padding and
  // trimming of DER.
  for (int i = 0; i < 200; ++i) {
    const SecretKey key = SecretKey::generate();
    const auto digest = crypto::random_array<32>();
    auto sig = tx::sign_input(key, digest);
    ASSERT_TRUE(sig) << sig.error();
    // The shortest form is 2 header bytes, two integers of 3 bytes and the hash type, 9 in all.
    ASSERT_GE(sig->size(), 9u);
    EXPECT_EQ(sig->front(), 0x30);
    EXPECT_EQ(sig->back(), 0x41);
    // Two integers of 35 bytes, 2 header bytes and the hash type give 73. A low s needs no padding
    // byte, so the signatures here stay below this bound.
    EXPECT_LE(sig->size(), 73u);
    const ByteView der = ByteView(*sig).first(sig->size() - 1);
    // The length byte counts what follows it, which is everything but the first two bytes.
    EXPECT_EQ(der[1], der.size() - 2) << "DER length byte";
    EXPECT_TRUE(is_low_s_der(der));
    EXPECT_TRUE(verify_der(key.public_key(), digest, der));  // strict DER re-encodes exactly
  }

  // The high-S twin of a valid signature is refused.
  const SecretKey one =
      key_from_hex("0000000000000000000000000000000000000000000000000000000000000001");
  const auto digest = crypto::sha256(as_bytes("Satoshi Nakamoto"));
  const Bytes low = der_of("934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8",
                           "24489553097222ced577b43d6951c3590f4176337494cf68f17233f0da8eef97");
  // This s is the curve order minus the low one. Plain ECDSA would accept both for the same key
  // and digest, so the refusal rests on the high s alone.
  const Bytes high = der_of("934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8",
                            "dbbe182e260d8512c8e29892ba8589f37643f0319a02ec4aa0cb56ffead1c1d1");
  EXPECT_TRUE(verify_der(one.public_key(), digest, low));
  EXPECT_FALSE(is_low_s_der(high));
  EXPECT_FALSE(verify_der(one.public_key(), digest, high));
}

TEST(TxSign, WrongDigestLengthIsAnError) {
  const SecretKey key =
      key_from_hex("0000000000000000000000000000000000000000000000000000000000000002");
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    // Tries no bytes, one too few, one too many and twice the required 32.
    Bytes digest(n, 0x01);
    auto sig = tx::sign_input(key, digest);
    ASSERT_FALSE(sig) << n;
    // Only the start of the message is fixed; the text after it may vary.
    EXPECT_TRUE(sig.error().starts_with("signing failed: ")) << sig.error();
  }
}

TEST(TxScript, PushDataForms) {
  // head is the opcode with any length bytes. Up to 75 the length is the opcode itself, from 76 to
  // 255 it follows 4c in one byte, and from 256 it follows 4d in two little-endian bytes: 507 is
  // 0x01fb, so "4dfb01".
  struct Case {
    std::size_t length;
    const char* head;
  } cases[] = {
      {0, "00"},     {1, "01"},       {2, "02"},       {75, "4b"},        {76, "4c4c"},
      {255, "4cff"}, {256, "4d0001"}, {507, "4dfb01"}, {65535, "4dffff"},
  };
  for (const auto& c : cases) {
    Bytes script{0x51};  // appends after what is there
    const Bytes data(c.length, 0x07);
    tx::push_data(script, data);
    const std::string head = std::string("51") + c.head;
    // Two hex digits make a byte: "514dfb01" is 4 bytes, so the script for 507 bytes of data is
    // 511 long.
    EXPECT_EQ(hex::encode(ByteView(script).first(head.size() / 2)), head) << c.length;
    EXPECT_EQ(script.size(), head.size() / 2 + (c.length == 0 ? 0 : c.length)) << c.length;
  }
  Bytes one;
  tx::push_data(one, Bytes{0x05});
  EXPECT_EQ(hex::encode(one), "0105") << "one byte stays data, not OP_5";
  Bytes too_long;
  // 65535 is the most that two length bytes can hold, so one byte more is refused and not cut
  // down.
  EXPECT_THROW(tx::push_data(too_long, Bytes(65536, 0)), std::length_error);
}

TEST(TxScript, StandardScriptsMatchTheirAddresses) {
  const SecretKey key =
      key_from_hex("0000000000000000000000000000000000000000000000000000000000000003");
  const PublicKey pub = key.public_key();
  const Bytes p2pkh = tx::p2pkh_script(identity::hash160(pub.view()));
  EXPECT_EQ(p2pkh.size(), 25u);
  // The script is reached in two ways, directly from the key hash and by encoding an address and
  // decoding it, and both must agree.
  EXPECT_EQ(identity::address_to_script(identity::p2pkh_address(pub)), p2pkh);

  const Bytes redeem(507, 0x6a);
  const Bytes p2sh32 = tx::p2sh32_script(redeem);
  // 2 bytes of opcode and push length, 32 of hash and 1 closing opcode.
  EXPECT_EQ(p2sh32.size(), 35u);
  EXPECT_EQ(hex::encode(ByteView(p2sh32).first(2)), "aa20");
  EXPECT_EQ(p2sh32.back(), 0x87);
  // P2SH32 commits to the double SHA-256 of the redeem script. In the version byte 0x0b below, the
  // type 1 is shifted left by 3 and the size code 3 is added: 8 + 3 = 11.
  const auto h = crypto::sha256d(redeem);
  // CashAddr type 1 (script hash) with the 256-bit size code.
  EXPECT_EQ(identity::address_to_script(identity::cashaddr_encode("bitcoincash", 0x0b, h)), p2sh32);

  for (std::size_t der_len : {70u, 71u}) {
    // der_len leaves out the hash type byte, hence the + 1. The content is filler, since
    // p2pkh_unlock is tested here for its layout.
    const Bytes sig(der_len + 1, 0x30);
    const Bytes unlock = tx::p2pkh_unlock(sig, pub);
    // Two push opcodes, der_len + 1 bytes of signature and 33 of key add up to der_len + 36.
    EXPECT_EQ(unlock.size(), der_len + 36) << der_len;  // 106 or 107
    EXPECT_EQ(unlock[0], der_len + 1);
    // The first push takes bytes 0 to der_len + 1, so the key's length byte comes next.
    EXPECT_EQ(unlock[der_len + 2], 33);
    EXPECT_EQ(split_p2pkh_unlock(unlock).second, Bytes(pub.view().begin(), pub.view().end()));
  }

  EXPECT_EQ(hex::encode(tx::op_return_script(as_bytes("hello"))), "6a0568656c6c6f");
  // Empty data still gets a push, written as 00.
  EXPECT_EQ(hex::encode(tx::op_return_script({})), "6a00");
  const Bytes memo = tx::op_return_script(Bytes(220, 0x61));
  // 220 is more than 75, so the push takes 4c and the length byte dc; with 6a in front that makes
  // 223 bytes.
  EXPECT_EQ(hex::encode(ByteView(memo).first(3)), "6a4cdc");
  EXPECT_EQ(memo.size(), 223u);
}

TEST(TxSign, BuildSignSerializeAndVerifyAfterParsing) {
  // The builders' pattern: unsigned transaction, digest per input, signature, unlocking script.
  const SecretKey key =
      key_from_hex("1111111111111111111111111111111111111111111111111111111111111111");
  const PublicKey pub = key.public_key();
  const Bytes own_script = tx::p2pkh_script(identity::hash160(pub.view()));
  const tx::Coin coin{*tx::outpoint_from_hex(std::string(64, 'a'), 1), 150000};
  const tx::TokenCoin token_coin{state_nft(0x03), 1000,
                                 *tx::outpoint_from_hex(std::string(64, 'b'), 0)};

  auto build = [&] {
    tx::Transaction t;
    t.inputs.push_back({token_coin.outpoint, {}, tx::kDefaultSequence});
    t.inputs.push_back({coin.outpoint, {}, tx::kDefaultSequence});
    t.outputs.push_back({1000, state_nft(0x04), own_script});
    t.outputs.push_back({148000, std::nullopt, own_script});
    // spent runs parallel to the inputs, the token coin first. In another order each digest would
    // cover the wrong value and token.
    const tx::SpentOutput spent[] = {{own_script, token_coin.value, token_coin.token},
                                     {own_script, coin.value, std::nullopt}};
    // Inputs can be signed one after another in place, because filling in one unlocking script
    // does not change the digests of the others.
    for (std::size_t i = 0; i < t.inputs.size(); ++i) {
      auto sig = tx::sign_input(key, tx::sighash(t, i, spent[i]));
      EXPECT_TRUE(sig);
      t.inputs[i].script_sig = tx::p2pkh_unlock(*sig, pub);
    }
    return tx::serialize(t);
  };
  const Bytes raw = build();
  EXPECT_EQ(build(), raw) << "building twice gives identical bytes";

  auto parsed = tx::parse(raw);
  ASSERT_TRUE(parsed);
  const tx::SpentOutput spent[] = {{own_script, token_coin.value, token_coin.token},
                                   {own_script, coin.value, std::nullopt}};
  // The digests are worked out afresh from the parsed transaction, whose unlocking scripts are now
  // filled in. They still match what was signed, since those scripts are not covered.
  for (std::size_t i = 0; i < 2; ++i) {
    auto [sig, key_bytes] = split_p2pkh_unlock(parsed->inputs[i].script_sig);
    EXPECT_EQ(key_bytes, Bytes(pub.view().begin(), pub.view().end()));
    const ByteView der = ByteView(sig).first(sig.size() - 1);
    EXPECT_TRUE(verify_der(pub, tx::sighash(*parsed, i, spent[i]), der)) << i;
  }
  // Signed without its token, the token input's signature would not verify.
  auto [sig0, _] = split_p2pkh_unlock(parsed->inputs[0].script_sig);
  const tx::SpentOutput no_token{own_script, token_coin.value, std::nullopt};
  EXPECT_FALSE(
      verify_der(pub, tx::sighash(*parsed, 0, no_token), ByteView(sig0).first(sig0.size() - 1)));
}
