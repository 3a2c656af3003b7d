#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "text/text.hpp"

namespace dozez::text {

namespace {

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// Where the next ill-formed part at or after `from` starts (text.size() when there is none), and
// in `after` where it ends.
std::size_t next_ill_formed(std::string_view text, std::size_t from, std::size_t& after) {
  const std::uint8_t* s = bytes_of(text);
  const std::size_t length = text.size();
  for (std::size_t i = from; i < length;) {
    if (s[i] < 0x80) {  // the common case, without ICU
      ++i;
      continue;
    }
    const std::size_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      after = i;
      return at;
    }
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t after = 0;
  return next_ill_formed(bytes, 0, after) == bytes.size();
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t done = 0;  // bytes before this are in `out`
  for (;;) {
    std::size_t after = 0;
    const std::size_t bad = next_ill_formed(bytes, done, after);
    out.append(bytes.substr(done, bad - done));
    if (bad == bytes.size()) break;
    out += "\xEF\xBF\xBD";
    done = after;
  }
  return out;
}

Char decode(std::string_view text, std::size_t at) {
  std::size_t i = at;
  UChar32 c;
  U8_NEXT_OR_FFFD(bytes_of(text), i, text.size(), c);
  return {static_cast<char32_t>(c), i - at};
}

void append_utf8(std::string& out, char32_t c) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  std::size_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buffer), length);
}

std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char b) { return !is_continuation(b); }));
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    ++end;
    while (end < text.size() && is_continuation(text[end])) ++end;
  }
  return text.substr(0, end);
}

std::string_view first_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(text[cut])) --cut;
  return text.substr(0, cut);
}

}  // namespace dozez::text
