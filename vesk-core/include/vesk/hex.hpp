#pragma once
// Lowercase hexadecimal text and bytes.
#include <optional>
#include <string>
#include <string_view>

#include "vesk/bytes.hpp"

namespace vesk::hex {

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
