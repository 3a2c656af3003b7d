/*
 * Reads version texts and decides which of two is newer. newer_than parses both sides and compares
 * them only when both were readable. parse_version peels the text from the right, build data first
 * and then the pre-release tag, until only dotted numbers are left. No state is kept, and
 * unreadable text gives an empty optional instead of an exception.
 */
#include "update/version.hpp"

#include <algorithm>
#include <charconv>

namespace dozez::update {

namespace {

// Plain ranges instead of std::isdigit keep the test free of the locale and of negative char
// values.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (!is_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow is refused, not wrapped: 18446744073709551616, one above the 64-bit maximum, gives
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The parts of `text` between dots; an empty text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    // Empty parts are kept, so "1..2" gives "1", "" and "2", and the callers' checks then refuse
    // the text.
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros a longer run of digits is the larger number; with them, the value decides.
    const auto va = number(a);
    const auto vb = number(b);
    // By value 9 comes before 11, where a comparison of bytes would put "11" first.
    if (va && vb) return *va <=> *vb;
    if (a.size() != b.size()) return a.size() <=> b.size();
  } else if (a_numeric != b_numeric) {
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // Build data is cut off first because it may itself contain "-": in "1.0+a-b" that dash must not
  // start a pre-release tag.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : split_dots(text.substr(plus + 1))) {
      if (!is_identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version version;
  // Only the first dash separates; "1.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split_dots(text.substr(dash + 1))) {
      if (!is_identifier(part)) return std::nullopt;
      version.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  // An empty text still yields one empty part, which fails here, so a returned version has at
  // least one number.
  for (std::string_view part : split_dots(text)) {
    const auto value = number(part);
    if (!value) return std::nullopt;
    version.numbers.push_back(*value);
  }
  return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  const std::size_t count = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x <=> y;
  }
  // A release (no tag) comes after its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  const std::size_t shared = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const auto order = compare_identifiers(a.pre[i], b.pre[i]); order != 0) return order;
  }
  return a.pre.size() <=> b.pre.size();
}

bool newer_than(std::string_view candidate, std::string_view running) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(running);
  // Strictly greater, so equal versions, or ones that differ only in build data such as 2.0.0+a
  // and 2.0.0, are not newer.
  return a && b && compare(*a, *b) > 0;
}

}  // namespace dozez::update
