// Memory-log verification, opening entries and the Merkle root over entry hashes.
#include <algorithm>

#include "vesk/memory.hpp"

namespace vesk::memory {
namespace {

// Both AES-GCM layers; the plaintext stays in wiping storage until the caller copies it out.
std::expected<SecureBytes, MemoryError> unseal(const MemoryEntry& entry, const LaneKeys& keys) {
  // The conveyable key is the default, and only a Sealed entry switches to the optional second
  // key.
  const SecretArray<32>* lane_key = &keys.conveyable;
  if (entry.header.lane == MemoryLane::Sealed) {
    // A missing sealed key is reported before any decryption, so the caller can tell an entry it
    // has no key for from one whose ciphertext or key fails to authenticate (CryptoFailure).
    if (!keys.sealed) return std::unexpected(MemoryError::Variant::MissingLaneKey);
    lane_key = &*keys.sealed;
  }
  // SecureBytes wipes the content key when it goes out of scope.
  auto content_key = crypto::aes256gcm_open(lane_key->view(), entry.key_nonce, entry.wrapped_key);
  // A key that authenticates but is not 32 bytes cannot come from append.
  if (!content_key || content_key->size() != crypto::kGcmKeySize) {
    return std::unexpected(MemoryError::Variant::CryptoFailure);
  }
  // The lane key opens only the small wrapped key; the content key it yields opens the body under
  // a separate nonce.
  auto plaintext = crypto::aes256gcm_open(*content_key, entry.body_nonce, entry.ciphertext);
  if (!plaintext) return std::unexpected(MemoryError::Variant::CryptoFailure);
  return std::move(*plaintext);
}

using V = MemoryError::Variant;

// One entry's own checks, without the link to the entry before it.
std::optional<MemoryError> check_entry(const MemoryEntry& entry, const VerifyingKey& key,
                                       const LaneKeys* keys) {
  const EntryHeader& h = entry.header;
  const std::uint64_t index = h.sequence;
  // The order of the checks decides which error is reported: altered ciphertext gives
  // BadCipherHash even when the signature would fail as well.
  if (crypto::sha256(entry.ciphertext) != h.cipher_hash) {
    return MemoryError::at(V::BadCipherHash, index);
  }
  // verify_der parses strict DER and refuses high S, so a malformed or malleated signature
  // fails here too.
  if (!key.verify_der(crypto::sha256(entry_hash(entry)), entry.signature)) {
    return MemoryError::at(V::BadSignature, index);
  }
  // Without keys, or for a sealed entry when the sealed key is absent, the content hash is skipped
  // and the entry still passes. A pass therefore proves the plaintext hash only for lanes whose
  // key was given.
  if (keys != nullptr && (h.lane != MemoryLane::Sealed || keys->sealed)) {
    auto plaintext = unseal(entry, *keys);
    if (!plaintext) return plaintext.error();
    if (crypto::sha256(*plaintext) != h.content_hash) {
      return MemoryError::at(V::BadContentHash, index);
    }
  }
  return std::nullopt;
}

}  // namespace

// Carries the hash of the previous entry forward and compares it with the next prev_hash. The
// first entry must hold a default Hash256{}, and an empty log has no broken link.
std::optional<LogFailure> first_broken_link(const MemoryLog& log) {
  Hash256 expected{};
  for (std::size_t i = 0; i < log.size(); ++i) {
    const EntryHeader& h = log[i].header;
    // The position is the index in the log, while the error carries the sequence the header
    // claims; the two can differ in a damaged log.
    if (h.prev_hash != expected) return LogFailure{i, MemoryError::at(V::BrokenLink, h.sequence)};
    expected = entry_hash(log[i]);
  }
  return std::nullopt;
}

std::optional<LogFailure> first_bad_entry(const MemoryLog& log, std::size_t begin,
                                          std::size_t end, const VerifyingKey& key,
                                          const LaneKeys* keys) {
  // The range is half-open and cut to the log size, so an end past the log is accepted and an
  // empty range reports no failure.
  end = std::min(end, log.size());
  for (std::size_t i = begin; i < end; ++i) {
    if (auto error = check_entry(log[i], key, keys)) return LogFailure{i, *error};
  }
  return std::nullopt;
}

std::expected<void, MemoryError> first_failure(const std::optional<LogFailure>& link,
                                               const std::optional<LogFailure>& entry) {
  // The earlier failure wins, and on a tie the link does, as in one walk that checks each link
  // before its entry. With a link failure at 5, an entry failure at 3 is reported, but one at 5 is
  // not.
  if (entry && (!link || entry->position < link->position)) {
    return std::unexpected(entry->error);
  }
  if (link) return std::unexpected(link->error);
  return {};
}

std::expected<void, MemoryError> verify_chain(const MemoryLog& log, const PublicKey& key,
                                              const LaneKeys* keys) {
  const auto link = first_broken_link(log);
  const VerifyingKey verifying(key);  // parsed once for the whole log
  // An entry failure at or after the broken link could not win in first_failure, so the signature
  // work stops there. With a broken link at 4, only entries 0 to 3 are checked.
  const std::size_t end = link ? link->position : log.size();
  return first_failure(link, first_bad_entry(log, 0, end, verifying, keys));
}

// Checks no more than the two GCM layers do. Signature, hashes and chain link are left to
// verify_chain.
std::expected<Bytes, MemoryError> decrypt_entry(const MemoryEntry& entry, const LaneKeys& keys) {
  auto plaintext = unseal(entry, keys);
  if (!plaintext) return std::unexpected(plaintext.error());
  return Bytes(plaintext->begin(), plaintext->end());
}

std::expected<Bytes, MemoryError> open_entry(const MemoryLog& log, std::size_t index,
                                             const LaneKeys& keys) {
  if (index >= log.size()) return std::unexpected(MemoryError::Variant::NoSuchBlock);
  return decrypt_entry(log[index], keys);
}

// The order of the arguments matters: swapping left and right gives a different parent hash.
Hash256 merkle_pair(const Hash256& left, const Hash256& right) {
  ByteArray<64> both;
  std::copy(left.begin(), left.end(), both.begin());
  std::copy(right.begin(), right.end(), both.begin() + 32);
  return crypto::sha256(both);
}

std::vector<Hash256> merkle_level(std::span<const Hash256> nodes) {
  std::vector<Hash256> up;
  up.reserve((nodes.size() + 1) / 2);
  for (std::size_t i = 0; i < nodes.size(); i += 2) {
    const Hash256& left = nodes[i];
    // An odd last node is paired with itself, so 5 nodes become 3, then 2, then 1.
    const Hash256& right = i + 1 < nodes.size() ? nodes[i + 1] : nodes[i];
    up.push_back(merkle_pair(left, right));
  }
  return up;
}

// Leaves are recomputed with entry_hash, and n is cut to the log size. No entries give Hash256{},
// and a single entry gives its own hash with no pairing step.
Hash256 merkle_root_prefix(const MemoryLog& log, std::size_t n) {
  const std::size_t count = std::min(n, log.size());
  if (count == 0) return Hash256{};
  std::vector<Hash256> nodes;
  nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) nodes.push_back(entry_hash(log[i]));
  while (nodes.size() > 1) nodes = merkle_level(nodes);
  return nodes.front();
}

Hash256 merkle_root(const MemoryLog& log) { return merkle_root_prefix(log, log.size()); }

}  // namespace vesk::memory
