/*
 * Converts between bytes and lower-case hex text through buffers the caller sizes, two characters
 * to each byte.
 */
#include "vesk/hex.hpp"

namespace vesk::hex::detail {

void encode_into(ByteView bytes, char* out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0x0f];
  }
}

// Stops at the first bad pair, with the bytes before it already written to out.
bool decode_into(std::string_view text, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out++ = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

}  // namespace vesk::hex::detail
