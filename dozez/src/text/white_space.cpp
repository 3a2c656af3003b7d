#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "text/text.hpp"

namespace dozez::text {

bool detail::is_white_space_beyond_ascii(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string collapse_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::string out;
  out.reserve(length);
  std::size_t word = 0;  // where the current word started
  const auto end_word = [&](std::size_t end) {
    if (end == word) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(word, end - word));
  };
  for (std::size_t i = 0; i < length;) {
    const std::size_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) {
      end_word(at);
      word = i;
    }
  }
  end_word(length);
  return out;
}

}  // namespace dozez::text
