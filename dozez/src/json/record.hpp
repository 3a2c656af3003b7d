#pragma once
// The strict reader of typed records: request bodies, the daemon's files, peers' typed answers
// and the key bundle all read through it, in one pass over the events of read_events, so a
// record is filled as the bytes come and reading stops at the first fault.
//
// A record lists its fields once, in declared order, in a member function template that names
// each field to a visitor, and gives its name for the refusals:
//   struct VeskEntry {
//     std::string id;
//     std::uint32_t index = 0;
//     bool legacy_oracle = false;
//     static constexpr std::string_view kName = "VeskEntry";
//     void fields(auto& f) {
//       f.required("id", id);
//       f.required("index", index);
//       f.defaulted("legacy_oracle", legacy_oracle);
//     }
//   };
//  - required: the key must be present (and its element, in the array form);
//  - defaulted: an absent key leaves the field as it was; the array form may leave it off its end;
//  - optional (std::optional fields): an absent key is none, but the array form must hold it.
// Field types: std::string, vesk::SecureString, bool, unsigned and signed integers, double,
// std::optional and std::vector of any of these, and records.
//
// The rules: an object's keys compare byte for byte; a key the record does not have is skipped
// (its value only checked for well-formedness) and may repeat; a key of the record given twice,
// a required key missing (the first in declared order, found at the closing brace), a value of
// another type (null is none for an optional field and nothing else), a negative, fractional or
// out-of-range integer are refused. A record that holds secrets says so with
//   static constexpr bool kHoldsSecrets = true;
// and then every text the parser decodes is wiped from the parser's buffer once taken (so is a
// string that fails half read, once any key or string has shown where that buffer is), and the
// strings of a refused record are wiped before it is given back. What the parser copies on its
// own (its buffer as it grows, its raw copy of the token for error texts) is out of reach.
//
// The refusals, in one set of words (serde's, which the API answers with): the path of the value
// at fault, then the reason, then where reading stood:
//   "tts.cmd[1]: invalid type: integer `1`, expected a string at line 1 column 23"
//   "index: invalid value: integer `-1`, expected u32 at line 1 column 12"
//   "missing field `badges[1].txid` at line 2 column 19", "duplicate field `name` at ..."
//   "invalid type: a sequence, expected struct PassphraseBody at line 1 column 1"
//   "invalid length 0, expected struct MeltBody with 3 elements at line 1 column 2"
// A string from the text is never quoted: it may be a secret.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/read.hpp"
#include "platform/memory.hpp"
#include "vesk/bytes.hpp"

namespace dozez::json {

struct ReadOptions {
  Extent extent = Extent::whole_text;
  // The top-level record may also come as an array of its fields in declared order; an array
  // longer than the record's fields is refused as a syntax fault.
  bool array_form = false;
};

enum class Presence { required, defaulted, optional };

namespace detail {

struct TypeOps;

}  // namespace detail

// Where a read puts its value: an object and how its type is read. Made by target_of.
struct Target {
  const detail::TypeOps* ops = nullptr;
  void* object = nullptr;
  friend bool operator==(const Target&, const Target&) = default;
};

struct Field {
  std::string_view key;
  Presence presence = Presence::required;
  Target target;
};

template <class T>
Target target_of(T& object);

// A record type: it lists its fields with fields(visitor) and has a name.
template <class T>
concept Record = requires(T& record) {
  { T::kName } -> std::convertible_to<std::string_view>;
};

template <class T>
constexpr bool holds_secrets() {
  if constexpr (requires { T::kHoldsSecrets; }) return T::kHoldsSecrets;
  return false;
}

// Reads `text` into `target` (see the rules above); the first refusal, or nothing.
// `wipe`: what kHoldsSecrets asks for.
std::optional<ReadError> read_into(std::string_view text, Target target, const ReadOptions& options, bool wipe);

// The same for a typed object; a refused object may be left partly filled.
template <class T>
std::optional<ReadError> read_into(std::string_view text, T& out, const ReadOptions& options = {}) {
  return read_into(text, target_of(out), options, holds_secrets<T>());
}

// Reads a T (a record, or a vector or optional of records) from `text`.
template <class T>
std::expected<T, ReadError> read(std::string_view text, const ReadOptions& options = {}) {
  T out{};
  if (auto error = read_into(text, out, options)) return std::unexpected(std::move(*error));
  return out;
}

// The fields of a record target, in declared order (for readers of other syntaxes: a query).
std::vector<Field> fields_of(Target record);
// Reads `text` into a field as a JSON string would be read; the refusal's reason, or nothing.
std::optional<std::string> read_text(Target field, std::string& text);

namespace detail {

// One scalar as the parser gave it.
struct Scalar {
  enum class Kind { null, boolean, negative, whole, floating, string };
  explicit Scalar(Kind k = Kind::null) : kind(k) {}

