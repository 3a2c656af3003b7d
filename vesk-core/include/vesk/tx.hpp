#pragma once
// Bitcoin Cash transactions with CashTokens outputs: the model, its wire form, the parser,
// transaction ids, the replay-protected signature hash, signing and the standard scripts.
// Everything here is pure and synchronous.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/bytes.hpp"
#include "vesk/crypto.hpp"
#include "vesk/keys.hpp"

namespace vesk::tx {

// ---------------------------------------------------------------------------------------------
// Model

// A reference to a previous output. `txid` is in internal (wire) order, the reverse of the
// displayed id.
struct Outpoint {
  ByteArray<32> txid{};
  std::uint32_t vout = 0;
  bool operator==(const Outpoint&) const = default;
};

// Stored as the wire value of the low bits of the token bitfield.
enum class NftCapability : std::uint8_t { None = 0, Mutable = 1, Minting = 2 };

// The CashTokens payload of an output: always an NFT, never a fungible amount.
struct TokenData {
  ByteArray<32> category{};  // wire order, like Outpoint::txid
  NftCapability capability = NftCapability::None;
  Bytes commitment;  // may be empty
  bool operator==(const TokenData&) const = default;
};

inline constexpr std::uint32_t kDefaultSequence = 0xFFFFFFFE;
inline constexpr std::uint32_t kDefaultVersion = 2;

struct TxInput {
  Outpoint prevout;
  Bytes script_sig;  // empty until signed
  std::uint32_t sequence = kDefaultSequence;
  bool operator==(const TxInput&) const = default;
};

struct TxOutput {
  std::uint64_t value = 0;  // satoshis
  std::optional<TokenData> token;
  Bytes script_pubkey;
  bool operator==(const TxOutput&) const = default;
};

struct Transaction {
  std::uint32_t version = kDefaultVersion;
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;
  std::uint32_t lock_time = 0;
  bool operator==(const Transaction&) const = default;
};

// A plain coin handed to the builders; taken to be locked by the signer's own P2PKH script.
struct Coin {
  Outpoint outpoint;
  std::uint64_t value = 0;
  bool operator==(const Coin&) const = default;
};

// A coin that carries tokens (the covenant's coin, or a token coin being swept).
struct TokenCoin {
  TokenData token;
  std::uint64_t value = 0;
  Outpoint outpoint;
  bool operator==(const TokenCoin&) const = default;
};

// What the signer knows of the output an input spends.
struct SpentOutput {
  Bytes script_code;  // P2PKH script of the signer's key hash, or the whole P2SH32 redeem script
  std::uint64_t value = 0;
  std::optional<TokenData> token;
  bool operator==(const SpentOutput&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Wire format

// Appends one CompactSize integer in its minimal form.
void write_compact_size(Bytes& out, std::uint64_t n);
// Reads one CompactSize integer at `offset` and moves `offset` past it. Absent (and `offset`
// unchanged) when the bytes end before the integer does. Non-minimal forms are accepted.
std::optional<std::uint64_t> read_compact_size(ByteView data, std::size_t& offset);

// 0xEF, category, bitfield, then the commitment with its length when not empty.
Bytes token_prefix(const TokenData& token);
// Appends value, length of prefix plus script, token prefix, locking script.
void write_output(Bytes& out, const TxOutput& output);
Bytes serialize(const Transaction& tx);

// Lenient reader of raw transactions; absent on any fault. A locking script that begins with
// 0xEF is always read as a token prefix, and a fungible amount is dropped.
std::optional<Transaction> parse(ByteView raw);

// SHA-256 of SHA-256.
crypto::Hash256 hash256(ByteView data);
// The id in display order: hash256 of the wire form, reversed, as 64 lowercase hex characters.
std::string txid(const Transaction& tx);

// ---------------------------------------------------------------------------------------------
// Hexadecimal

// Lowercase, two digits per byte.
std::string to_hex(ByteView data);
// Trims Unicode white space, then reads pairs of hex digits (either case); absent otherwise.
std::optional<Bytes> from_hex(std::string_view text);
// A displayed 64-character id turned into internal order.
std::optional<ByteArray<32>> txid_from_hex(std::string_view text);
std::optional<Outpoint> outpoint_from_hex(std::string_view text, std::uint32_t vout);

// ---------------------------------------------------------------------------------------------
// Signature hash and signing

// SIGHASH_ALL with the fork-id bit: the only hash type this library produces.
inline constexpr std::uint8_t kSighashAllForkId = 0x41;

// The replay-protected digest of input `input_index`, covering every input's outpoint and
// sequence and every output, with the spent output's token prefix when it carries one.
// Throws std::out_of_range when `input_index` is not an input of `tx`.
crypto::Hash256 sighash(const Transaction& tx, std::size_t input_index, const SpentOutput& spent);

// ECDSA over the digest as given (RFC 6979 nonce, low S), DER-encoded, followed by 0x41.
// The error text is "signing failed: " and the reason.
std::expected<Bytes, std::string> sign_input(const SecretKey& key, ByteView digest);

// ---------------------------------------------------------------------------------------------
// Scripts

// Appends the push of `data`: OP_0 for empty data, otherwise a direct push, OP_PUSHDATA1 or
// OP_PUSHDATA2. Throws std::length_error for more than 65,535 bytes.
void push_data(Bytes& script, ByteView data);
// 76 a9 14 <hash> 88 ac
Bytes p2pkh_script(const crypto::Hash160& key_hash);
// aa 20 <hash256 of the redeem script> 87
Bytes p2sh32_script(ByteView redeem_script);
// <signature> <compressed public key>
Bytes p2pkh_unlock(ByteView signature, const PublicKey& key);
// 6a <push of data>
Bytes op_return_script(ByteView data);

namespace detail {
// The bytes `sighash` hashes; exposed so tests can check them field by field.
Bytes sighash_preimage(const Transaction& tx, std::size_t input_index, const SpentOutput& spent);
}  // namespace detail

}  // namespace vesk::tx
