/*
 * Turns public keys into ids and hashes, and converts between locking scripts and prefixed base-32
 * addresses with a checksum. Encoding regroups a version byte and hash into 5-bit values and
 * appends eight checksum characters; decoding undoes this and returns nothing at the first
 * mismatch. The script hash of an address is taken over the script it decodes to, so spellings
 * that decode alike share one hash.
 */
#include "vesk/identity.hpp"

#include <algorithm>

#include "vesk/hex.hpp"
#include "vesk/text.hpp"

namespace vesk::identity {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Built at compile time from kCharset so the two directions cannot disagree: 'q' gives 0, 'p'
// gives 1, and a character outside the alphabet, such as 'b', gives -1.
constexpr auto kRev = [] {
  std::array<std::int8_t, 128> rev{};
  rev.fill(-1);
  for (std::size_t i = 0; i < kCharset.size(); ++i) {
    rev[static_cast<unsigned char>(kCharset[i])] = static_cast<std::int8_t>(i);
  }
  return rev;
}();

// Keeps a 40-bit state: the five bits shifted out at the top choose which constants are XORed in.
// Starting from 1 rather than 0 makes leading zero values affect the result.
std::uint64_t polymod(const std::vector<std::uint8_t>& values) {
  std::uint64_t c = 1;
  for (std::uint8_t d : values) {
    std::uint8_t c0 = static_cast<std::uint8_t>(c >> 35);
    c = ((c & 0x07ffffffffULL) << 5) ^ d;
    if (c0 & 0x01) c ^= 0x98f2bc8e61ULL;
    if (c0 & 0x02) c ^= 0x79b76d99e2ULL;
    if (c0 & 0x04) c ^= 0xf33e5fb3c4ULL;
    if (c0 & 0x08) c ^= 0xae2eabe2a8ULL;
    if (c0 & 0x10) c ^= 0x1e4f43e470ULL;
  }
  return c ^ 1;
}

// Keeps the low five bits of each character, so 'a' and 'A' both give 1. The closing zero
// separates the prefix from the payload.
std::vector<std::uint8_t> prefix_values(std::string_view prefix) {
  std::vector<std::uint8_t> v;
  v.reserve(prefix.size() + 1);
  for (unsigned char ch : prefix) v.push_back(ch & 0x1f);
  v.push_back(0);
  return v;
}

// Regroups bits; `pad` adds a final partial group, otherwise leftovers must be short and zero.
template <int From, int To>
std::optional<std::vector<std::uint8_t>> convert_bits(ByteView in, bool pad) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size() * From / To + 1);
  std::uint32_t acc = 0;
  int bits = 0;
  constexpr std::uint32_t maxv = (1u << To) - 1;
  for (std::uint8_t value : in) {
    // At most 12 bits are pending in either direction (4 + 8 or 7 + 5), so the mask drops only
    // bits already written out.
    acc = ((acc << From) | value) & 0xffffff;
    bits += From;
    while (bits >= To) {
      bits -= To;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  // For 21 bytes, 168 bits fill 33 groups of five and the last 3 bits are padded to a 34th. Going
  // back, 34 groups hold 170 bits, and the 2 left over must be zero.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (To - bits)) & maxv));
  } else if (bits >= From || ((acc << (To - bits)) & maxv) != 0) {
    return std::nullopt;
  }
  return out;
}

// Unicode white-space trim and lower-case mapping; the result is UTF-8.
std::string normalise(std::string_view text) { return text::to_lower(text::trim_white_space(text)); }

}  // namespace

crypto::Hash160 hash160(ByteView data) {
  crypto::Hash256 sha = crypto::sha256(data);
  return crypto::ripemd160(sha);
}

VeskId fingerprint(const PublicKey& key) {
  const crypto::Hash256 digest = crypto::sha256(key.view());
  ByteArray<VeskId::size()> first{};
  std::copy_n(digest.begin(), first.size(), first.begin());
  return VeskId(first);
}

std::string cashaddr_encode(std::string_view prefix, std::uint8_t version, ByteView hash) {
  Bytes payload;
  payload.reserve(hash.size() + 1);
  payload.push_back(version);
  payload.insert(payload.end(), hash.begin(), hash.end());
  // With pad set convert_bits has no failing path, so the result is dereferenced without a test.
  std::vector<std::uint8_t> data = *convert_bits<8, 5>(payload, true);

  std::vector<std::uint8_t> input = prefix_values(prefix);
  input.insert(input.end(), data.begin(), data.end());
  // Eight zero values hold the checksum's place; putting the checksum there instead makes polymod
  // return 0, which is what address_to_script tests.
  input.insert(input.end(), 8, 0);
  std::uint64_t checksum = polymod(input);

  std::string out;
  out.reserve(prefix.size() + 1 + data.size() + 8);
  out.append(prefix);
  out.push_back(':');
  for (std::uint8_t d : data) out.push_back(kCharset[d]);
  for (int i = 0; i < 8; ++i) out.push_back(kCharset[(checksum >> (35 - 5 * i)) & 31]);
  return out;
}

