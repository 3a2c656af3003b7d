#pragma once
// Release versions as the manifest names them, ordered as semantic versions: numbers separated by
// dots, then optionally "-" and a pre-release tag, then optionally "+" and build data. A
// pre-release comes before its release: 2.0.0-beta.11 < 2.0.0-beta.12 < 2.0.0 < 2.0.1 < 2.1.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dozez::update {

struct Version {
  std::vector<std::uint64_t> numbers;  // at least one; missing ones compare as 0 ("2.1" is "2.1.0")
  std::vector<std::string> pre;        // the pre-release tag's identifiers; empty for a release
};

// The version in `text`, or none: numbers are ASCII digits that fit 64 bits, identifiers of the
// pre-release tag and build data are non-empty runs of ASCII letters, digits and "-". Build data
// is read and dropped.
std::optional<Version> parse_version(std::string_view text);

// Numbers first; then a release above its pre-releases; pre-release identifiers one by one, a
// numeric one by value and below any other, others by their ASCII bytes; a longer tag above its
// prefix.
std::strong_ordering compare(const Version& a, const Version& b);

// Whether `candidate` is a later release than `running`. False when either does not read as a
// version: an unreadable release is never installed.
bool newer_than(std::string_view candidate, std::string_view running);

}  // namespace dozez::update
