// State commitment, covenant script, addresses and the oracle signature.
#include "vesk/covenant.hpp"

#include <algorithm>

#include "vesk/hex.hpp"
#include "vesk/identity.hpp"

namespace vesk::covenant {
namespace {

constexpr std::uint8_t kOpPush33 = 0x21;
// A CashAddr version byte is the address type times 8 plus a size code, where code 3 means a
// 32-byte hash: P2SH is type 1, giving 8 + 3 = 11, and token-aware P2SH is type 3, giving 24 + 3 =
// 27.
constexpr std::uint8_t kP2sh32Version = 11;
constexpr std::uint8_t kTokenP2sh32Version = 27;

// The covenant bytecode after the oracle key. The covenant's address is the hash of this text
// decoded, so a single changed digit moves every Vesk's covenant: never edit it.
constexpr const char* kTemplateHex =
    "78009c63c0c700cd8800d1c0ce8800ccc0c6a269c0cf768277013b9d517f0120"
    "7f01147f557f537a008791698277519d5579a9527988567a567aad00d2768277"
    "013b9d517f01207f01147f557f537a827701209d8277519d7b557a887c537a88"
    "8777776778519c63c0c700cd8800d1c0ce8800ccc0c6a269c0cf768277013b9d"
    "517f01207f01147f7b827701209d8277569d5479a9788871ad00d2768277013b"
    "9d76517f01207f01147f7b827701209d8277569d7c547a887b88537a7c7bba77"
    "6778529c63c0c700cd8800d1c0ce8800ccc0c6a06900d2c0cf8777776778539c"
    "63c0c700cd8800d1c0ce8800ccc0c6a269c0cf768277013b9d517f01207f0114"
    "7f5679a97b88567a567aad00d2768277013b9d517f01207f01147f7c82770114"
    "9d7b557a887c537a888777776778549c63c0c700cd8800d1c0ce8800ccc0c6a2"
    "69c0cf768277013b9d517f01207f01147f5679a9527988577a577aad00d27682"
    "77013b9d517f01207f01147f7c827701149d7b567a887c547a888851cd0376a9"
    "147b7e0288ac7e8851cc537aa26951d100877777677c559dc0cf768277013b9d"
    "517f01207f01147f537a8277519d7b827701209d8277569d5279a9788872adc4"
    "519d00d1008800cd0376a9147b7e0288ac7e87776868686868";

// Field offsets within the commitment.
constexpr std::size_t kRootAt = 1;
// Each offset is the one before plus that field's length: 1 + 32 = 33, 33 + 20 = 53, 53 + 4 = 57,
// 57 + 1 = 58. Resizing a field moves all that follow.
constexpr std::size_t kKeyHashAt = 33;
constexpr std::size_t kPointsAt = 53;
constexpr std::size_t kLevelAt = 57;
constexpr std::size_t kReservedAt = 58;

crypto::Hash256 script_hash(ByteView redeem_script) { return crypto::sha256d(redeem_script); }

}  // namespace

ByteArray<StateCommitment::kSize> StateCommitment::to_bytes() const {
  ByteArray<kSize> out{};
  out[0] = version;
  std::copy(merkle_root.begin(), merkle_root.end(), out.begin() + kRootAt);
  std::copy(key_hash.begin(), key_hash.end(), out.begin() + kKeyHashAt);
  // Little-endian: points of 1000 (0x3E8) become E8 03 00 00.
  for (std::size_t i = 0; i < 4; ++i) {
    out[kPointsAt + i] = static_cast<std::uint8_t>(points >> (8 * i));
  }
  out[kLevelAt] = level;
  out[kReservedAt] = reserved;
  return out;
}

// Checks the length alone. Version, level and reserved come back as stored, so judging their
// values is left to the caller.
std::optional<StateCommitment> StateCommitment::from_bytes(ByteView bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  StateCommitment c;
  c.version = bytes[0];
  std::copy_n(bytes.begin() + kRootAt, c.merkle_root.size(), c.merkle_root.begin());
  std::copy_n(bytes.begin() + kKeyHashAt, c.key_hash.size(), c.key_hash.begin());
  // Cleared first because the loop only ORs bits in, lowest byte first, mirroring to_bytes.
  c.points = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    c.points |= std::uint32_t{bytes[kPointsAt + i]} << (8 * i);
  }
  c.level = bytes[kLevelAt];
  c.reserved = bytes[kReservedAt];
  return c;
}

std::expected<Bytes, std::string> redeem_script(ByteView oracle_pubkey) {
  if (oracle_pubkey.size() != PublicKey::kSize) {
    return std::unexpected(std::string("oracle pubkey must be 33 bytes (compressed)"));
  }
  // Decoded once; a failure stays a failure on every later call.
  static const std::optional<Bytes> tmpl = [] {
    auto decoded = hex::decode(kTemplateHex);
    // Bad hex and a wrong length both end up as the empty optional, so the one error text below
    // covers either case.
    if (!decoded || decoded->size() != kTemplateSize) return std::optional<Bytes>{};
    return decoded;
  }();
  if (!tmpl) return std::unexpected(std::string("embedded covenant template is not hex"));

  // Layout: the push opcode, the 33 key bytes, then the template from offset 34. Only the key's
  // length was checked, not that it is a point on the curve.
  Bytes script;
  script.reserve(kRedeemScriptSize);
  script.push_back(kOpPush33);
  script.insert(script.end(), oracle_pubkey.begin(), oracle_pubkey.end());
  script.insert(script.end(), tmpl->begin(), tmpl->end());
  return script;
}

Bytes locking_script(ByteView redeem_script) { return tx::p2sh32_script(redeem_script); }

std::string address(ByteView redeem_script) {
  return identity::cashaddr_encode(identity::kDefaultPrefix, kP2sh32Version,
                                   script_hash(redeem_script));
}

// Encodes the same hash as address; only the version byte differs, telling wallets that the
// receiver accepts tokens. Both forms stand for the same locking script.
std::string token_address(ByteView redeem_script) {
  return identity::cashaddr_encode(identity::kDefaultPrefix, kTokenP2sh32Version,
                                   script_hash(redeem_script));
}

// Takes the message itself, not its digest: it is hashed here with a single SHA-256, unlike the
// double hash used for scripts.
std::expected<Bytes, std::string> oracle_sign(const SecretKey& key, ByteView message) {
  const crypto::Hash256 digest = crypto::sha256(message);
  // libsecp256k1 signs with an RFC 6979 nonce; the key type guarantees a valid scalar, so the
  // only failure left is a malformed result, which is checked rather than trusted.
  Bytes sig = key.sign_der(digest);
  // Bitcoin Cash accepts only the low-S form of a signature, so a high-S result is refused here
  // instead of failing later on the network.
  if (sig.empty() || sig.size() > 73 || !is_low_s_der(sig)) {
    return std::unexpected(
        std::string("oracle signing failed: the signer returned a malformed signature"));
  }
  return sig;
}

}  // namespace vesk::covenant
