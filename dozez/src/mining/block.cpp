/*
 * Turns the fields of a node's block template into the bytes that are hashed and submitted. The
 * coinbase id and the transaction ids are folded into a Merkle root, the root goes into the
 * header, and the header's words are split into a midstate and a tail for the nonce search. A new
 * extranonce changes the coinbase id, so the root, words and midstate must be computed again in
 * that order. Once a nonce is found, header_bytes and serialize_block need the same field values
 * that were searched, or the hash differs. Integers are written little-endian, and hashes stay in
 * internal byte order until they become hex.
 */
#include "mining/block.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/tagged_bytes.hpp>
#include <vesk/tx.hpp>

#include "gpu/sha256_compress.hpp"
#include "text/text.hpp"

namespace dozez::mining {

namespace {

// Tag type without data; it makes BlockHash a distinct type from TaggedBytes with another tag.
struct BlockHashKind {
  static constexpr bool kReversedHex = true;
};
// A block's hash, shown back to front like a transaction id.
using BlockHash = vesk::TaggedBytes<BlockHashKind, 32>;

constexpr std::string_view kTagPrefix = "/Vesks/";
constexpr std::size_t kExtranoncePush = 9;  // 08 + 8 bytes
// A height push of 4 bytes (length and three bytes) covers every height below 2^23.
constexpr std::size_t kTypicalHeightPush = 4;

// Encodes the height as a script number: a length byte, then the fewest little-endian bytes.
// Height 840000 is 0x0CD140 and gives 03 40 D1 0C. Zero has no digits and becomes the single byte
// 00, an empty push.
vesk::Bytes height_push(std::uint64_t height) {
  if (height == 0) return {0x00};
  vesk::Bytes digits;
  for (std::uint64_t h = height; h != 0; h >>= 8) digits.push_back(static_cast<std::uint8_t>(h));
  // The top bit of the last byte is the sign in a script number, so a zero byte is added to keep
  // the height positive: 128 gives 02 80 00, not 01 80.
  if (digits.back() & 0x80) digits.push_back(0x00);
  vesk::Bytes push{static_cast<std::uint8_t>(digits.size())};
  push.insert(push.end(), digits.begin(), digits.end());
  return push;
}

void put_le32(vesk::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_le64(vesk::Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Joins two nodes of the Merkle tree: the double SHA-256 of their 64 bytes, left one first.
// Swapping the arguments gives another hash.
Hash32 hash_pair(const Hash32& a, const Hash32& b) {
  vesk::ByteArray<64> both;
  std::copy(a.begin(), a.end(), both.begin());
  std::copy(b.begin(), b.end(), both.begin() + 32);
  return vesk::crypto::sha256d(both).bytes();
}

}  // namespace

std::string miner_tag(std::string_view display_name, std::string_view vesk_id) {
  // 100 - 4 - 9 leaves 87 bytes for the tag.
  const std::size_t budget = kMaxCoinbaseScript - kTypicalHeightPush - kExtranoncePush;
  const std::size_t fixed = kTagPrefix.size() + 1 + vesk_id.size() + 1;
  // The sizes are unsigned, so the comparison keeps a long id from wrapping the difference round
  // to a huge number. With a 20-byte id, fixed is 7 + 1 + 20 + 1 = 29 and the name gets 58 bytes.
  // With no room left the tag can still exceed the budget, and coinbase_script cuts it.
  const std::size_t name_room = budget > fixed ? budget - fixed : 0;
  std::string tag(kTagPrefix);
  tag += text::first_bytes(display_name, name_room);
  tag += ' ';
  tag += vesk_id;
  tag += '/';
  return tag;
}

vesk::Bytes coinbase_script(std::uint64_t height, std::uint64_t extranonce, std::string_view tag) {
  vesk::Bytes script = height_push(height);
  script.push_back(0x08);
  put_le64(script, extranonce);
  // A script past the limit makes the whole block invalid and loses the reward.
  const std::size_t room = kMaxCoinbaseScript - script.size();
  const std::string_view fitted = text::first_bytes(tag, room);
  script.insert(script.end(), fitted.begin(), fitted.end());
  return script;
}

// Writes the transaction without witness data, so the double SHA-256 of the returned bytes is its
// transaction id, as merkle_root expects it.
vesk::Bytes build_coinbase(std::uint64_t height, std::uint64_t value, std::uint64_t extranonce,
                           vesk::ByteView reward_script, std::string_view tag) {
  const vesk::Bytes script = coinbase_script(height, extranonce, tag);
  vesk::Bytes tx;
  // The fixed fields take 58 bytes; the rest of the 64 is for the two length prefixes.
  tx.reserve(64 + script.size() + reward_script.size());
  put_le32(tx, 1);                      // version
  tx.push_back(0x01);                   // one input
  tx.insert(tx.end(), 32, 0x00);        // previous transaction: none
  put_le32(tx, 0xFFFFFFFF);             // previous output index
  vesk::tx::write_compact_size(tx, script.size());
  tx.insert(tx.end(), script.begin(), script.end());
  put_le32(tx, 0xFFFFFFFF);             // sequence
  tx.push_back(0x01);                   // one output
  put_le64(tx, value);
  vesk::tx::write_compact_size(tx, reward_script.size());
  tx.insert(tx.end(), reward_script.begin(), reward_script.end());
  put_le32(tx, 0);                      // lock time
  return tx;
}

// Hashes neighbours pairwise, level by level, until one hash is left. The coinbase must come first
// and the rest in the order serialize_block writes them. Without other transactions the root is
// the coinbase id itself.
Hash32 merkle_root(const Hash32& coinbase_txid, const std::vector<TemplateTx>& txs) {
  std::vector<Hash32> level;
  level.reserve(txs.size() + 2);
  level.push_back(coinbase_txid);
  for (const TemplateTx& tx : txs) level.push_back(tx.hash);
  while (level.size() > 1) {
    // An odd level repeats its last hash, so that i + 1 below stays in range: a, b, c become the
    // pairs ab and cc.
    if (level.size() % 2 == 1) level.push_back(level.back());
    std::vector<Hash32> next;
    next.reserve(level.size() / 2 + 1);
    for (std::size_t i = 0; i < level.size(); i += 2) next.push_back(hash_pair(level[i], level[i + 1]));
    level = std::move(next);
  }
  return level.front();
}

vesk::ByteArray<80> header_bytes(std::int32_t version, const Hash32& prev_hash, const Hash32& merkle,
                                 std::uint32_t time, std::uint32_t bits, std::uint32_t nonce) {
  vesk::Bytes out;
  out.reserve(80);
  put_le32(out, static_cast<std::uint32_t>(version));
  out.insert(out.end(), prev_hash.begin(), prev_hash.end());
  out.insert(out.end(), merkle.begin(), merkle.end());
  put_le32(out, time);
  put_le32(out, bits);
  put_le32(out, nonce);
  vesk::ByteArray<80> header;
  std::copy(out.begin(), out.end(), header.begin());
  return header;
}

HeaderWords header_words(std::int32_t version, const Hash32& prev_hash, const Hash32& merkle,
                         std::uint32_t time, std::uint32_t bits) {
  // The nonce is only a placeholder here: the 19 words end at byte 76, just before it.
  const auto header = header_bytes(version, prev_hash, merkle, time, bits, 0);
  HeaderWords words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Fields stored little-endian come out byte-swapped: version 0x20000000 is stored as 00 00 00
    // 20 and read as 0x00000020.
    words[i] = std::uint32_t{header[4 * i]} << 24 | std::uint32_t{header[4 * i + 1]} << 16 |
               std::uint32_t{header[4 * i + 2]} << 8 | std::uint32_t{header[4 * i + 3]};
  }
  return words;
}

// These words hold the last 4 bytes of the Merkle root, the time and the bits.
std::array<std::uint32_t, 3> header_tail(const HeaderWords& words) {
  return {words[16], words[17], words[18]};
}

// The first 64 bytes hold the version, the previous hash and 28 bytes of the Merkle root, but no
// nonce, so one result serves the whole nonce range of a header.
std::array<std::uint32_t, 8> midstate(const HeaderWords& words) {
  std::array<std::uint32_t, 8> state = gpu::SHA256_INITIAL_STATE;
  std::array<std::uint32_t, 16> block{};
  std::copy_n(words.begin(), 16, block.begin());
  gpu::sha256_compress(state, block);
  return state;
}

// The top byte of bits is the target's length in bytes, and the other three are its leading
// digits. For 0x1D00FFFF the length is 29, so 00 FF FF land at indexes 3, 4 and 5.
Hash32 bits_to_target(std::uint32_t bits) {
  Hash32 target{};
  const int exponent = static_cast<int>(bits >> 24);
  const std::uint8_t mantissa[3] = {static_cast<std::uint8_t>((bits >> 16) & 0x7F),
                                    static_cast<std::uint8_t>((bits >> 8) & 0xFF),
                                    static_cast<std::uint8_t>(bits & 0xFF)};
  for (int k = 0; k < 3; ++k) {
    const int index = 32 - exponent + k;
    // A short length pushes the low digits past the end, where they are dropped: 0x02123456 sets
    // index 30 to 12 and 31 to 34, and 56 is lost.
    if (index >= 0 && index < 32) target[static_cast<std::size_t>(index)] = mantissa[k];
  }
  return target;
}

std::optional<std::uint32_t> parse_bits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
    // Checking after each digit keeps the value within 32 bits before the next shift, so long
    // input cannot overflow the 64-bit total. Leading zeros pass, while "100000000" is refused.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<Hash32> parse_prev_hash(std::string_view text) {
  const auto hash = BlockHash::from_hex(text);
  if (!hash) return std::nullopt;
  return hash->bytes();
}

std::string block_hash_hex(const vesk::ByteArray<80>& header) {
  return BlockHash(vesk::crypto::sha256d(header).bytes()).hex();
}

std::string serialize_block(std::int32_t version, const Hash32& prev_hash, const Hash32& merkle,
                            std::uint32_t time, std::uint32_t bits, std::uint32_t nonce,
                            vesk::ByteView coinbase, const std::vector<TemplateTx>& txs) {
  const auto header = header_bytes(version, prev_hash, merkle, time, bits, nonce);
  // 9 bytes is the longest a compact size can be, so the block is built without reallocating.
  std::size_t size = header.size() + 9 + coinbase.size();
  for (const TemplateTx& tx : txs) size += tx.data.size();
  vesk::Bytes block;
  block.reserve(size);
  block.insert(block.end(), header.begin(), header.end());
  // The count includes the coinbase, which is not in txs.
  vesk::tx::write_compact_size(block, 1 + txs.size());
  block.insert(block.end(), coinbase.begin(), coinbase.end());
  for (const TemplateTx& tx : txs) block.insert(block.end(), tx.data.begin(), tx.data.end());
  return vesk::hex::encode(block);
}

// Keeps the order of the array, on which the Merkle root depends. Anything but an array gives an
// empty list.
std::vector<TemplateTx> template_txs(const nlohmann::json& transactions) {
  std::vector<TemplateTx> out;
  if (!transactions.is_array()) return out;
  for (const auto& entry : transactions) {
    if (!entry.is_object()) continue;
    auto data = entry.find("data");
    if (data == entry.end() || !data->is_string()) continue;
    auto bytes = vesk::hex::decode(data->get_ref<const std::string&>());
    if (!bytes) continue;
    auto id = entry.find("txid");
    // "hash" is consulted only when "txid" is absent; a "txid" of the wrong type drops the entry.
    // The order matters because "hash" also covers witness data, whereas the Merkle root is built
    // from transaction ids.
    if (id == entry.end()) id = entry.find("hash");
    if (id == entry.end() || !id->is_string()) continue;
    const auto txid = vesk::tx::Txid::from_hex(id->get_ref<const std::string&>());
    if (!txid) continue;
    out.push_back({std::move(*bytes), txid->bytes()});
  }
  return out;
}

}  // namespace dozez::mining
