#pragma once
// The miner's block work, all pure: the coinbase transaction with the miner's tag, the Merkle
// root, the header and its words, the SHA-256 midstate the nonce search starts from, the
// compact target, the template's transactions and the block as submitted.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <vesk/bytes.hpp>

namespace dozez::mining {

using Hash32 = vesk::ByteArray<32>;

// One transaction of a block template, in template order.
struct TemplateTx {
  vesk::Bytes data;  // raw serialized bytes
  Hash32 hash;       // transaction id, internal byte order
};

// The network refuses a coinbase whose input script is longer than this.
inline constexpr std::size_t kMaxCoinbaseScript = 100;

// "/Vesks/" + display name + " " + Vesk id + "/", with the name cut (at a UTF-8 character
// boundary) so that the coinbase script stays within 100 bytes at every height below 2^23.
std::string miner_tag(std::string_view display_name, std::string_view vesk_id);

// The coinbase script: height push, extranonce push (08 + 8 bytes little-endian), tag bytes.
// A tag too long for the 100-byte limit at this height is cut at a UTF-8 boundary.
vesk::Bytes coinbase_script(std::uint64_t height, std::uint64_t extranonce, std::string_view tag);

// The coinbase transaction: one input spending nothing with coinbase_script, one output paying
// `value` satoshis to `reward_script`, version 1, lock time 0.
vesk::Bytes build_coinbase(std::uint64_t height, std::uint64_t value, std::uint64_t extranonce,
                           vesk::ByteView reward_script, std::string_view tag);

// The Merkle root (internal order) over the coinbase id and the template transactions' ids.
Hash32 merkle_root(const Hash32& coinbase_txid, const std::vector<TemplateTx>& txs);

using HeaderWords = std::array<std::uint32_t, 19>;

// The 80-byte header: version, previous hash, Merkle root, time, bits, nonce.
vesk::ByteArray<80> header_bytes(std::int32_t version, const Hash32& prev_hash, const Hash32& merkle,
                                 std::uint32_t time, std::uint32_t bits, std::uint32_t nonce);

// The header's first 76 bytes as 19 words read big-endian, as SHA-256 reads them. Words 0..15
// are the first 64-byte block; 16..18 are the tail the nonce search combines with each nonce.
HeaderWords header_words(std::int32_t version, const Hash32& prev_hash, const Hash32& merkle,
                         std::uint32_t time, std::uint32_t bits);
std::array<std::uint32_t, 3> header_tail(const HeaderWords& words);

// The SHA-256 state after compressing header words 0..15 (no padding).
std::array<std::uint32_t, 8> midstate(const HeaderWords& words);

// The compact target format: 32 bytes, big-endian. The sign bit is ignored; bits below
// 0x01000000 give the zero target.
Hash32 bits_to_target(std::uint32_t bits);

// The template's "bits": hexadecimal digits only (no prefix, sign or blanks), at most 32 bits.
std::optional<std::uint32_t> parse_bits(std::string_view text);
// The template's "previousblockhash": 64 hex digits, returned in internal (reversed) order.
std::optional<Hash32> parse_prev_hash(std::string_view text);

// The block hash in display order as lowercase hex: SHA-256d of the header, reversed.
std::string block_hash_hex(const vesk::ByteArray<80>& header);

// The block as lowercase hex: header with the found nonce, transaction count, coinbase, then
// every template transaction's data in order.
std::string serialize_block(std::int32_t version, const Hash32& prev_hash, const Hash32& merkle,
                            std::uint32_t time, std::uint32_t bits, std::uint32_t nonce,
                            vesk::ByteView coinbase, const std::vector<TemplateTx>& txs);

// The template's "transactions" array; elements without decodable "data" or without a 32-byte
// "txid" (or "hash" when there is no "txid") are left out.
std::vector<TemplateTx> template_txs(const nlohmann::json& transactions);

}  // namespace dozez::mining
