#pragma once
// The Windows registry. This system has none: it reports itself absent and every read gives
// nothing, which callers treat as "no such value".
#include <optional>
#include <string>
#include <string_view>

namespace dozez::platform {

bool registry_present();

// The string value `value_name` under `key` (for example
// "HKCU\Software\BitcoinCashNode\BitcoinCashNode-Qt", "strDataDir"), or nothing.
std::optional<std::string> registry_value(std::string_view key, std::string_view value_name);

}  // namespace dozez::platform
