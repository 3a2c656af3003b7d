/*
 * Writes bytes as hex from last to first, and turns a range of hex pairs into UTF-8 text.
 */
#include "node/hex.hpp"

#include <cstdint>

#include <vesk/hex.hpp>

#include "node/rows.hpp"

namespace dozez::node {

void hex_reversed_into(std::string& out, vesk::ByteView bytes) {
  const vesk::Bytes reversed(bytes.rbegin(), bytes.rend());
  out += vesk::hex::encode(reversed);
}

std::string hex_reversed(vesk::ByteView bytes) {
  std::string out;
  hex_reversed_into(out, bytes);
  return out;
}

std::string hex_to_chars(std::string_view hex, std::size_t first, std::size_t end) {
  std::string out;
  for (const std::uint8_t code : hex_bytes(hex, first, end)) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else {
      // Two bytes carry the code: 0xe9 gives 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
      out.push_back(static_cast<char>(0xc0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }
  return out;
}

}  // namespace dozez::node
