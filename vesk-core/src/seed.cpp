/*
 * Converts 32 bytes of entropy to a 24-word phrase and back, and derives BIP-32 private keys from
 * the phrase. Parsing ends in the same builder as generation, so an accepted phrase has one
 * canonical text. For a key, the phrase and passphrase are stretched into a seed, the seed gives
 * the master key and chain code, and each path step derives a child from its parent. Failures come
 * back as values, and derivation stops at the first one.
 */
#include "vesk/seed.hpp"

#include <algorithm>
#include <charconv>

#include "vesk/crypto.hpp"
#include "vesk/text.hpp"

namespace vesk::seed {
namespace {

constexpr std::size_t kBitsPerWord = 11;
// Entropy followed by its one-byte checksum: exactly 24 words of 11 bits.
constexpr std::size_t kPackedSize = kEntropySize + 1;
static_assert(kPackedSize * 8 == kWordCount * kBitsPerWord);

std::optional<std::uint16_t> word_index(std::string_view word) {
  // The binary search needs the list sorted in byte order. The match is exact, so a capitalised
  // word is not found.
  const auto words = english_words();
  auto it = std::lower_bound(words.begin(), words.end(), word);
  if (it == words.end() || *it != word) return std::nullopt;
  return static_cast<std::uint16_t>(it - words.begin());
}

std::uint8_t checksum_byte(ByteView entropy) { return crypto::sha256(entropy)[0]; }

// Fingerprint of a key: first 4 bytes of RIPEMD-160 of SHA-256 of its compressed form.
ByteArray<4> key_fingerprint(const PublicKey& key) {
  const auto h = crypto::ripemd160(crypto::sha256(key.view()));
  return {h[0], h[1], h[2], h[3]};
}

}  // namespace

RecoveryPhrase phrase_from_entropy(const SecretArray<kEntropySize>& entropy) {
  SecretArray<kPackedSize> packed;
  std::copy(entropy.bytes.begin(), entropy.bytes.end(), packed.bytes.begin());
  packed.bytes[kEntropySize] = checksum_byte(entropy.view());

  RecoveryPhrase phrase;
  phrase.entropy_ = entropy;
  // Room for the longest words up front, so the text is never reallocated mid-build.
  phrase.text_.reserve(kWordCount * 9);
  const auto words = english_words();
  for (std::size_t w = 0; w < kWordCount; ++w) {
    std::uint32_t index = 0;
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      // Word w takes bits 11w to 11w+10, most significant first. Word 1 starts at bit 11, which is
      // byte 1 shifted right by 4.
      const std::size_t bit = w * kBitsPerWord + b;
      index = (index << 1) | ((packed.bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    if (w != 0) phrase.text_.push_back(' ');
    phrase.text_.append(words[index]);
  }
  return phrase;
}

RecoveryPhrase generate_phrase() {
  SecretArray<kEntropySize> entropy;
  crypto::random_bytes(entropy.bytes);
  return phrase_from_entropy(entropy);
}

std::expected<RecoveryPhrase, std::string> parse_phrase(std::string_view text) {
  const auto fail = [] { return std::unexpected(std::string(kInvalidPhrase)); };
  // Only the ends are trimmed. Inside, words must be separated by exactly one space, because a
  // double space yields an empty word that the lookup rejects.
  std::string_view rest = vesk::text::trim_white_space(text);

  SecretArray<kPackedSize> packed;
  std::size_t words = 0;
  std::size_t bit = 0;
  for (;;) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    // Tested before any bits are written, since a 25th word would run past the 33 packed bytes.
    if (words == kWordCount) return fail();
    const auto index = word_index(word);
    if (!index) return fail();
    // The inverse of the loop in phrase_from_entropy: bits are OR-ed in from the top of each byte,
    // which relies on packed starting as zeros.
    for (std::size_t b = 0; b < kBitsPerWord; ++b, ++bit) {
      if ((*index >> (kBitsPerWord - 1 - b)) & 1u) {
        packed.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
      }
    }
    ++words;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (words != kWordCount) return fail();

  SecretArray<kEntropySize> entropy;
  std::copy_n(packed.bytes.begin(), kEntropySize, entropy.bytes.begin());
  // The checksum has 8 bits, so about 1 in 256 random sequences of 24 listed words still passes. A
  // mismatch returns the same text as a wrong word or count, so the caller cannot tell them apart.
  if (packed.bytes[kEntropySize] != checksum_byte(entropy.view())) return fail();
  return phrase_from_entropy(entropy);
}

SecureString clone_phrase(const RecoveryPhrase& phrase) { return SecureString(phrase.text()); }

// PBKDF2 takes the phrase as password and "mnemonic" plus the passphrase as salt, with 2048
// rounds. A mistyped passphrase is no error here; it gives a different seed and so different keys.
Seed to_seed(const RecoveryPhrase& phrase, std::string_view passphrase) {
  SecureString salt("mnemonic");
  salt.append(passphrase);
  const SecureBytes derived = crypto::pbkdf2_sha512(as_bytes(phrase.text()), as_bytes(salt.view()),
                                                    2048, kSeedSize);
  Seed out;
  std::copy(derived.begin(), derived.end(), out.bytes.begin());
  return out;
}

std::expected<ExtendedPrivateKey, std::string> ExtendedPrivateKey::from_seed(ByteView seed) {
  SecretArray<64> i(crypto::hmac_sha512(as_bytes("Bitcoin seed"), seed));
  // The left 32 bytes of the HMAC become the key and the right 32 the chain code.
  auto key = SecretKey::parse(ByteView(i.bytes).first(32));
  if (!key) return std::unexpected(std::string("master key is not a valid secret key"));
  SecretArray<32> chain_code;
  std::copy_n(i.bytes.begin() + 32, 32, chain_code.bytes.begin());
  return ExtendedPrivateKey(*key, chain_code);
}

std::expected<ExtendedPrivateKey, std::string> ExtendedPrivateKey::derive_child(
    std::uint32_t index) const {
  // The depth is kept in one byte, so a further level would wrap it to 0.
  if (depth_ == 255) return std::unexpected(std::string("derivation deeper than 255 levels"));
  const PublicKey parent_public = key_.public_key();

  // Hardened: 0x00 || private key; normal: compressed public key; then the index big-endian.
  SecretArray<37> data;
  // Both forms fill bytes 0 to 32. The private key starts at byte 1 and leaves byte 0 as the zero
  // prefix, so the index sits at bytes 33 to 36 either way; 0x8000002C is written as 80 00 00 2c.
  if (index >= kHardened) {
    std::copy(key_.view().begin(), key_.view().end(), data.bytes.begin() + 1);
  } else {
    std::copy(parent_public.view().begin(), parent_public.view().end(), data.bytes.begin());
  }
  data.bytes[33] = static_cast<std::uint8_t>(index >> 24);
  data.bytes[34] = static_cast<std::uint8_t>(index >> 16);
  data.bytes[35] = static_cast<std::uint8_t>(index >> 8);
  data.bytes[36] = static_cast<std::uint8_t>(index);

  SecretArray<64> i(crypto::hmac_sha512(chain_code_.view(), data.view()));
  // tweak_add refuses a left half of n or more and a zero sum: exactly BIP-32's invalid child.
  auto child_key = key_.tweak_add(ByteView(i.bytes).first(32));
  if (!child_key) {
    return std::unexpected("invalid child key at index " + std::to_string(index));
  }
  SecretArray<32> child_chain;
  std::copy_n(i.bytes.begin() + 32, 32, child_chain.bytes.begin());

  ExtendedPrivateKey child(*child_key, child_chain);
  child.depth_ = static_cast<std::uint8_t>(depth_ + 1);
  // The fingerprint is that of the parent, and the child number below keeps its hardened bit.
  child.parent_fingerprint_ = key_fingerprint(parent_public);
  child.child_number_ = index;
  return child;
}

// Turns "m/44'/0" into {0x8000002C, 0}. A bare "m" gives an empty list, meaning the root itself,
// while "m/" fails because its step is empty.
std::optional<std::vector<std::uint32_t>> parse_path(std::string_view path) {
  if (path.empty() || path.front() != 'm') return std::nullopt;
  path.remove_prefix(1);
  std::vector<std::uint32_t> out;
  while (!path.empty()) {
    // The limit of 255 steps matches the deepest level derive_child can reach from a master key.
    if (path.front() != '/' || out.size() == 255) return std::nullopt;
    path.remove_prefix(1);
    const std::size_t end = path.find('/');
    std::string_view step = path.substr(0, end);
    // Leaves the next slash at the front, where the loop expects it.
    path.remove_prefix(step.size());

    bool hardened = false;
    if (!step.empty() && (step.back() == '\'' || step.back() == 'h' || step.back() == 'H')) {
      hardened = true;
      step.remove_suffix(1);
    }
    if (step.empty() || !std::all_of(step.begin(), step.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(step.data(), step.data() + step.size(), value);
    // A number with the top bit set is refused, so hardening comes only from the suffix:
    // 2147483648 fails instead of turning into 0'.
    if (ec != std::errc{} || ptr != step.data() + step.size() || value >= kHardened) {
      return std::nullopt;
    }
    out.push_back(hardened ? value | kHardened : value);
  }
  return out;
}

std::expected<ExtendedPrivateKey, std::string> derive_path(const ExtendedPrivateKey& root,
                                                           std::span<const std::uint32_t> path) {
  // An empty path returns a copy of the root.
  std::expected<ExtendedPrivateKey, std::string> current = root;
  for (std::uint32_t index : path) {
    current = current->derive_child(index);
    // After an error there is no key to dereference, so the loop must stop before the next step.
    if (!current) break;
  }
  return current;
}

std::expected<ExtendedPrivateKey, std::string> derive_key(const RecoveryPhrase& phrase,
                                                          std::uint32_t account,
                                                          std::string_view passphrase) {
  const Seed seed = to_seed(phrase, passphrase);
  const std::string path_text =
      "m/44'/" + std::to_string(kCoinType) + "'/" + std::to_string(account) + "'/0/0";
  // The number is parsed back from text, so an account of 2147483648 or more is refused here with
  // kBadPath.
  const auto path = parse_path(path_text);
  if (!path) return std::unexpected(std::string(kBadPath));
  auto master = ExtendedPrivateKey::from_seed(seed.view());
  if (!master) return std::unexpected(std::string(kHdFailedPrefix) + master.error());
  auto key = derive_path(*master, *path);
  if (!key) return std::unexpected(std::string(kHdFailedPrefix) + key.error());
  return key;
}

}  // namespace vesk::seed
