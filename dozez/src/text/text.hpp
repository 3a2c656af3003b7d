#pragma once
// Text, one name per operation: UTF-8 checked and repaired at the boundary where bytes become
// text (the JSON writer refuses invalid UTF-8), read and written one character at a time,
// counted and cut by characters, Unicode white space, case, and other charsets. ICU underneath;
// the core's vesk/text.hpp holds what the ledger core needs itself.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/text.hpp"

namespace dozez::text {

// ---- UTF-8 ----

bool is_valid_utf8(std::string_view bytes);

// Each ill-formed part (its maximal subpart, as the Unicode standard advises) becomes U+FFFD;
// valid text comes back unchanged.
std::string repair_utf8(std::string_view bytes);

// True for a byte that continues a character rather than starting one.
constexpr bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

struct Char {
  char32_t value = 0;
  std::size_t length = 1;  // bytes
};

// The character that starts at byte `at` (< text.size()). An ill-formed part reads as U+FFFD
// with that part's length, the same part repair_utf8 replaces.
Char decode(std::string_view text, std::size_t at);

// Appends `c`, a Unicode scalar value, as UTF-8.
void append_utf8(std::string& out, char32_t c);

// ---- counting and cutting valid UTF-8 ----

// Characters (Unicode scalar values): limits on names and passphrases count these, not bytes.
std::size_t count_chars(std::string_view text);

// The first `count` characters; all of the text when it is shorter.
std::string_view first_chars(std::string_view text, std::size_t count);

// The longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view first_bytes(std::string_view text, std::size_t max_bytes);

// ---- white space (the Unicode White_Space property) ----

namespace detail {
bool is_white_space_beyond_ascii(char32_t c);
}

inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');  // the common case, without a call
  return detail::is_white_space_beyond_ascii(c);
}

// The text without white space at either end; ill-formed bytes never count as white space.
using vesk::text::trim_white_space;

// True when nothing but white space is left after trimming.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Each run of white space becomes one blank, with none at either end. Ill-formed bytes are kept
// as they are: they are never white space.
std::string collapse_white_space(std::string_view text);

// ---- case ----

// Unicode lower case (root locale); ill-formed UTF-8 comes out as U+FFFD.
using vesk::text::to_lower;

// Only the letters A to Z lowered: for protocol words (charset names, header names, hex).
std::string ascii_lower(std::string_view text);

// Equal but for the case of the letters A to Z (header names, methods, tokens).
bool ascii_iequals(std::string_view a, std::string_view b);

// ---- other charsets ----

// `bytes` read in the charset ICU knows by the name `charset`, as UTF-8 (ICU substitutes what it
// cannot map); nothing when ICU does not know the charset or the conversion fails.
std::optional<std::string> from_charset(std::string_view bytes, const std::string& charset);

}  // namespace dozez::text
