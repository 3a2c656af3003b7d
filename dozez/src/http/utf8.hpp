#pragma once
// UTF-8 checks at the boundary where received bytes become text.
#include <string>
#include <string_view>

namespace dozez::http {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes) noexcept;

// The bytes with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed part.
std::string repair_utf8(std::string_view bytes);

// Appends the repaired bytes to out.
void append_repaired_utf8(std::string& out, std::string_view bytes);

}  // namespace dozez::http
