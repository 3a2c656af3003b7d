#pragma once
// Reading JSON text. Three roads:
//  - parse_generic: any valid JSON into a nlohmann::json (a later duplicate key wins); absent on
//    bad syntax, invalid UTF-8 or nesting deeper than kMaxDepth. For settings sections, peers'
//    answers and other loosely shaped values.
//  - the strict typed reader: read<T>(text) for a record T that lists its fields with
//    read_fields(ObjectReader&, T&). It refuses duplicate fields, wrong types, negative,
//    fractional or out-of-range counts and missing required fields, and ignores unknown keys.
//    Every error names the field and the line and column where the reader stood.
//  - read_events: the text as a stream of events in reading order, for a reader that acts as
//    the bytes come and stops at its first fault without building a tree (request bodies).
// The strict reader is built on read_events, so the two share one parser front, one nesting
// limit and one form of syntax error.
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/write.hpp"

namespace dozez::json {

// 1-based line; 1-based column counted in characters (0 when nothing was read on the line).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct ReadError {
  std::string message;  // the whole text, ending "at line L column C"
  std::string key;      // path of the field at fault ("tts.idleSecs", "[1].index"); empty when none
  Position position;
};

// A parsed JSON value that remembers where it ended in the text. Object members keep document
// order, duplicates included, so that the typed reader can refuse a repeated field.
class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;      // Kind::Int: JSON integers below zero
  std::uint64_t uinteger = 0;    // Kind::UInt: JSON integers from zero up
  double number = 0;             // Kind::Float
  std::string text;              // Kind::String; Kind::Float: the number as written
  std::vector<Value> items;      // Kind::Array
  std::vector<Member> members;   // Kind::Object
  Position end;                  // the value's last character (a container's closing bracket)

  // The value as a generic nlohmann::json; of repeated keys the last wins.
  nlohmann::json to_generic() const;
};

struct Value::Member {
  std::string key;
  Position key_end;
  Value value;
};

std::expected<Value, ReadError> parse_strict(std::string_view text);
std::optional<nlohmann::json> parse_generic(std::string_view text);

// A JSON integer that is not negative, whichever way the reader stored it; nothing for any other
// value (a negative or fractional number, text, null).
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);

// " at line L column C", the tail of every reader's message.
std::string position_suffix(Position p);

// The position of the character that holds byte `end - 1` of `text` (a continuation byte
// belongs to the character it continues); {1, 0} when `end` is 0.
Position position_at(std::string_view text, std::size_t end);

// The events of one JSON value, in the order of the text. `end` is how many bytes of the text
// had been read when the token was complete: position_at(text, end) is its last character.
// Every callback may return false to stop the reading; the handler keeps its own reason.
class Events {
 public:
  virtual ~Events() = default;
  virtual bool null(std::size_t end) = 0;
  virtual bool boolean(bool value, std::size_t end) = 0;
  virtual bool negative_integer(std::int64_t value, std::size_t end) = 0;
  virtual bool unsigned_integer(std::uint64_t value, std::size_t end) = 0;
  // A number written with a fraction or an exponent, or an integer beyond 64 bits.
  virtual bool floating(double value, std::string_view written, std::size_t end) = 0;
  // The decoded text; the handler may take it.
  virtual bool string(std::string& value, std::size_t end) = 0;
  virtual bool key(std::string& key, std::size_t end) = 0;
  virtual bool start_object(std::size_t end) = 0;
  virtual bool end_object(std::size_t end) = 0;
  virtual bool start_array(std::size_t end) = 0;
  virtual bool end_array(std::size_t end) = 0;
};

enum class Extent {
  whole_text,   // nothing but white space may follow the value
  first_value,  // whatever follows the first complete value is not examined
};

// Feeds the events of `text` to `events` until the value is complete or the handler stops.
// Bad syntax (a bad token, a truncated text, invalid UTF-8, a number beyond the double range,
// nesting deeper than kMaxDepth) ends the reading with the error, which never quotes the text;
// the handler hears nothing of it.
std::optional<ReadError> read_events(std::string_view text, Events& events, Extent extent);

// The nesting rule every reader of JSON text shares, for nlohmann's parser callback: true when
// an array or object would open below kMaxDepth enclosing ones. Values written back recurse
// once per level, so a peer's answer nested a hundred thousand deep must never get through.
inline bool opens_too_deep(int depth, nlohmann::json::parse_event_t event) {
  return depth >= kMaxDepth &&
         (event == nlohmann::json::parse_event_t::array_start || event == nlohmann::json::parse_event_t::object_start);
}

class ObjectReader;

// A record type reads itself field by field: void read_fields(ObjectReader&, T&), found by
// argument-dependent lookup beside the type.
template <class T>
concept Record = requires(ObjectReader& reader, T& record) { read_fields(reader, record); };

