#pragma once
// Names of a public key (fingerprint, HASH160, CashAddr) and addresses to locking scripts.
#include <optional>
#include <string>
#include <string_view>

#include "vesk/bytes.hpp"
#include "vesk/crypto.hpp"
#include "vesk/keys.hpp"
#include "vesk/tagged_bytes.hpp"

namespace vesk::identity {

inline constexpr std::string_view kDefaultPrefix = "bitcoincash";

struct VeskIdKind {
  static constexpr bool kReversedHex = false;
};
// A Vesk's id: the first 4 bytes of SHA-256 of its compressed public key, shown as 8 lowercase
// hex characters.
using VeskId = TaggedBytes<VeskIdKind, 4>;

struct ScriptHashKind {
  static constexpr bool kReversedHex = true;
};
// Electrum's name for a locking script: its SHA-256, shown as hex back to front.
using ScriptHash = TaggedBytes<ScriptHashKind, 32>;

// The Vesk id of a key.
VeskId fingerprint(const PublicKey& key);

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

// The "bitcoincash:" address a locking script pays: P2PKH (76 a9 14 <20> 88 ac), P2SH
// (a9 14 <20> 87) or P2SH32 (aa 20 <32> 87); absent for any other script. The inverse of
// address_to_script on these forms.
std::optional<std::string> script_to_address(ByteView script);

// Electrum's name for a locking script.
ScriptHash script_scripthash(ByteView script);

// The script hash of the locking script an address stands for; absent where address_to_script
// refuses the address.
std::optional<ScriptHash> address_scripthash(std::string_view address);

}  // namespace vesk::identity
