#pragma once
// Names of a public key (fingerprint, HASH160, CashAddr) and addresses to locking scripts.
#include <optional>
#include <string>
#include <string_view>

#include "vesk/bytes.hpp"
#include "vesk/crypto.hpp"
#include "vesk/keys.hpp"

namespace vesk::identity {

inline constexpr std::string_view kDefaultPrefix = "bitcoincash";

// First 4 bytes of SHA-256 of the compressed key, as 8 lowercase hex characters: the Vesk id.
std::string fingerprint(const PublicKey& key);

// RIPEMD-160 of SHA-256.
crypto::Hash160 hash160(ByteView data);

// "bitcoincash:q…" for the key's HASH160 (version byte 0).
std::string p2pkh_address(const PublicKey& key);
std::string p2pkh_address_with_prefix(std::string_view prefix, const crypto::Hash160& key_hash);

// prefix ":" payload, with the CashAddr checksum. Never fails.
std::string cashaddr_encode(std::string_view prefix, std::uint8_t version, ByteView hash);

// The locking script an address stands for (P2PKH, P2SH, P2SH32), or absent for anything the
// library does not accept (token-aware forms included).
std::optional<Bytes> address_to_script(std::string_view address);

// Electrum's script hash: reversed SHA-256 of the locking script, as 64 hex characters.
std::optional<std::string> address_scripthash(std::string_view address);

}  // namespace vesk::identity