namespace detail {

class Path {
 public:
  void push_key(std::string_view key) { parts_.push_back({std::string(key), 0, true}); }
  void push_index(std::size_t index) { parts_.push_back({{}, index, false}); }
  void pop() { parts_.pop_back(); }
  std::string text() const;

 private:
  struct Part {
    std::string key;
    std::size_t index;
    bool is_key;
  };
  std::vector<Part> parts_;
};

// Thrown inside the reader and turned into ReadError at its edge.
struct Failure {
  ReadError error;
};

[[noreturn]] void fail_type(const Value& v, const Path& path, std::string_view expected);
[[noreturn]] void fail_range(const Value& v, const Path& path, std::string_view expected);
[[noreturn]] void fail_missing(const Value& object, const Path& path);
[[noreturn]] void fail_duplicate(const Value::Member& second, const Path& path);
std::string integer_name(bool is_signed, int bits);
bool written_as_integer(const Value& v);  // a Float whose text has no fraction or exponent

void read_into(const Value& v, bool& out, Path& path);
void read_into(const Value& v, std::string& out, Path& path);
void read_into(const Value& v, double& out, Path& path);
void read_into(const Value& v, Value& out, Path& path);
void read_into(const Value& v, nlohmann::json& out, Path& path);

template <class T>
  requires std::integral<T> && (!std::same_as<T, bool>)
void read_into(const Value& v, T& out, Path& path) {
  using Limits = std::numeric_limits<T>;
  const std::string name = integer_name(std::is_signed_v<T>, Limits::digits + Limits::is_signed);
  switch (v.kind) {
    case Value::Kind::UInt:
      if (v.uinteger > static_cast<std::uint64_t>(Limits::max())) fail_range(v, path, name);
      out = static_cast<T>(v.uinteger);
      return;
    case Value::Kind::Int:
      if constexpr (std::is_signed_v<T>) {
        if (v.integer >= static_cast<std::int64_t>(Limits::min())) {
          out = static_cast<T>(v.integer);
          return;
        }
      }
      fail_range(v, path, name);
    case Value::Kind::Float:
      if (written_as_integer(v)) fail_range(v, path, name);
      fail_type(v, path, name);
    default:
      fail_type(v, path, name);
  }
}

template <class T>
void read_into(const Value& v, std::optional<T>& out, Path& path);
template <class T>
void read_into(const Value& v, std::vector<T>& out, Path& path);
template <Record T>
void read_into(const Value& v, T& out, Path& path);

}  // namespace detail

// Hands a record's fields to it one by one. A field given twice is refused as soon as the
// record asks for it; keys the record never asks for are ignored.
class ObjectReader {
 public:
  ObjectReader(const Value& object, detail::Path& path) : object_(object), path_(path) {}

  template <class T>
  void required(std::string_view key, T& out) {
    const Value* v = find(key);
    if (v == nullptr) {
      path_.push_key(key);
      detail::fail_missing(object_, path_);
    }
    read_member(key, *v, out);
  }

  // Leaves `out` as it is when the key is absent.
  template <class T>
  void optional(std::string_view key, T& out) {
    if (const Value* v = find(key)) read_member(key, *v, out);
  }

  const Value& object() const { return object_; }

 private:
  const Value* find(std::string_view key);

  template <class T>
  void read_member(std::string_view key, const Value& v, T& out) {
    path_.push_key(key);
    detail::read_into(v, out, path_);
    path_.pop();
  }

  const Value& object_;
  detail::Path& path_;
};

namespace detail {

template <class T>
void read_into(const Value& v, std::optional<T>& out, Path& path) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return;
  }
  T inner{};
  read_into(v, inner, path);
  out = std::move(inner);
}

template <class T>
void read_into(const Value& v, std::vector<T>& out, Path& path) {
  if (v.kind != Value::Kind::Array) fail_type(v, path, "an array");
  std::vector<T> items;
  items.reserve(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    path.push_index(i);
    T item{};
    read_into(v.items[i], item, path);
    items.push_back(std::move(item));
    path.pop();
  }
  out = std::move(items);
}

template <Record T>
void read_into(const Value& v, T& out, Path& path) {
  if (v.kind != Value::Kind::Object) fail_type(v, path, "an object");
  T record{};
  ObjectReader reader(v, path);
  read_fields(reader, record);
  out = std::move(record);
}

}  // namespace detail

// Reads a T from an already parsed value (a part of a larger document).
template <class T>
std::expected<T, ReadError> read(const Value& v) {
  detail::Path path;
  T out{};
  try {
    detail::read_into(v, out, path);
  } catch (detail::Failure& f) {
    return std::unexpected(std::move(f.error));
  }
  return out;
}

// Parses `text` (one JSON value, nothing after it but white space) and reads a T from it.
template <class T>
std::expected<T, ReadError> read(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read<T>(*parsed);
}

}  // namespace dozez::json
