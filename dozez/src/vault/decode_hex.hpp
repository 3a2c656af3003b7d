#pragma once
// Hex text to bytes for the oracle key kept in the keystore, so the result is wiping memory.
#include <optional>
#include <string_view>

#include "vesk/bytes.hpp"

namespace dozez::vault {

// Two hex digits (either case) per byte, high half first. Nothing for an odd length or any
// character that is not a hex digit; the empty text gives no bytes.
std::optional<vesk::SecureBytes> decode_hex(std::string_view text);

// Each byte as two lowercase hex digits.
vesk::SecureString encode_hex(vesk::ByteView bytes);

}  // namespace dozez::vault
