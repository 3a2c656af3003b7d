#pragma once
// A Vesk's memory log: entries sealed under a fresh content key wrapped by a lane key,
// hash-chained to their predecessor and signed with the Vesk's key; verification of a whole
// log, opening of single entries and the Merkle root anchored on chain.
//
// Pure: no I/O, no locks. The only randomness is the operating system's (content keys, nonces).
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/bytes.hpp"
#include "vesk/crypto.hpp"
#include "vesk/keys.hpp"

namespace vesk::memory {

using Hash256 = crypto::Hash256;

enum class MemoryKind : std::uint8_t {
  Conversation = 0,
  Counterparty = 1,
  Host = 2,
  Knowledge = 3,
  Quest = 4,
  Reflection = 5,
  System = 6,
};

enum class MemoryLane : std::uint8_t {
  Sealed = 0,
  Conveyable = 1,
};

// "conversation", "counterparty", ... as the daemon shows them.
std::string_view kind_name(MemoryKind kind) noexcept;
// "sealed" or "conveyable".
std::string_view lane_name(MemoryLane lane) noexcept;
// Absent for codes above 6.
std::optional<MemoryKind> kind_from_code(std::uint8_t code) noexcept;
// The lane an appended entry of this kind goes to: sealed for codes 0 to 2.
MemoryLane lane_for(MemoryKind kind) noexcept;

// The two lane keys of one Vesk. Both are wiped when the value goes away.
struct LaneKeys {
  // Absent keys can still verify a log and open conveyable entries, but not append or open
  // sealed ones.
  std::optional<SecretArray<32>> sealed;
  SecretArray<32> conveyable;
};

class MemoryError {
 public:
  enum class Variant : std::uint8_t {
    MissingLaneKey,
    CryptoFailure,
    BadSignature,
    BrokenLink,
    BadCipherHash,
    BadContentHash,
    BadClass,
    NoSuchBlock,
    Corrupt,
  };

  // For the four variants that name an entry; `index` is the sequence stored in its header.
  // The index is dropped for variants that carry none.
  static MemoryError at(Variant variant, std::uint64_t index) noexcept;
  MemoryError(Variant variant) noexcept : variant_(variant) {}  // NOLINT: implicit on purpose

  Variant variant() const noexcept { return variant_; }
  bool has_index() const noexcept;
  // 0 for the variants that carry none.
  std::uint64_t index() const noexcept { return index_; }

  bool operator==(const MemoryError&) const = default;

 private:
  Variant variant_;
  std::uint64_t index_ = 0;
};

// "Corrupt", "BadSignature { index: 4 }", ...
std::string to_string(const MemoryError& error);
std::ostream& operator<<(std::ostream& out, const MemoryError& error);

inline constexpr std::size_t kHeaderSize = 115;
inline constexpr std::uint8_t kEntryVersion = 1;

// The hashed and signed part of an entry, held as fields.
struct EntryHeader {
  std::uint8_t version = kEntryVersion;
  std::uint64_t sequence = 0;
  std::uint64_t time_ms = 0;
  MemoryKind kind = MemoryKind::Conversation;
  MemoryLane lane = MemoryLane::Sealed;
  Hash256 prev_hash{};
  Hash256 content_hash{};
  Hash256 cipher_hash{};

  bool operator==(const EntryHeader&) const = default;
};

struct MemoryEntry {
  EntryHeader header;
  ByteArray<12> body_nonce{};
  Bytes ciphertext;  // GCM tag appended
  ByteArray<12> key_nonce{};
  Bytes wrapped_key;  // the content key under the lane key, tag appended
  Bytes signature;    // DER

