#pragma once
// The daemon's version, as the start-up banner and the system status show it.
#include <string_view>

namespace dozez {

inline constexpr std::string_view kVersion = "2.0.0-beta.11";

}  // namespace dozez
