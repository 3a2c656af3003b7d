#pragma once
// Lowercase hexadecimal text and bytes.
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

// Each byte as two lowercase digits, in order.
std::string encode(ByteView bytes);

// Accepts upper- and lowercase digits; absent on odd length or any other character.
std::optional<Bytes> decode(std::string_view text);

// Exactly N bytes or absent.
template <std::size_t N>
std::optional<ByteArray<N>> decode_array(std::string_view text) {
  auto b = decode(text);
  if (!b || b->size() != N) return std::nullopt;
  ByteArray<N> out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

}  // namespace vesk::hex
