#pragma once
// The Vesk covenant: the State NFT's commitment, the covenant script and its addresses, the
// oracle signature, and the builders of the signed transactions that create, update and melt
// the covenant coin. Everything here is pure and synchronous.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vesk/bytes.hpp"
#include "vesk/crypto.hpp"
#include "vesk/fee.hpp"
#include "vesk/keys.hpp"
#include "vesk/tx.hpp"

namespace vesk::covenant {

// ---------------------------------------------------------------------------------------------
// State commitment

// The State NFT's 59-byte commitment: version (1), Merkle root (32), key hash (20), points
// (4, little-endian), level (1), reserved (1). The defaults are those of a new Vesk.
struct StateCommitment {
  static constexpr std::size_t kSize = 59;

  std::uint8_t version = 1;
  crypto::Hash256 merkle_root;  // of the Vesk's memory log
  crypto::Hash160 key_hash{};  // HASH160 of the Vesk's own compressed public key
  std::uint32_t points = 0;
  std::uint8_t level = 1;
  std::uint8_t reserved = 0;

  ByteArray<kSize> to_bytes() const;
  // Present exactly when `bytes` is 59 bytes long; version and reserved are taken as they are.
  static std::optional<StateCommitment> from_bytes(ByteView bytes);

  bool operator==(const StateCommitment&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Covenant script and addresses

inline constexpr std::size_t kTemplateSize = 473;
inline constexpr std::size_t kRedeemScriptSize = 507;

// PUSH33, the oracle key, the covenant template. Only the key's length is checked.
// Errors: "oracle pubkey must be 33 bytes (compressed)", "embedded covenant template is not hex".
std::expected<Bytes, std::string> redeem_script(ByteView oracle_pubkey);

// The P2SH32 locking script of a redeem script.
Bytes locking_script(ByteView redeem_script);

// "bitcoincash:p…": the plain P2SH32 address (version byte 11).
std::string address(ByteView redeem_script);
// "bitcoincash:r…": the token-aware address of the same script (version byte 27).
std::string token_address(ByteView redeem_script);

// DER signature (no hash-type byte) over SHA-256 of `message`: what OP_CHECKDATASIG checks.
// Error: "oracle signing failed: " and the signer's reason.
std::expected<Bytes, std::string> oracle_sign(const SecretKey& key, ByteView message);

// ---------------------------------------------------------------------------------------------
// Transaction builders

// A signed transaction, or the reason it could not be built.
using BuildResult = std::expected<tx::FinalTransaction, std::string>;

// The fee of a transaction, or "outputs exceed inputs", or
// "fee {fee} outside sane band (1..=10000)" for a fee of 0 or above kMaxFee (the badge
// builders cap the fee without the lower bound).
std::expected<std::uint64_t, std::string> check_fee(std::uint64_t input_total,
                                                    std::uint64_t output_total);

// Mints the State NFT: spends `funding` (which must be at output index 0; its txid becomes the
// token category) into the covenant with `reserve` satoshis, an OP_RETURN of the inscription
// (left out when empty) and `op_return_value`, and change above 545 satoshis to the key's
// P2PKH address.
BuildResult build_genesis(const tx::Coin& funding, const SecretKey& key,
                          const StateCommitment& commitment, std::uint64_t reserve,
                          ByteView inscription, const ByteArray<32>& op_return_value,
                          ByteView redeem_script, std::uint64_t fee);

// Writes `new_commitment` into the covenant coin (selector 0); `funding` pays the fee and
// `change` goes back to the key's P2PKH address.
BuildResult build_checkpoint(const tx::TokenCoin& covenant_coin, ByteView redeem_script,
                             const StateCommitment& new_commitment, const SecretKey& key,
                             const tx::Coin& funding, std::uint64_t change);

// As the checkpoint, through the oracle's path (selector 1). `oracle_signature` is the DER
// signature of `new_commitment` from oracle_sign.
BuildResult build_level_up(const tx::TokenCoin& covenant_coin, ByteView redeem_script,
                           const StateCommitment& new_commitment, const SecretKey& key,
                           const tx::Coin& funding, std::uint64_t change,
                           ByteView oracle_signature);

// Burns the State NFT and pays `payout` to the key's P2PKH address (selector 5).
BuildResult build_melt(const tx::TokenCoin& covenant_coin, ByteView redeem_script,
                       const SecretKey& key, std::uint64_t payout);

// As the melt, with `funding` as a second input.
BuildResult build_melt_funded(const tx::TokenCoin& covenant_coin, ByteView redeem_script,
                              const SecretKey& key, const tx::Coin& funding, std::uint64_t payout);

}  // namespace vesk::covenant
