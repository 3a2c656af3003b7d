// Memory-log entries: lanes, sealing, the header and the byte form of an entry.
#include "vesk/memory.hpp"

#include <array>
#include <cassert>
#include <ostream>
#include <stdexcept>

namespace vesk::memory {
namespace {

// Fixed labels of the format: a log written under one pair opens only under the same pair.
constexpr std::string_view kSealedLabel = "qpfp-yolz-zudgiq-b1";
constexpr std::string_view kConveyableLabel = "kebs-bunk-fmdwqqutsc-z9";

constexpr std::size_t kNonceSize = crypto::kGcmNonceSize;
// Header and body nonce: the shortest prefix anything can be read from.
constexpr std::size_t kMinEncodedSize = kHeaderSize + kNonceSize;

// Least significant byte first, so the value 258 starts with the bytes 02 01; get_u64 is the
// inverse.
void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Takes a size_t so that an oversized length reaches the check below instead of being cut to 32
// bits by the call.
void put_u32(Bytes& out, std::size_t v) {
  // Lengths come from append (bounded by kMaxPlaintextSize) or decode (read as u32); a larger
  // field means the entry was built by hand and cannot be stored.
  if (v > 0xFFFFFFFFu) throw std::length_error("memory entry field too long to encode");
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// Reads the encoding front to back; every read checks the bytes it needs are there.
class Reader {
 public:
  // Holds a view, so the bytes must outlive the reader.
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  template <std::size_t N>
  bool array(ByteArray<N>& out) {
    // Compares with what is left rather than adding to pos_, so the test cannot overflow. A failed
    // read changes neither out nor the position.
    if (N > remaining()) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), N, out.begin());
    pos_ += N;
    return true;
  }

  // A u32 length followed by that many bytes.
  bool field(Bytes& out) {
    ByteArray<4> len_bytes;
    if (!array(len_bytes)) return false;
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    std::size_t len = std::size_t{len_bytes[0]} | std::size_t{len_bytes[1]} << 8 |
                      std::size_t{len_bytes[2]} << 16 | std::size_t{len_bytes[3]} << 24;
    // Tested before assign, so a damaged length cannot ask for up to 4 GiB. The four length bytes
    // are already consumed by then, so reading must stop after a failure.
    if (len > remaining()) return false;
    auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(pos_);
    out.assign(first, first + static_cast<std::ptrdiff_t>(len));
    pos_ += len;
    return true;
  }

