#pragma once
// The daemon's two JSON writers. A record with a declared field order is built as
// nlohmann::ordered_json and keeps that order; a generic value is nlohmann::json, whose
// objects hold their keys in ascending byte order. Compact text goes on the wire; files are
// pretty (two-space indent, no line end after the last brace). Every number goes through
// json/number.hpp. Text outside ASCII is written as it is; only '"', '\\' and control
// characters are escaped.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dozez::json {

// Thrown when a value cannot be written: a string or key that is not valid UTF-8, or nesting
// deeper than kMaxDepth.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kMaxDepth = 512;

std::string write_compact(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);
std::string write_pretty(const nlohmann::json& value);
std::string write_pretty(const nlohmann::ordered_json& value);

// `text` as a JSON string literal with its quotes. Throws WriteError on invalid UTF-8.
void append_quoted(std::string& out, std::string_view text);

// A typed record's optional value: the value, or null when absent. Record keys are never left
// out.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace dozez::json