  Kind kind;
  bool flag = false;
  std::int64_t negative = 0;
  std::uint64_t whole = 0;
  double number = 0;
  std::string_view written;     // floating: the number as written
  std::string* text = nullptr;  // string: the decoded text, which the field may take
};

enum class Taken { ok, wrong_type, out_of_range };

// How values of one C++ type are read; one constant table per type.
struct TypeOps {
  enum class Shape { scalar, nullable, sequence, record };
  Shape shape;
  // What the refusals say the type expects ("a string", "u32", "struct LaneCfg").
  void (*expected)(std::string& out);
  // scalar: takes the value, or tells why it does not fit.
  Taken (*take)(void* object, Scalar& value);
  // nullable: engages and gives the inner value; sequence: appends an element and gives it.
  Target (*inner)(void* object);
  // nullable: none; sequence: empty.
  void (*reset)(void* object);
  // record: its fields.
  void (*fields)(void* object, std::vector<Field>& out);
  // Overwrites the text the object holds.
  void (*wipe)(void* object);
};

Taken take_text(std::string& out, Scalar& v);
Taken take_secure_text(vesk::SecureString& out, const Scalar& v);
Taken take_flag(bool& out, const Scalar& v);
Taken take_real(double& out, const Scalar& v);
Taken take_unsigned(std::uint64_t& out, std::uint64_t max, const Scalar& v);
Taken take_signed(std::int64_t& out, std::int64_t min, std::int64_t max, const Scalar& v);
void wipe_text(std::string& text);

template <class T>
struct Type;

template <class T>
inline constexpr TypeOps kOps = Type<T>::ops();

// Gathers a record's fields as it names them.
class FieldSink {
 public:
  explicit FieldSink(std::vector<Field>& out) : out_(out) {}
  template <class M>
  void required(std::string_view key, M& member) {
    out_.push_back({key, Presence::required, target_of(member)});
  }
  template <class M>
  void defaulted(std::string_view key, M& member) {
    out_.push_back({key, Presence::defaulted, target_of(member)});
  }
  template <class M>
  void optional(std::string_view key, std::optional<M>& member) {
    out_.push_back({key, Presence::optional, target_of(member)});
  }