std::string p2pkh_address_with_prefix(std::string_view prefix, const crypto::Hash160& key_hash) {
  return cashaddr_encode(prefix, 0, key_hash);
}

std::string p2pkh_address(const PublicKey& key) {
  return p2pkh_address_with_prefix(kDefaultPrefix, hash160(key.view()));
}

std::optional<Bytes> address_to_script(std::string_view address) {
  // The views below point into this string, so it has to outlive them.
  std::string text = normalise(address);
  std::string_view prefix = kDefaultPrefix;
  std::string_view payload = text;
  // A prefix in the text enters the checksum as given; without a colon, kDefaultPrefix is assumed.
  if (auto colon = text.find(':'); colon != std::string::npos) {
    prefix = std::string_view(text).substr(0, colon);
    payload = std::string_view(text).substr(colon + 1);
  }

  std::vector<std::uint8_t> values;
  values.reserve(payload.size());
  for (unsigned char ch : payload) {
    // The range test must come first, as kRev has only 128 entries.
    if (ch >= 128 || kRev[ch] < 0) return std::nullopt;
    values.push_back(static_cast<std::uint8_t>(kRev[ch]));
  }
  if (values.size() < 8) return std::nullopt;

  std::vector<std::uint8_t> input = prefix_values(prefix);
  input.insert(input.end(), values.begin(), values.end());
  if (polymod(input) != 0) return std::nullopt;  // polymod already XORs 1: a valid state is 1

  values.resize(values.size() - 8);
  auto bytes = convert_bits<5, 8>(values, false);
  if (!bytes || bytes->empty()) return std::nullopt;

  // The type sits above the low three bits: 0x00 gives 0, while 0x08 and 0x0b both give 1 and are
  // told apart by length.
  std::uint8_t type = (*bytes)[0] >> 3;
  ByteView hash(bytes->data() + 1, bytes->size() - 1);
  Bytes script;
  if (type == 0 && bytes->size() == 21) {
    // 0x14 pushes the 20 hash bytes, making a script of 25 bytes.
    script = {0x76, 0xa9, 0x14};
    script.insert(script.end(), hash.begin(), hash.end());
    script.insert(script.end(), {0x88, 0xac});
  } else if (type == 1 && bytes->size() == 21) {
    script = {0xa9, 0x14};
    script.insert(script.end(), hash.begin(), hash.end());
    script.push_back(0x87);
  } else if (type == 1 && bytes->size() == 33) {
    // 0x20 pushes a 32-byte hash, making 35 bytes.
    script = {0xaa, 0x20};
    script.insert(script.end(), hash.begin(), hash.end());
    script.push_back(0x87);
  } else {
    return std::nullopt;
  }
  return script;
}

// Recognises just the three shapes address_to_script builds. Each size test precedes the indexing,
// which keeps short or empty scripts in range.
std::optional<std::string> script_to_address(ByteView script) {
  const auto with_version = [&](std::uint8_t version, std::size_t from, std::size_t length) {
    return cashaddr_encode(kDefaultPrefix, version, script.subspan(from, length));
  };
  if (script.size() == 25 && script[0] == 0x76 && script[1] == 0xa9 && script[2] == 0x14 && script[23] == 0x88 &&
      script[24] == 0xac) {
    return with_version(0x00, 3, 20);
  }
  if (script.size() == 23 && script[0] == 0xa9 && script[1] == 0x14 && script[22] == 0x87) {
    return with_version(0x08, 2, 20);
  }
  if (script.size() == 35 && script[0] == 0xaa && script[1] == 0x20 && script[34] == 0x87) {
    return with_version(0x0b, 2, 32);
  }
  return std::nullopt;
}

ScriptHash script_scripthash(ByteView script) { return ScriptHash(crypto::sha256(script).bytes()); }

std::optional<ScriptHash> address_scripthash(std::string_view address) {
  auto script = address_to_script(address);
  if (!script) return std::nullopt;
  return script_scripthash(*script);
}

}  // namespace vesk::identity