  // Cannot wrap: pos_ advances only after a check against this value.
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view kind_name(MemoryKind kind) noexcept {
  switch (kind) {
    case MemoryKind::Conversation: return "conversation";
    case MemoryKind::Counterparty: return "counterparty";
    case MemoryKind::Host: return "host";
    case MemoryKind::Knowledge: return "knowledge";
    case MemoryKind::Quest: return "quest";
    case MemoryKind::Reflection: return "reflection";
    case MemoryKind::System: return "system";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

std::string_view lane_name(MemoryLane lane) noexcept {
  switch (lane) {
    case MemoryLane::Sealed: return "sealed";
    case MemoryLane::Conveyable: return "conveyable";
  }
  return "unknown";
}

// Relies on System having the highest code with no gaps below it; a kind added after System would
// be refused until this bound moves.
std::optional<MemoryKind> kind_from_code(std::uint8_t code) noexcept {
  if (code > static_cast<std::uint8_t>(MemoryKind::System)) return std::nullopt;
  return static_cast<MemoryKind>(code);
}

// Codes 0 to 2 are sealed and the rest conveyable, so renumbering MemoryKind would move kinds
// between lanes and change which key new entries use.
MemoryLane lane_for(MemoryKind kind) noexcept {
  return static_cast<std::uint8_t>(kind) < 3 ? MemoryLane::Sealed : MemoryLane::Conveyable;
}

// True for the failures that concern one particular entry; at and to_string both rely on this to
// decide whether an index applies.
bool MemoryError::has_index() const noexcept {
  switch (variant_) {
    case Variant::BadSignature:
    case Variant::BrokenLink:
    case Variant::BadCipherHash:
    case Variant::BadContentHash: return true;
    default: return false;
  }
}

// An index given with a variant that carries none is dropped.
MemoryError MemoryError::at(Variant variant, std::uint64_t index) noexcept {
  MemoryError e(variant);
  if (e.has_index()) e.index_ = index;
  return e;
}

// Gives the bare variant name, or for instance "BrokenLink { index: 3 }" when there is an index.
std::string to_string(const MemoryError& error) {
  std::string name;
  switch (error.variant()) {
    case MemoryError::Variant::MissingLaneKey: name = "MissingLaneKey"; break;
    case MemoryError::Variant::CryptoFailure: name = "CryptoFailure"; break;
    case MemoryError::Variant::BadSignature: name = "BadSignature"; break;
    case MemoryError::Variant::BrokenLink: name = "BrokenLink"; break;
    case MemoryError::Variant::BadCipherHash: name = "BadCipherHash"; break;
    case MemoryError::Variant::BadContentHash: name = "BadContentHash"; break;
    case MemoryError::Variant::BadClass: name = "BadClass"; break;
    case MemoryError::Variant::NoSuchBlock: name = "NoSuchBlock"; break;
    case MemoryError::Variant::Corrupt: name = "Corrupt"; break;
  }
  if (error.has_index()) name += " { index: " + std::to_string(error.index()) + " }";
  return name;
}

std::ostream& operator<<(std::ostream& out, const MemoryError& error) {
  return out << to_string(error);
}

// Hashes label and secret together, so one secret yields a different key for each label and the
// same key each time. The joined buffer is sized up front to avoid reallocation.
SecretArray<32> derive_lane_key(std::string_view label, ByteView secret) {
  SecureBytes buf;
  buf.reserve(label.size() + secret.size());
  auto l = as_bytes(label);
  buf.insert(buf.end(), l.begin(), l.end());
  buf.insert(buf.end(), secret.begin(), secret.end());
  Hash256 digest = crypto::sha256(buf);
  SecretArray<32> key(digest.bytes());
  // The key holds its own bytes by now, so the digest is a spare copy of the secret and is wiped.
  secure_wipe(digest.data(), digest.size());
  return key;
}

LaneKeys lane_keys(ByteView secret) {
  LaneKeys keys;
  keys.sealed = derive_lane_key(kSealedLabel, secret);
  keys.conveyable = derive_lane_key(kConveyableLabel, secret);
  return keys;
}

void zeroize_lane_keys(LaneKeys& keys) noexcept {
  // The wipe must precede reset, which ends the value's life without clearing its bytes.
  // Afterwards append refuses sealed kinds with MissingLaneKey.
  if (keys.sealed) secure_wipe(keys.sealed->data(), keys.sealed->size());
  keys.sealed.reset();
  secure_wipe(keys.conveyable.data(), keys.conveyable.size());
}

// Integers are little-endian at fixed offsets, and the three 32-byte hashes start at 19, 51 and
// 83, ending at 115. These bytes are what gets hashed and signed, so any change of layout changes
// every entry hash.
ByteArray<kHeaderSize> encode_header(const EntryHeader& h) {
  ByteArray<kHeaderSize> out;
  std::uint8_t* p = out.data();
  p[0] = h.version;
  put_u64(p + 1, h.sequence);
  put_u64(p + 9, h.time_ms);
  p[17] = static_cast<std::uint8_t>(h.kind);
  p[18] = static_cast<std::uint8_t>(h.lane);
  std::copy(h.prev_hash.begin(), h.prev_hash.end(), p + 19);
  std::copy(h.content_hash.begin(), h.content_hash.end(), p + 51);
  std::copy(h.cipher_hash.begin(), h.cipher_hash.end(), p + 83);
  return out;
}

// Covers the header alone; the body enters through its content and cipher hashes. The signature
// has to stay outside because it is made from this hash.
Hash256 entry_hash(const MemoryEntry& entry) { return crypto::sha256(encode_header(entry.header)); }

// Pushing to the log is the last step, so an error returned earlier leaves it unchanged. The
// result refers to the entry inside the log, not to a copy.
std::expected<std::reference_wrapper<const MemoryEntry>, MemoryError> append(
    MemoryLog& log, const LaneKeys& keys, const SecretKey& signing_key, MemoryKind kind,
    ByteView plaintext, std::uint64_t time_ms) {
  const MemoryLane lane = lane_for(kind);
  const SecretArray<32>* lane_key = &keys.conveyable;
  if (lane == MemoryLane::Sealed) {
    // Keys without the sealed part can still append conveyable entries.
    if (!keys.sealed) return std::unexpected(MemoryError::Variant::MissingLaneKey);
    lane_key = &*keys.sealed;
  }
  // Beyond this the sealed body could not be written down; refuse before drawing anything.
  if (plaintext.size() > kMaxPlaintextSize) {
    return std::unexpected(MemoryError::Variant::CryptoFailure);
  }

  MemoryEntry entry;
  // Each entry gets its own random key for the body, and the lane key encrypts only that key.
  // Opening one entry's body therefore takes its content key, not the lane key itself.
  SecretArray<32> content_key;
  crypto::random_bytes(content_key.bytes);
  entry.body_nonce = crypto::random_array<kNonceSize>();
  entry.ciphertext = crypto::aes256gcm_seal(content_key.view(), entry.body_nonce, plaintext);
  // The lane key is shared by many entries, so each wrapping needs a fresh nonce.
  entry.key_nonce = crypto::random_array<kNonceSize>();
  entry.wrapped_key =
      crypto::aes256gcm_seal(lane_key->view(), entry.key_nonce, content_key.view());

  EntryHeader& h = entry.header;
  h.version = kEntryVersion;
  // The sequence equals the entry's position: the first gets 0, the next 1.
  h.sequence = log.size();
  h.time_ms = time_ms;
  h.kind = kind;
  h.lane = lane;
  // The first entry links to an all-zero hash. Later ones hold the hash of the header before them,
  // so changing an earlier header breaks the link that follows.
  h.prev_hash = log.empty() ? Hash256{} : entry_hash(log.back());
  h.content_hash = crypto::sha256(plaintext);
  // Can be compared without any key, whereas content_hash can be compared only after decryption.
  h.cipher_hash = crypto::sha256(entry.ciphertext);

  // The entry hash is signed as an ordinary message, so it is hashed once more.
  const Hash256 digest = crypto::sha256(entry_hash(entry));
  // Must follow the last header assignment, since a field set later would not match the signature.
  entry.signature = signing_key.sign_der(digest);

  log.push_back(std::move(entry));
  return std::cref(log.back());
}

Bytes encode_entry(const MemoryEntry& entry) {
  Bytes out;
  // The minimum already counts the header and body nonce; 12 adds the key nonce and 3 * 4 the
  // length fields.
  out.reserve(kMinEncodedSize + 12 + 3 * 4 + entry.ciphertext.size() + entry.wrapped_key.size() +
              entry.signature.size());
  const auto header = encode_header(entry.header);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), entry.body_nonce.begin(), entry.body_nonce.end());
  put_u32(out, entry.ciphertext.size());
  out.insert(out.end(), entry.ciphertext.begin(), entry.ciphertext.end());
  out.insert(out.end(), entry.key_nonce.begin(), entry.key_nonce.end());
  put_u32(out, entry.wrapped_key.size());
  out.insert(out.end(), entry.wrapped_key.begin(), entry.wrapped_key.end());
  put_u32(out, entry.signature.size());
  out.insert(out.end(), entry.signature.begin(), entry.signature.end());
  return out;
}

// Checks form only: version, hashes, links and signature are read but not verified here.
std::expected<MemoryEntry, MemoryError> decode_entry(ByteView bytes) {
  const auto corrupt = std::unexpected(MemoryError::Variant::Corrupt);
  // Covers the raw header reads below, which happen before the Reader takes over.
  if (bytes.size() < kMinEncodedSize) return corrupt;

  const std::uint8_t* p = bytes.data();
  auto kind = kind_from_code(p[17]);
  // Both codes are tested before they are cast, so an entry cannot hold a kind or lane outside the
  // enumerators.
  if (!kind || p[18] > static_cast<std::uint8_t>(MemoryLane::Conveyable)) return corrupt;

  MemoryEntry entry;
  EntryHeader& h = entry.header;
  h.version = p[0];
  h.sequence = get_u64(p + 1);
  h.time_ms = get_u64(p + 9);
  h.kind = *kind;
  h.lane = static_cast<MemoryLane>(p[18]);
  std::copy_n(p + 19, 32, h.prev_hash.begin());
  std::copy_n(p + 51, 32, h.content_hash.begin());
  std::copy_n(p + 83, 32, h.cipher_hash.begin());

  Reader r(bytes.subspan(kHeaderSize));
  // The order of reads is the format written by encode_entry, and the chain stops at the first
  // failure. Bytes left at the end make the entry corrupt.
  if (!r.array(entry.body_nonce) || !r.field(entry.ciphertext) || !r.array(entry.key_nonce) ||
      !r.field(entry.wrapped_key) || !r.field(entry.signature) || r.remaining() != 0) {
    return corrupt;
  }
  return entry;
}

// Walks the same fields as decode_entry but allows bytes after them, which gives the length of the
// first entry in a longer run. Kind and lane codes are not looked at.
std::optional<std::size_t> encoded_size(ByteView bytes) {
  if (bytes.size() < kMinEncodedSize) return std::nullopt;
  Reader r(bytes.subspan(kHeaderSize));
  ByteArray<kNonceSize> nonce;
  Bytes field;
  if (!r.array(nonce) || !r.field(field) || !r.array(nonce) || !r.field(field) || !r.field(field)) {
    return std::nullopt;
  }
  // With 500 bytes given and 200 unread, the entry takes 300, header included.
  return bytes.size() - r.remaining();
}

}  // namespace vesk::memory