 private:
  std::vector<Field>& out_;
};

constexpr TypeOps scalar_ops(void (*expected)(std::string&), Taken (*take)(void*, Scalar&),
                             void (*wipe)(void*) = [](void*) {}) {
  return {TypeOps::Shape::scalar, expected, take, nullptr, nullptr, nullptr, wipe};
}

template <>
struct Type<std::string> {
  static constexpr TypeOps ops() {
    return scalar_ops([](std::string& out) { out += "a string"; },
                                   [](void* o, Scalar& v) { return take_text(*static_cast<std::string*>(o), v); },
                                   [](void* o) { wipe_text(*static_cast<std::string*>(o)); });
  }
};

template <>
struct Type<vesk::SecureString> {
  static constexpr TypeOps ops() {
    return scalar_ops(
        [](std::string& out) { out += "a string"; },
        [](void* o, Scalar& v) { return take_secure_text(*static_cast<vesk::SecureString*>(o), v); });
  }
};

template <>
struct Type<bool> {
  static constexpr TypeOps ops() {
    return scalar_ops([](std::string& out) { out += "a boolean"; },
                            [](void* o, Scalar& v) { return take_flag(*static_cast<bool*>(o), v); });
  }
};

template <>
struct Type<double> {
  static constexpr TypeOps ops() {
    return scalar_ops([](std::string& out) { out += "f64"; },
                              [](void* o, Scalar& v) { return take_real(*static_cast<double*>(o), v); });
  }
};

// "u32", "i64": the integer names of the refusals.
constexpr std::string_view integer_name(bool is_signed, std::size_t bits) {
  switch (bits) {
    case 8: return is_signed ? "i8" : "u8";
    case 16: return is_signed ? "i16" : "u16";
    case 32: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

template <class T>
inline constexpr std::string_view kIntegerName =
    integer_name(std::is_signed_v<T>, std::numeric_limits<T>::digits + std::numeric_limits<T>::is_signed);

template <class T>
  requires std::integral<T> && (!std::same_as<T, bool>) && (!std::same_as<T, char>)
struct Type<T> {
  static constexpr TypeOps ops() {
    return scalar_ops([](std::string& out) { out += kIntegerName<T>; },
                         [](void* o, Scalar& v) {
                           if constexpr (std::is_signed_v<T>) {
                             std::int64_t value = 0;
                             const Taken taken =
                                 take_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v);
                             if (taken == Taken::ok) *static_cast<T*>(o) = static_cast<T>(value);
                             return taken;
                           } else {
                             std::uint64_t value = 0;
                             const Taken taken = take_unsigned(value, std::numeric_limits<T>::max(), v);
                             if (taken == Taken::ok) *static_cast<T*>(o) = static_cast<T>(value);
                             return taken;
                           }
                         });
  }
};

template <class T>
struct Type<std::optional<T>> {
  static constexpr TypeOps ops() {
    return {TypeOps::Shape::nullable,
            [](std::string& out) {
              kOps<T>.expected(out);
              out += " or null";
            },
            nullptr,
            [](void* o) { return target_of(static_cast<std::optional<T>*>(o)->emplace()); },
            [](void* o) { static_cast<std::optional<T>*>(o)->reset(); },
            nullptr,
            [](void* o) {
              if (auto& v = *static_cast<std::optional<T>*>(o)) kOps<T>.wipe(&*v);
            }};
  }
};

// Makes room for one more element of a full sequence, doubling it. A sequence that outgrows
// kOwnPagesFrom moves to a block on whole huge pages: each fresh page costs a fault on its first
// touch, and a large array read into records would otherwise spend more time there than reading.
template <class T>
void grow_sequence(std::vector<T>& items) {
  const std::size_t want = std::max<std::size_t>(4, items.capacity() * 2);
  if (want * sizeof(T) < platform::kOwnPagesFrom) {
    items.reserve(want);
    return;
  }
  std::vector<T> bigger;
  bigger.reserve(platform::huge_page_block(want * sizeof(T)) / sizeof(T));
  platform::prefer_huge_pages(bigger.data(), bigger.capacity() * sizeof(T));
  for (T& item : items) bigger.push_back(std::move(item));
  items.swap(bigger);
}

template <class T>
struct Type<std::vector<T>> {
  static constexpr TypeOps ops() {
    return {TypeOps::Shape::sequence,
            [](std::string& out) { out += "a sequence"; },
            nullptr,
            [](void* o) {
              auto& items = *static_cast<std::vector<T>*>(o);
              if (items.size() == items.capacity()) grow_sequence(items);
              return target_of(items.emplace_back());
            },
            [](void* o) { static_cast<std::vector<T>*>(o)->clear(); },
            nullptr,
            [](void* o) {
              for (auto& item : *static_cast<std::vector<T>*>(o)) kOps<T>.wipe(&item);
            }};
  }
};

template <Record T>
struct Type<T> {
  static constexpr TypeOps ops() {
    return {TypeOps::Shape::record,
            [](std::string& out) {
              out += "struct ";
              out += T::kName;
            },
            nullptr,
            nullptr,
            nullptr,
            [](void* o, std::vector<Field>& out) {
              FieldSink sink(out);
              static_cast<T*>(o)->fields(sink);
            },
            [](void* o) {
              std::vector<Field> fields;
              FieldSink sink(fields);
              static_cast<T*>(o)->fields(sink);
              for (const Field& f : fields) f.target.ops->wipe(f.target.object);
            }};
  }
};

}  // namespace detail

template <class T>
Target target_of(T& object) {
  return {&detail::kOps<T>, static_cast<void*>(&object)};
}

}  // namespace dozez::json
