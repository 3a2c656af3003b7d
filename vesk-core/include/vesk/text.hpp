#pragma once
// Unicode text rules the core needs itself (ICU underneath). The daemon's text module builds on
// these and holds the rest.
#include <string>
#include <string_view>

namespace vesk::text {

// The text without Unicode white space (the White_Space property) at either end. Expects valid
// UTF-8; invalid bytes are never counted as white space.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-case mapping, the same in every locale (so "İ" becomes "i̇" and a final
// sigma "ς"). Expects valid UTF-8; invalid sequences become U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace vesk::text
