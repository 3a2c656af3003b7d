// State commitment, covenant template and redeem script, addresses and the oracle signature.
#include "vesk/covenant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/vectors.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"

using namespace vesk;
using vesk_test::unhex;

namespace {

// The covenant bytecode as published, row by row. Kept apart from the library's copy so an
// edit to either shows up here.
const char* const kTemplateRows[] = {
    "78009c63c0c700cd8800d1c0ce8800ccc0c6a269c0cf768277013b9d517f0120",
    "7f01147f557f537a008791698277519d5579a9527988567a567aad00d2768277",
    "013b9d517f01207f01147f557f537a827701209d8277519d7b557a887c537a88",
    "8777776778519c63c0c700cd8800d1c0ce8800ccc0c6a269c0cf768277013b9d",
    "517f01207f01147f7b827701209d8277569d5479a9788871ad00d2768277013b",
    "9d76517f01207f01147f7b827701209d8277569d7c547a887b88537a7c7bba77",
    "6778529c63c0c700cd8800d1c0ce8800ccc0c6a06900d2c0cf8777776778539c",
    "63c0c700cd8800d1c0ce8800ccc0c6a269c0cf768277013b9d517f01207f0114",
    "7f5679a97b88567a567aad00d2768277013b9d517f01207f01147f7c82770114",
    "9d7b557a887c537a888777776778549c63c0c700cd8800d1c0ce8800ccc0c6a2",
    "69c0cf768277013b9d517f01207f01147f5679a9527988577a577aad00d27682",
    "77013b9d517f01207f01147f7c827701149d7b567a887c547a888851cd0376a9",
    "147b7e0288ac7e8851cc537aa26951d100877777677c559dc0cf768277013b9d",
    "517f01207f01147f537a8277519d7b827701209d8277569d5279a9788872adc4",
    "519d00d1008800cd0376a9147b7e0288ac7e87776868686868",
};

// The public key of the secret key 1: the curve's generator, 02 79be…1798.
const char* const kGeneratorKey =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

Bytes template_of(const Bytes& redeem) { return Bytes(redeem.begin() + 34, redeem.end()); }

covenant::StateCommitment sample_commitment() {
  covenant::StateCommitment c;
  c.version = 1;
  for (std::size_t i = 0; i < 32; ++i) c.merkle_root[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (std::size_t i = 0; i < 20; ++i) c.key_hash[i] = static_cast<std::uint8_t>(0x10 + i);
  c.points = 300;
  c.level = 4;
  c.reserved = 0;
  return c;
}

}  // namespace

TEST(CovenantCommitment, LayoutIsLittleEndianAtTheGivenOffsets) {
  const auto bytes = sample_commitment().to_bytes();
  const std::string expected =
      "01"                                                                // version
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"  // root
      "101112131415161718191a1b1c1d1e1f20212223"                          // key hash
      "2c010000"                                                          // points 300
      "04"                                                                // level
      "00";                                                               // reserved
  EXPECT_EQ(hex::encode(bytes), expected);

  covenant::StateCommitment big = sample_commitment();
  big.points = 0xA1B2C3D4;
  EXPECT_EQ(hex::encode(ByteView(big.to_bytes()).subspan(53, 4)), "d4c3b2a1");
}

TEST(CovenantCommitment, RoundTripsAndRefusesOtherLengths) {
  const auto c = sample_commitment();
  const auto bytes = c.to_bytes();
  auto back = covenant::StateCommitment::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // Version and reserved are carried, not judged.
  Bytes odd(bytes.begin(), bytes.end());
  odd[0] = 0xfe;
  odd[58] = 0x77;
  auto read = covenant::StateCommitment::from_bytes(odd);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, 0xfe);
  EXPECT_EQ(read->reserved, 0x77);
  EXPECT_EQ(read->to_bytes(), *hex::decode_array<59>(hex::encode(odd)));

  for (std::size_t n : {0u, 1u, 58u, 60u, 118u}) {
    EXPECT_FALSE(covenant::StateCommitment::from_bytes(Bytes(n, 0x01))) << n << " bytes";
  }
}

TEST(CovenantCommitment, DefaultIsTheGenesisState) {
  const covenant::StateCommitment c;
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.points, 0u);
  EXPECT_EQ(c.level, 1);
  EXPECT_EQ(c.reserved, 0);
}

TEST(CovenantScript, TemplateIsThePublishedBytecode) {
  std::string hex;
  for (const char* row : kTemplateRows) hex += row;
  const Bytes published = unhex(hex);
  ASSERT_EQ(published.size(), covenant::kTemplateSize);

  auto redeem = covenant::redeem_script(unhex(kGeneratorKey));
  ASSERT_TRUE(redeem) << redeem.error();
  ASSERT_EQ(redeem->size(), covenant::kRedeemScriptSize);
  EXPECT_EQ((*redeem)[0], 0x21);
  EXPECT_EQ(Bytes(redeem->begin() + 1, redeem->begin() + 34), unhex(kGeneratorKey));
  EXPECT_EQ(template_of(*redeem), published);
}

