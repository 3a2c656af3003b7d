/*
 * Looks values up in JSON arguments and answers, and turns numbers, ids and lists into the wording
 * of the tool answers. The typed field readers locate a value with field(), which returns a
 * pointer into the caller's JSON, and convert it only after its kind has been checked. Number
 * texts come from chars(), which uses std::to_chars and so does not depend on the locale; the
 * functions around it tidy signs and exponents. Nothing is kept between calls.
 */
#include "tool_exec/conventions.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "json/read.hpp"
#include "text/text.hpp"
#include "world/tool_ops.hpp"

namespace dozez::tool_exec {

namespace {

using nlohmann::json;

constexpr std::size_t kShortIdChars = 12;
constexpr std::size_t kShortAddressChars = 16;
constexpr std::string_view kEllipsis = "…";

// The result points into `value` and is no copy, so it holds only while that document lives
// unchanged. A value that is no object gives null, so callers need not test the kind first.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// One reference token of a JSON Pointer, with "~1" and "~0" undone.
std::string unescape(std::string_view token) {
  std::string out;
  // One pass from left to right, so an undone character is not read again: "~01" gives "~1", not
  // "/". A "~" followed by neither 0 nor 1 is kept as it stands.
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

const json* step(const json& value, const std::string& token) {
  if (value.is_object()) return member(value, token);
  // An array index has a single spelling: "0" and "10" pass, while an empty token and "01" do not.
  if (!value.is_array() || token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  // The tests stop, in turn, a token that is no number or overflows, leftovers as in "1x", and an
  // index past the end, which operator[] on a const array does not check.
  if (ec != std::errc() || end != token.data() + token.size() || index >= value.size()) return nullptr;
  return &value[index];
}

// A double as std::to_chars writes it in `format`, with or without a precision.
template <class... Precision>
std::string chars(double value, std::chars_format format, Precision... precision) {
  // The widest fixed form of a double: 309 integer digits, the point, the sign and the decimals.
  std::array<char, 1100> buffer;
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format, precision...);
  if (ec != std::errc()) return "?";
  return std::string(buffer.data(), end);
}

// -0.0 writes as "-0": it is shown as 0.
double unsigned_zero(double value) { return value == 0 ? 0.0 : value; }

}  // namespace

std::string trimmed_arg(const json& input, std::string_view key) {
  return std::string(text::trim_white_space(world::tool_arg_str(input, key)));
}

std::optional<std::uint64_t> unsigned_arg(const json& input, std::string_view key) {
  const json* m = member(input, key);
  return m != nullptr ? dozez::json::non_negative_integer(*m) : std::nullopt;
}

const json* field(const json& value, std::string_view path) {
  if (!path.starts_with('/')) return member(value, path);
  const json* at = &value;
  path.remove_prefix(1);
  // "/tx/0/vout" steps through "tx", "0" and "vout"; the last token has no slash behind it and
  // ends the loop. A failed step leaves null in `at`, which also ends the loop and is returned.
  while (at != nullptr) {
    const auto slash = path.find('/');
    at = step(*at, unescape(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return at;
}

std::optional<std::uint64_t> unsigned_field(const json& value, std::string_view path) {
  const json* f = field(value, path);
  return f != nullptr ? dozez::json::non_negative_integer(*f) : std::nullopt;
}

std::optional<double> number_field(const json& value, std::string_view path) {
  const json* f = field(value, path);
  // The kind is tested first because get<double>() throws on a string, for example.
  if (f == nullptr || !f->is_number()) return std::nullopt;
  return f->get<double>();
}

std::optional<std::string> text_field(const json& value, std::string_view path) {
  const json* f = field(value, path);
  if (f == nullptr || !f->is_string()) return std::nullopt;
  return f->get<std::string>();
}

std::size_t array_length(const json& value, std::string_view path) {
  const json* f = field(value, path);
  // size() is 1 for a string or a number and the member count for an object, so the length is
  // taken from arrays alone.
  return f != nullptr && f->is_array() ? f->size() : 0;
}

std::string short_id(std::string_view text) {
  // The ellipsis is added whatever the length, so "abc" also becomes "abc…".
  return std::string(text::first_chars(text, kShortIdChars)) + std::string(kEllipsis);
}

std::string short_address(std::string_view text) {
  return std::string(text::first_chars(text, kShortAddressChars)) + std::string(kEllipsis);
}

std::string_view plural_s(std::uint64_t count) { return count == 1 ? "" : "s"; }

std::string shortest(double value) { return chars(unsigned_zero(value), std::chars_format::fixed); }

std::string fixed(double value, int decimals) {
  // -0.004 with 2 decimals first comes out as "-0.00"; the sign is dropped below because only
  // zeros and the point follow it.
  std::string out = chars(value, std::chars_format::fixed, decimals);
  // A negative value that rounds to zero is shown as zero.
  if (out.starts_with('-') && out.find_first_not_of("0.", 1) == std::string::npos) out.erase(0, 1);
  return out;
}

std::string scientific3(double value) {
  // 0.00001 is written "1.000e-05" and leaves as "1.000e-5"; zero is written "0.000e+00" and
  // leaves as "0.000e0".
  std::string out = chars(unsigned_zero(value), std::chars_format::scientific, 3);
  const auto e = out.find('e');
  if (e == std::string::npos) return out;  // inf or nan
  std::string exponent = out.substr(e + 1);
  std::string sign;
  if (exponent.starts_with('+') || exponent.starts_with('-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  const auto digit = exponent.find_first_not_of('0');
  exponent = digit == std::string::npos ? "0" : exponent.substr(digit);
  if (exponent == "0") sign.clear();
  return out.substr(0, e + 1) + sign + exponent;
}

std::string signed8(double value) {
  std::string out = fixed(value, 8);
  // The sign is judged after rounding: -0.000000001 becomes "0.00000000" in fixed() and so gets a
  // "+".
  return out.starts_with('-') ? out : "+" + out;
}

double sats_to_bch(std::uint64_t sats) { return static_cast<double>(sats) / 100'000'000.0; }
double sats_to_bch(std::int64_t sats) { return static_cast<double>(sats) / 100'000'000.0; }

std::vector<std::string> map_lines(const AgentCounts& counts) {
  std::vector<std::string> lines;
  lines.reserve(counts.size());
  for (const auto& [agent, count] : counts) lines.push_back(std::to_string(count) + "×" + agent);
  return lines;
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace dozez::tool_exec
