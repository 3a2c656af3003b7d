/*
 * Converts between hex text and bytes held in vesk's Secure containers; decoding is all or
 * nothing, encoding gives lowercase.
 */
#include "vault/decode_hex.hpp"

#include "vesk/hex.hpp"

namespace dozez::vault {

std::optional<vesk::SecureBytes> decode_hex(std::string_view text) {
  // Empty text passes and yields empty bytes, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  vesk::SecureBytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = vesk::hex::digit_value(text[2 * i]);
    const int lo = vesk::hex::digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

vesk::SecureString encode_hex(vesk::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  vesk::SecureString out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first, the order decode_hex reads: 167 gives 'a', then '7'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace dozez::vault
