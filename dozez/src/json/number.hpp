#pragma once
// The one way the daemon writes a JSON number. Integers are exact; a double is written as the
// shortest text that reads back to the same value, with ".0" on whole numbers and the exponent
// as "1e16" / "1e-7" (no "+", no leading zeros). Non-finite values have no JSON form: "null".
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

namespace dozez::json {

void append_signed(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);
void append_double(std::string& out, double value);

template <class T>
  requires std::integral<T> && (!std::same_as<T, bool>)
void append_number(std::string& out, T value) {
  if constexpr (std::is_signed_v<T>) {
    append_signed(out, static_cast<std::int64_t>(value));
  } else {
    append_unsigned(out, static_cast<std::uint64_t>(value));
  }
}
inline void append_number(std::string& out, double value) { append_double(out, value); }

template <class T>
  requires std::integral<T> || std::floating_point<T>
std::string format_number(T value) {
  std::string s;
  append_number(s, value);
  return s;
}

}  // namespace dozez::json
