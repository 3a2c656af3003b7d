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
#include "vesk/tagged_bytes.hpp"

namespace vesk::tx {

// ---------------------------------------------------------------------------------------------
// Model

struct TxidKind {
  static constexpr bool kReversedHex = true;
};
// A transaction id: double SHA-256 of the wire form, held in that (wire) order and shown as hex
// the other way round, as nodes and explorers show it.
using Txid = TaggedBytes<TxidKind, 32>;

// A reference to a previous output.
struct Outpoint {
  Txid txid;
  std::uint32_t vout = 0;
  bool operator==(const Outpoint&) const = default;
};

// Stored as the wire value of the low bits of the token bitfield.
enum class NftCapability : std::uint8_t { None = 0, Mutable = 1, Minting = 2 };

// The CashTokens payload of an output: always an NFT, never a fungible amount.
struct TokenData {
  Txid category;  // a category is the id of the transaction its genesis input spent from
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

// A transaction being built: every field may still change, so it carries no id. Once its bytes
// are final it becomes a FinalTransaction.
struct Transaction {
  std::uint32_t version = kDefaultVersion;
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;
  std::uint32_t lock_time = 0;
  bool operator==(const Transaction&) const = default;
};

// A transaction whose bytes are final (signed by a builder, or read off the wire): its fields
// can no longer change, so its wire form and id are worked out once, when it is made. It reads
// like the Transaction it was made from, and hands that out where one is asked for.
class FinalTransaction {
  Transaction model_;  // first: the field references below are bound to it
  Bytes wire_;
  Txid id_;
  FinalTransaction(Transaction model, Bytes wire, const Txid& id);

 public:
  explicit FinalTransaction(Transaction model);
  // The transaction of exactly these bytes; absent where `parse` refuses them. wire() and id()
  // are those of `raw` even where the model drops a fungible token amount.
  static std::optional<FinalTransaction> from_wire(ByteView raw);

  FinalTransaction(const FinalTransaction& other);
  FinalTransaction(FinalTransaction&& other) noexcept;
  FinalTransaction& operator=(const FinalTransaction& other);
  FinalTransaction& operator=(FinalTransaction&& other) noexcept;
  ~FinalTransaction() = default;

  // The fields, read-only.
  const std::uint32_t& version = model_.version;
  const std::vector<TxInput>& inputs = model_.inputs;
  const std::vector<TxOutput>& outputs = model_.outputs;
  const std::uint32_t& lock_time = model_.lock_time;

  const Txid& id() const& noexcept { return id_; }
  Txid id() && noexcept { return id_; }
  const Bytes& wire() const& noexcept { return wire_; }
  Bytes wire() && noexcept { return std::move(wire_); }
  const Transaction& model() const& noexcept { return model_; }
  Transaction model() && noexcept { return std::move(model_); }
  // Implicit, so that whatever reads a Transaction (sighash, checks, tests) reads this one.
  operator const Transaction&() const noexcept { return model_; }  // NOLINT: implicit on purpose

  bool operator==(const FinalTransaction& other) const { return wire_ == other.wire_; }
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
// Its final bytes, as they were made or read.
inline Bytes serialize(const FinalTransaction& tx) { return tx.wire(); }

// Lenient reader of raw transactions; absent on any fault. A locking script that begins with
// 0xEF is always read as a token prefix, and a fungible amount is dropped.
std::optional<Transaction> parse(ByteView raw);

// Double SHA-256 of the wire form, worked out anew on every call.
Txid txid(const Transaction& tx);
// The id worked out when the transaction was made.
inline Txid txid(const FinalTransaction& tx) noexcept { return tx.id(); }

// ---------------------------------------------------------------------------------------------
// Ids from hex text (other hex: vesk/hex.hpp)

// A displayed 64-character id, with Unicode white space trimmed first.
std::optional<Txid> txid_from_hex(std::string_view text);
std::optional<Outpoint> outpoint_from_hex(std::string_view text, std::uint32_t vout);

// ---------------------------------------------------------------------------------------------
// Signature hash and signing

// SIGHASH_ALL with the fork-id bit: the only hash type this library produces.
inline constexpr std::uint8_t kSighashAllForkId = 0x41;

// The replay-protected digest of input `input_index`, covering every input's outpoint and
// sequence and every output, with the spent output's token prefix when it carries one.
// Throws std::out_of_range when `input_index` is not an input of `tx`.
crypto::Hash256 sighash(const Transaction& tx, std::size_t input_index, const SpentOutput& spent);

// The three digests every input's signature hash shares: all outpoints, all sequences, all
// outputs. A builder that signs many inputs of one transaction takes them once; they stay valid
// while only unlocking scripts change.
struct SighashParts {
  crypto::Hash256 prevouts;
  crypto::Hash256 sequences;
  crypto::Hash256 outputs;
};
SighashParts sighash_parts(const Transaction& tx);
// The same digest as sighash, from parts taken of this transaction.
crypto::Hash256 sighash(const Transaction& tx, std::size_t input_index, const SpentOutput& spent,
                        const SighashParts& parts);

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
// aa 20 <double SHA-256 of the redeem script> 87
Bytes p2sh32_script(ByteView redeem_script);
// <signature> <compressed public key>
Bytes p2pkh_unlock(ByteView signature, const PublicKey& key);
// 6a <push of data>
Bytes op_return_script(ByteView data);

namespace detail {
// The bytes `sighash` hashes; exposed so tests can check them field by field.
Bytes sighash_preimage(const Transaction& tx, std::size_t input_index, const SpentOutput& spent);
Bytes sighash_preimage(const Transaction& tx, std::size_t input_index, const SpentOutput& spent,
                       const SighashParts& parts);
}  // namespace detail

}  // namespace vesk::tx
