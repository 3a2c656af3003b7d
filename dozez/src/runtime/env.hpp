#pragma once
// Environment variables, read afresh on every call. A value is taken exactly as set; a value
// that is not valid UTF-8 counts as unset.
#include <optional>
#include <string>
#include <string_view>

namespace dozez::env {

// The value as set (an empty value included), or nothing when unset or not valid UTF-8.
std::optional<std::string> get(const char* name);

// As get, but a value that is blank after trimming white space also counts as unset. The value
// returned is untrimmed.
std::optional<std::string> get_nonblank(const char* name);

// get(name), or `fallback` when that gives nothing.
std::string get_or(const char* name, std::string_view fallback);

}  // namespace dozez::env
