#pragma once
// What the agent tools share in reading a call and in wording its answer: arguments, fields of
// the node's and indexers' answers, short forms, the plural, and the number forms. Pure.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dozez::tool_exec {

// ---- arguments of a call ----

// The string member `key` without Unicode white space at either end; empty when missing.
std::string trimmed_arg(const nlohmann::json& input, std::string_view key);

// The member `key` when it is a JSON integer that is not negative (and so fits in 64 bits);
// nothing for a string of digits, a negative, a fraction, an exponent or an input that is no
// object.
std::optional<std::uint64_t> unsigned_arg(const nlohmann::json& input, std::string_view key);

// ---- fields of an answer ----
// `path` is a member name, or a JSON Pointer when it begins with "/". Each read gives nothing
// (or 0 for a length) when the value is not there or is of another kind.

std::optional<std::uint64_t> unsigned_field(const nlohmann::json& value, std::string_view path);
// Any JSON number, integers converted.
std::optional<double> number_field(const nlohmann::json& value, std::string_view path);
std::optional<std::string> text_field(const nlohmann::json& value, std::string_view path);
std::size_t array_length(const nlohmann::json& value, std::string_view path);
// The value at `path`, or null.
const nlohmann::json* field(const nlohmann::json& value, std::string_view path);

// ---- short forms and words ----

// The first 12 characters (a transaction id, block hash or category), then "…".
std::string short_id(std::string_view text);
// The first 16 characters (an address), then "…".
std::string short_address(std::string_view text);
// "s" unless `count` is exactly 1.
std::string_view plural_s(std::uint64_t count);

// ---- numbers ----

// The shortest text that reads back as `value`, in fixed notation, without a trailing ".0":
// 50 → "50", 3.125 → "3.125".
std::string shortest(double value);
// Exactly `decimals` digits after the point, rounded to nearest with ties to even; no point
// for 0 decimals.
std::string fixed(double value, int decimals);
// One digit, the point, three digits, "e" and the exponent without "+" or leading zeros:
// 123456789012 → "1.235e11".
std::string scientific3(double value);
// Eight decimals with a leading "+" when the value is not negative.
std::string signed8(double value);
// Satoshis as BCH.
double sats_to_bch(std::uint64_t sats);
double sats_to_bch(std::int64_t sats);

// ---- peers ----

// Agent text → number of peers, in ascending byte order of the text.
using AgentCounts = std::map<std::string, std::uint64_t>;

// "{count}×{agent}" per entry, in the map's order.
std::vector<std::string> map_lines(const AgentCounts& counts);

// The texts joined with `separator` between them.
std::string join(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace dozez::tool_exec