TEST(CovenantScript, BranchBoundariesSitAtTheirOffsets) {
  const Bytes t = template_of(*covenant::redeem_script(unhex(kGeneratorKey)));
  ASSERT_EQ(t.size(), 473u);
  auto at = [&](std::size_t from, std::size_t n) {
    return hex::encode(ByteView(t).subspan(from, n));
  };
  // OP_OVER <n> OP_NUMEQUAL OP_IF opens each of the first five branches, OP_ELSE before all
  // but the first.
  EXPECT_EQ(at(0, 4), "78009c63");
  EXPECT_EQ(at(99, 5), "6778519c63");
  EXPECT_EQ(at(192, 5), "6778529c63");
  EXPECT_EQ(at(220, 5), "6778539c63");
  EXPECT_EQ(at(300, 5), "6778549c63");
  EXPECT_EQ(at(404, 1), "67");
  // The last branch demands selector 5 outright: OP_SWAP OP_5 OP_NUMEQUALVERIFY.
  EXPECT_EQ(at(405, 3), "7c559d");
  EXPECT_EQ(at(468, 5), "6868686868");
  // Each of branches 0 to 4 begins with the continuity checks C1 and C2.
  for (std::size_t start : {4u, 104u, 197u, 225u, 305u}) {
    EXPECT_EQ(at(start, 10), "c0c700cd8800d1c0ce88") << "branch at " << start;
  }
}

TEST(CovenantScript, RedeemScriptChecksOnlyTheKeyLength) {
  for (std::size_t n : {0u, 32u, 34u, 65u}) {
    auto r = covenant::redeem_script(Bytes(n, 0x02));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), "oracle pubkey must be 33 bytes (compressed)");
  }
  // 33 bytes that are no curve point still make a script.
  auto junk = covenant::redeem_script(Bytes(33, 0x00));
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->size(), 507u);

  for (int i = 0; i < 8; ++i) {
    const auto key = SecretKey::generate().public_key();
    auto r = covenant::redeem_script(key.view());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 507u);
    EXPECT_EQ((*r)[0], 0x21);
    EXPECT_TRUE((*r)[1] == 0x02 || (*r)[1] == 0x03);
  }
}

TEST(CovenantScript, LockingScriptAndAddressesNameTheSameHash) {
  const Bytes redeem = *covenant::redeem_script(unhex(kGeneratorKey));
  const Bytes lock = covenant::locking_script(redeem);
  const auto h = crypto::sha256d(redeem);
  ASSERT_EQ(lock.size(), 35u);
  EXPECT_EQ(hex::encode(lock), "aa20" + hex::encode(h) + "87");

  const std::string plain = covenant::address(redeem);
  const std::string token = covenant::token_address(redeem);
  ASSERT_EQ(plain.rfind("bitcoincash:", 0), 0u);
  ASSERT_EQ(token.rfind("bitcoincash:", 0), 0u);
  EXPECT_EQ(plain[12], 'p');
  EXPECT_EQ(token[12], 'r');
  EXPECT_EQ(plain.size(), token.size());
  // The plain address reads back to the covenant's own locking script.
  auto script = identity::address_to_script(plain);
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, lock);
  // The two differ only in the version byte, which sits in the first characters.
  EXPECT_EQ(identity::cashaddr_encode("bitcoincash", 27, h), token);
}

TEST(CovenantScript, GeneratorOracleKeyGivesAFixedCovenant) {
  // Pinned: a change to the template, the key push or the hash moves these.
  const Bytes redeem = *covenant::redeem_script(unhex(kGeneratorKey));
  EXPECT_EQ(crypto::sha256d(redeem).hex(),
            "5f87b866ece6cd4d11843e1df4ae15086068e8e44decedf29eac782cd6b0bd47");
  EXPECT_EQ(covenant::address(redeem),
            "bitcoincash:pd0c0wrxannv6ng3sslpma9wz5yxq68gu3x7em0jn6k8stxkkz75w5l24w2u8");
  EXPECT_EQ(covenant::token_address(redeem),
            "bitcoincash:rd0c0wrxannv6ng3sslpma9wz5yxq68gu3x7em0jn6k8stxkkz75wxvk5ht9v");
}

TEST(CovenantOracle, SignsSha256OfTheMessageDeterministically) {
  const auto one =
      *SecretKey::parse(unhex("0000000000000000000000000000000000000000000000000000000000000001"));
  auto sig = covenant::oracle_sign(one, as_bytes("Satoshi Nakamoto"));
  ASSERT_TRUE(sig) << sig.error();
  // RFC 6979 answer for key 1 and this message, low S, DER, no hash-type byte.
  EXPECT_EQ(hex::encode(*sig),
            "3045022100934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
            "02202442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");

  // A commitment signature verifies over SHA-256 of exactly those 59 bytes, as
  // OP_CHECKDATASIG checks it, and over nothing else.
  const auto oracle = SecretKey::generate();
  const auto commitment = sample_commitment().to_bytes();
  auto csig = covenant::oracle_sign(oracle, commitment);
  ASSERT_TRUE(csig);
  EXPECT_LE(csig->size(), 72u);
  EXPECT_TRUE(is_low_s_der(*csig));
  EXPECT_TRUE(verify_der(oracle.public_key(), crypto::sha256(commitment), *csig));
  EXPECT_EQ(*csig, *covenant::oracle_sign(oracle, commitment));
  auto other = commitment;
  other[57] ^= 1;
  EXPECT_FALSE(verify_der(oracle.public_key(), crypto::sha256(other), *csig));
  EXPECT_FALSE(verify_der(oracle.public_key(), crypto::sha256d(commitment), *csig));
}
