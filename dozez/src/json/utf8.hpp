#pragma once
// UTF-8 at the boundary where bytes become text. The JSON writer refuses invalid UTF-8, so
// bytes from outside (files, processes, peers) are checked or repaired before they become text.
#include <cstddef>
#include <string>
#include <string_view>

#include "vesk/text.hpp"

namespace dozez::json {

bool is_valid_utf8(std::string_view bytes);

// Each invalid sequence (its maximal ill-formed part) becomes U+FFFD; valid text is unchanged.
std::string repair_utf8(std::string_view bytes);

// Unicode scalar values in valid UTF-8 text: limits on names and passphrases count characters,
// not bytes.
std::size_t count_characters(std::string_view utf8);

// The text without Unicode white space (the White_Space property) at either end. Expects valid
// UTF-8; invalid bytes are never counted as white space.
inline std::string_view trim_whitespace(std::string_view text) { return vesk::text::trim_white_space(text); }

// The first `count` characters (Unicode scalar values) of valid UTF-8 text; all of it when shorter.
std::string_view first_chars(std::string_view text, std::size_t count);

// True when nothing but white space is left after trimming.
inline bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

}  // namespace dozez::json
