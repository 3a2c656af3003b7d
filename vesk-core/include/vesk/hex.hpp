#pragma once
// Hexadecimal text and bytes: the one place bytes become hex digits and back. The container is
// a parameter so that secrets (SecureBytes, SecureString) go straight into wiping memory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/bytes.hpp"

namespace vesk::hex {

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace detail {
// Writes bytes.size() * 2 lowercase digits to `out`.
void encode_into(ByteView bytes, char* out) noexcept;
// Reads text.size() / 2 bytes (text.size() even) to `out`; false at the first character that is
// not a hex digit.
bool decode_into(std::string_view text, std::uint8_t* out) noexcept;
}  // namespace detail

// Each byte as two lowercase digits, in order. Out: std::string or SecureString.
template <class Out = std::string>
Out encode(ByteView bytes) {
  Out out(bytes.size() * 2, '\0');
  detail::encode_into(bytes, out.data());
  return out;
}

// Pairs of digits of either case, the high half first; absent on an odd length or any other
// character (white space included). The empty text is no bytes. Out: Bytes or SecureBytes.
template <class Out = Bytes>
std::optional<Out> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Out out(text.size() / 2);
  if (!detail::decode_into(text, out.data())) return std::nullopt;
  return out;
}

// Exactly N bytes or absent.
template <std::size_t N>
std::optional<ByteArray<N>> decode_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  ByteArray<N> out;
  if (!detail::decode_into(text, out.data())) return std::nullopt;
  return out;
}

}  // namespace vesk::hex