  bool operator==(const MemoryEntry&) const = default;
};

// Entries in order; only ever extended at the end.
using MemoryLog = std::vector<MemoryEntry>;

// The largest plaintext an entry can hold: its ciphertext (plaintext and tag) must fit the
// 32-bit length of the encoding.
inline constexpr std::uint64_t kMaxPlaintextSize = 0xFFFFFFFFull - crypto::kGcmTagSize;

// SHA-256 of the label's bytes immediately followed by the secret.
SecretArray<32> derive_lane_key(std::string_view label, ByteView secret);
// Both lane keys from a caller's secret; the same secret always gives the same keys.
LaneKeys lane_keys(ByteView secret);
// Wipes both keys and drops the sealed one.
void zeroize_lane_keys(LaneKeys& keys) noexcept;

// The 115 header bytes, little-endian integers.
ByteArray<kHeaderSize> encode_header(const EntryHeader& header);
// SHA-256 of the encoded header.
Hash256 entry_hash(const MemoryEntry& entry);

// Seals, chains, signs and appends one entry. On failure the log is unchanged. The returned
// reference is into the log, so it is only good until the log next grows.
std::expected<std::reference_wrapper<const MemoryEntry>, MemoryError> append(
    MemoryLog& log, const LaneKeys& keys, const SecretKey& signing_key, MemoryKind kind,
    ByteView plaintext, std::uint64_t time_ms);

// Throws std::length_error for a field longer than its 32-bit length allows, which no entry
// from append or decode_entry has.
Bytes encode_entry(const MemoryEntry& entry);
// The bytes must hold exactly one entry; anything malformed is Corrupt.
std::expected<MemoryEntry, MemoryError> decode_entry(ByteView bytes);
// How many of the first bytes the entry encoded at their start takes, read from its own field
// lengths; nothing when those run past the end. Says nothing of whether those bytes decode.
std::optional<std::size_t> encoded_size(ByteView bytes);

// Checks the chain, cipher hashes and signatures of every entry and, with lane keys, the
// content of each entry those keys open. Stops at the first failing entry.
std::expected<void, MemoryError> verify_chain(const MemoryLog& log, const PublicKey& key,
                                              const LaneKeys* keys = nullptr);

// verify_chain in its two halves, for callers that check the entries of a long log on several
// threads at once. The verdict is the same whichever way the entries are split.

// Where a log fails: the entry's position in the log, and its error.
struct LogFailure {
  std::size_t position = 0;
  MemoryError error;
  bool operator==(const LogFailure&) const = default;
};

// The chain-link walk, cheap and sequential: the first entry whose prev_hash is not the entry
// hash of the one before it (32 zero bytes for the first entry).
std::optional<LogFailure> first_broken_link(const MemoryLog& log);

// The checks each entry passes on its own, in verify_chain's order: cipher hash, signature and,
// with lane keys, the content of the entries those keys open. The first of entries
// [begin, end) that fails, `end` limited to the log. Pure: ranges can be checked at once.
std::optional<LogFailure> first_bad_entry(const MemoryLog& log, std::size_t begin,
                                          std::size_t end, const VerifyingKey& key,
                                          const LaneKeys* keys = nullptr);

// verify_chain's answer from the two: the failure earliest in the log, and the broken link
// when both name one entry (its check comes first). Entries past a broken link need no
// checking: nothing there can come first.
std::expected<void, MemoryError> first_failure(const std::optional<LogFailure>& link,
                                               const std::optional<LogFailure>& entry);

// The plaintext of one entry (not compared with its content hash).
std::expected<Bytes, MemoryError> decrypt_entry(const MemoryEntry& entry, const LaneKeys& keys);
// The plaintext of the entry at `index`; NoSuchBlock past the end.
std::expected<Bytes, MemoryError> open_entry(const MemoryLog& log, std::size_t index,
                                             const LaneKeys& keys);

// One plain SHA-256 of left || right.
Hash256 merkle_pair(const Hash256& left, const Hash256& right);
// The next level up: an odd count repeats its last node first.
std::vector<Hash256> merkle_level(std::span<const Hash256> nodes);
// Root over the first min(n, size) entry hashes; 32 zero bytes for none.
Hash256 merkle_root_prefix(const MemoryLog& log, std::size_t n);
Hash256 merkle_root(const MemoryLog& log);

}  // namespace vesk::memory
