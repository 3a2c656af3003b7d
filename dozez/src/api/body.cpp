#include "api/body.hpp"

#include <cmath>
#include <limits>

#include "json/number.hpp"

namespace dozez::api::body_detail {

namespace {

using Kind = json::Value::Kind;

std::string at(json::Position p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// What was found, in the reader's words. A string's content is never quoted: it may be a secret.
std::string found(const json::Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + json::format_number(v.integer) + "`";
    case Kind::UInt: return "integer `" + json::format_number(v.uinteger) + "`";
    case Kind::Float: return "floating point `" + v.text + "`";
    case Kind::String: return "a string";
    case Kind::Array: return "a sequence";
    case Kind::Object: return "a map";
  }
  return "a value";
}

std::string invalid_type(const json::Value& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const json::Value& v, std::string_view expected) {
  return "invalid value: " + found(v) + ", expected " + std::string(expected);
}

// Integers only: a number written with a fraction or an exponent (5.0, 1e3), or an integer too
// large for 64 bits (which the parser gives as a float), is a floating point.
template <class T>
std::optional<std::string> read_unsigned(const json::Value& v, T& out, std::string_view name) {
  switch (v.kind) {
    case Kind::UInt:
      if (v.uinteger > std::numeric_limits<T>::max()) return invalid_value(v, name);
      out = static_cast<T>(v.uinteger);
      return std::nullopt;
    case Kind::Int: return invalid_value(v, name);
    default: return invalid_type(v, name);
  }
}

}  // namespace

std::optional<std::string> read_value(const json::Value& v, std::string& out) {
  if (v.kind != Kind::String) return invalid_type(v, "a string");
  out = v.text;
  return std::nullopt;
}

std::optional<std::string> read_value(const json::Value& v, std::optional<std::string>& out) {
  if (v.kind == Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  if (v.kind != Kind::String) return invalid_type(v, "a string or null");
  out = v.text;
  return std::nullopt;
}

std::optional<std::string> read_value(const json::Value& v, bool& out) {
  if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean;
  return std::nullopt;
}

std::optional<std::string> read_value(const json::Value& v, std::uint64_t& out) {
  return read_unsigned(v, out, "u64");
}

std::optional<std::string> read_value(const json::Value& v, std::uint32_t& out) {
  return read_unsigned(v, out, "u32");
}

std::optional<std::string> read_value(const json::Value& v, double& out) {
  switch (v.kind) {
    case Kind::Int: out = static_cast<double>(v.integer); return std::nullopt;
    case Kind::UInt: out = static_cast<double>(v.uinteger); return std::nullopt;
    case Kind::Float:
      // The parser already refuses numbers beyond the double range (400).
      if (!std::isfinite(v.number)) return invalid_value(v, "a finite f64");
      out = v.number;
      return std::nullopt;
    default: return invalid_type(v, "f64");
  }
}

std::string wrong_top_level(const json::Value& v, std::string_view record) {
  return invalid_type(v, "struct " + std::string(record));
}

std::string invalid_length(std::size_t read, std::string_view record, std::size_t fields) {
  return "invalid length " + std::to_string(read) + ", expected struct " + std::string(record) +
         " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

Refusal syntax_refusal(const json::ReadError& e) {
  std::string detail = e.message;
  // The parser's own words for a number beyond the double range ("number overflow parsing
  // '1e400'") quote the body; the reason is the same for every such number.
  if (detail.starts_with("number overflow")) detail = "number out of range" + at(e.position);
  return Refusal{400, std::string(kParseRefusal) + detail};
}

Refusal shape_refusal(std::string_view key, std::string_view reason, json::Position where) {
  std::string message(kShapeRefusal);
  if (!key.empty()) {
    message += key;
    message += ": ";
  }
  message += reason;
  message += at(where);
  return Refusal{422, std::move(message)};
}

Refusal too_many_elements(std::string_view record, std::size_t fields, json::Position where) {
  return Refusal{400, std::string(kParseRefusal) + "trailing characters: struct " +
                          std::string(record) + " has " + std::to_string(fields) +
                          (fields == 1 ? " field" : " fields") + at(where)};
}

Refusal query_refusal(std::string_view reason) {
  return Refusal{400, std::string(kQueryRefusal) + std::string(reason)};
}

}  // namespace dozez::api::body_detail
