/*
 * Checks how public keys and their hashes become CashAddr addresses and how addresses and locking
 * scripts turn into one another. Most expectations are fixed hex or address strings, so an encoder
 * and decoder that share the same mistake cannot pass by agreeing with each other. Later tests go
 * the whole way from a key through its hash and address to the script, and on to the script hash
 * used for Electrum lookups. Small helpers at the top turn results into plain strings that the
 * tables can compare.
 */
#include <gtest/gtest.h>

#include "vesk/hex.hpp"
#include "vesk/identity.hpp"

using namespace vesk;

namespace {
// Dereferences the decoded result without a check, so pass it only well-formed hex literals.
Bytes unhex(std::string_view s) { return *hex::decode(s); }
std::string script_hex(std::string_view addr) {
  auto s = identity::address_to_script(addr);
  return s ? hex::encode(*s) : "<none>";
}
// The key for secret 1 is the curve's generator point, whose coordinates appear as literals
// further down.
PublicKey key_one() {
  return SecretKey::parse(unhex("0000000000000000000000000000000000000000000000000000000000000001"))
      ->public_key();
}
const char* kHash = "f5bf48b397dae70be82b3cca4793f8eb2b6cdac9";
}  // namespace

// The version byte holds the type above three size bits, and its top five bits become the first
// character after the colon. Version 0 gives 'q', 8 gives 'p', and 15 << 3 = 120 gives group 15,
// which is '0'.
TEST(CashAddr, EncodesPublishedVectors) {
  struct Case {
    const char* prefix;
    std::uint8_t version;
    const char* address;
  } cases[] = {
      {"bitcoincash", 0, "bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2"},
      {"bchtest", 8, "bchtest:pr6m7j9njldwwzlg9v7v53unlr4jkmx6eyvwc0uz5t"},
      {"pref", 8, "pref:pr6m7j9njldwwzlg9v7v53unlr4jkmx6ey65nvtks5"},
      {"prefix", 15 << 3, "prefix:0r6m7j9njldwwzlg9v7v53unlr4jkmx6ey3qnjwsrf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity::cashaddr_encode(c.prefix, c.version, unhex(kHash)), c.address);
  }
}

TEST(CashAddr, DecodesToLockingScripts) {
  // OP_DUP OP_HASH160, a 20-byte push, then OP_EQUALVERIFY OP_CHECKSIG.
  const std::string p2pkh = std::string("76a914") + kHash + "88ac";
  // OP_HASH160, a 20-byte push, then OP_EQUAL.
  const std::string p2sh = std::string("a914") + kHash + "87";
  const std::string addr = "bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2";
  struct Case {
    std::string text;
    std::string script;
  } cases[] = {
      {addr, p2pkh},
      {"BITCOINCASH:QR6M7J9NJLDWWZLG9V7V53UNLR4JKMX6EYLEP8EKG2", p2pkh},
      {"BitcoinCash:qR6m7J9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2", p2pkh},
      {"  \t" + addr + "\n ", p2pkh},
      {"\u3000" + addr + "\u00a0", p2pkh},  // Unicode white space, not just ASCII
      {"qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2", p2pkh},  // no prefix: bitcoincash
      {"bchtest:pr6m7j9njldwwzlg9v7v53unlr4jkmx6eyvwc0uz5t", p2sh},
      {"pref:pr6m7j9njldwwzlg9v7v53unlr4jkmx6ey65nvtks5", p2sh},
      // Failures
      {"bchtest:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2", "<none>"},  // wrong prefix
      {"bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg3", "<none>"},  // flipped char
      {"bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ebg2", "<none>"},  // 'b' not in set
      {"bitcoincash:qr6m7j9n:ldwwzlg9v7v53unlr4jkmx6eylep8ekg2", "<none>"},  // second ':'
      {"prefix:0r6m7j9njldwwzlg9v7v53unlr4jkmx6ey3qnjwsrf", "<none>"},  // type 15
      {"bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg\u00e9", "<none>"},
      {"", "<none>"},
      {"bitcoincash:", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_hex(c.text), c.script) << c.text;
}

TEST(CashAddr, VersionByteEdgeCases) {
  Bytes h20 = unhex(kHash);
  Bytes h32(32, 0x42);
  // Size code is ignored: version 3 over 20 bytes is still P2PKH.
  EXPECT_EQ(script_hex(identity::cashaddr_encode("bitcoincash", 3, h20)),
            std::string("76a914") + kHash + "88ac");
  // Type 0 with 32 bytes fails.
  EXPECT_EQ(script_hex(identity::cashaddr_encode("bitcoincash", 3, h32)), "<none>");
  // P2SH32 (version 11) decodes to OP_HASH256 PUSH32 ... OP_EQUAL.
  std::string p2sh32 = identity::cashaddr_encode("bitcoincash", 11, h32);
  // One version byte and 32 hash bytes are 264 bits, which fill 53 five-bit characters with one
  // bit of padding; eight checksum characters make 61.
  EXPECT_EQ(p2sh32.size(), std::string("bitcoincash:").size() + 61);
  // Index 12 is the first character after "bitcoincash:". Version 11 is 00001011 in binary, and
  // its top five bits, 00001, map to 'p'.
  EXPECT_EQ(p2sh32[12], 'p');
  EXPECT_EQ(script_hex(p2sh32), "aa20" + hex::encode(h32) + "87");
  // Token-aware P2SH (version 27) is written but never decoded.
  EXPECT_EQ(script_hex(identity::cashaddr_encode("bitcoincash", 27, h32)), "<none>");
  // Version 16 is type 2 with the 20-byte size code; the encoder writes it, but no locking script
  // belongs to it.
  EXPECT_EQ(script_hex(identity::cashaddr_encode("bitcoincash", 16, h20)), "<none>");
  // Checksum-only payload: exactly eight characters, no data.
  std::string empty = identity::cashaddr_encode("bitcoincash", 0, {});
  std::string checksum_only = "bitcoincash:" + empty.substr(empty.size() - 8);
  EXPECT_EQ(script_hex(checksum_only), "<none>");
}

TEST(Identity, KnownKeyNames) {
  PublicKey pub = key_one();
  EXPECT_EQ(hex::encode(identity::hash160(pub.view())), "751e76e8199196d454941c45d1b3a323f1433bd6");
  std::string addr = identity::p2pkh_address(pub);
  // Here 21 bytes are 168 bits, so 34 characters plus eight of checksum.
  EXPECT_EQ(addr.size(), std::string("bitcoincash:").size() + 42);
  EXPECT_EQ(addr[12], 'q');
  EXPECT_EQ(script_hex(addr), "76a914751e76e8199196d454941c45d1b3a323f1433bd688ac");
  // First four bytes of SHA-256 of the compressed key.
  EXPECT_EQ(identity::fingerprint(pub).hex(), "0f715baf");
  // The same point in uncompressed form, 04 then x then y. Equal fingerprints show that the form a
  // key was parsed from does not matter.
  auto unc = PublicKey::parse(unhex(
      "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
      "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"));
  EXPECT_EQ(identity::fingerprint(*unc), identity::fingerprint(pub));
}

TEST(Identity, ElectrumScriptHash) {
  // The protocol's own example: the genesis block's pay-to address.
  const auto hash =
      identity::address_scripthash("bitcoincash:qp3wjpa3tjlj042z2wv7hahsldgwhwy0rq9sywjpyy");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->hex(), "8b01df4e368ea28f8dc0423bcf7a4923e3a12d307c875e47a0cfbf90b5c39161");
  EXPECT_FALSE(identity::address_scripthash("not an address"));
  // The script hash must come out the same whether it is taken from the address or from the
  // script.
  const auto script = identity::address_to_script("bitcoincash:qp3wjpa3tjlj042z2wv7hahsldgwhwy0rq9sywjpyy");
  EXPECT_EQ(identity::script_scripthash(*script), *hash);
}

// The prefix and version byte must be rebuilt from the script alone, so only the usual size codes
// survive the trip: version 3 over 20 bytes yields the same script as version 0 and would come
// back as the version 0 address.
TEST(Identity, ScriptToAddressInvertsAddressToScript) {
  const Bytes hash20 = unhex(kHash);
  const Bytes hash32(32, 0x5a);
  for (const std::string& address : {identity::cashaddr_encode("bitcoincash", 0x00, hash20),
                                     identity::cashaddr_encode("bitcoincash", 0x08, hash20),
                                     identity::cashaddr_encode("bitcoincash", 0x0b, hash32)}) {
    const auto script = identity::address_to_script(address);
    ASSERT_TRUE(script) << address;
    EXPECT_EQ(identity::script_to_address(*script), address);
  }
}

// Each script misses a known form by its length, an opcode or its push size, or has no address
// form, so matching on the leading bytes alone would not be enough.
TEST(Identity, ScriptToAddressRefusesOtherScripts) {
  const char* const scripts[] = {
      "",
      "6a0401020304",                                        // OP_RETURN
      "76a914f5bf48b397dae70be82b3cca4793f8eb2b6cdac988",    // P2PKH cut short
      "76a914f5bf48b397dae70be82b3cca4793f8eb2b6cdac988ad",  // P2PKH with another last opcode
      "a914f5bf48b397dae70be82b3cca4793f8eb2b6cdac988",      // P2SH with another last opcode
      "aa14f5bf48b397dae70be82b3cca4793f8eb2b6cdac987",      // OP_HASH256 over 20 bytes
      "21" "02" "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798" "ac",  // P2PK
  };
  for (const char* script : scripts) EXPECT_FALSE(identity::script_to_address(unhex(script))) << script;
}
