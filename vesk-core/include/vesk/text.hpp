#pragma once
// Small text helpers shared by the core and its callers.
#include <string_view>

namespace vesk::text {

// The text without Unicode white space (the White_Space property) at either end. Expects valid
// UTF-8; invalid bytes are never counted as white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace vesk::text
