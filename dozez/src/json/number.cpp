#include "json/number.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>

namespace dozez::json {

void append_signed(std::string& out, std::int64_t value) {
  std::array<char, 24> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  assert(ec == std::errc{});
  out.append(buf.data(), end);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  std::array<char, 24> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  assert(ec == std::errc{});
  out.append(buf.data(), end);
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits come from to_chars in scientific form ("d.ddde±x"); the layout
  // below then chooses plain or exponent notation by the decimal point's place.
  std::array<char, 40> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::scientific);
  assert(ec == std::errc{});
  const char* p = buf.data();
  if (*p == '-') {
    out += '-';
    ++p;
  }
  std::string digits;
  while (p < end && *p != 'e') {
    if (*p != '.') digits += *p;
    ++p;
  }
  assert(p < end && *p == 'e');
  // The exponent of the first digit; to_chars writes it with a sign ("e+15", "e-7").
  const char* e = p + 1;
  const bool negative = *e == '-';
  ++e;
  long exp10 = 0;
  std::from_chars(e, end, exp10);
  if (negative) exp10 = -exp10;
  // value = 0.d1d2...dn * 10^point
  const long n = static_cast<long>(digits.size());
  const long point = exp10 + 1;

  if (point >= n && point <= 16) {  // whole number: digits, zeros, ".0"
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {  // point inside the digits
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {  // small: "0.000ddd"
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {  // exponent form: "de7", "d.ddde-9"
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    append_signed(out, point - 1);
  }
}

}  // namespace dozez::json
