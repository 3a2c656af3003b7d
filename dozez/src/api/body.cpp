#include "api/body.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "json/number.hpp"
#include "json/read.hpp"
#include "runtime/blocking.hpp"

namespace dozez::api::body_detail {

namespace {

// One scalar of the body as the parser gave it. A string's content is never quoted in a
// refusal: it may be a secret.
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

// What was found, in the reader's words.
std::string found(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::null: return "null";
    case Scalar::Kind::boolean: return v.flag ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::negative: return "integer `" + json::format_number(v.negative) + "`";
    case Scalar::Kind::whole: return "integer `" + json::format_number(v.whole) + "`";
    case Scalar::Kind::floating: return "floating point `" + std::string(v.written) + "`";
    case Scalar::Kind::string: return "a string";
  }
  return "a value";
}

std::string container(bool object) { return object ? "a map" : "a sequence"; }

std::string_view expected(FieldType type) {
  switch (type) {
    case FieldType::text: return "a string";
    case FieldType::optional_text: return "a string or null";
    case FieldType::flag: return "a boolean";
    case FieldType::u64: return "u64";
    case FieldType::u32: return "u32";
    case FieldType::f64: return "f64";
  }
  return "a value";
}

std::string invalid_type(std::string_view what, std::string_view wanted) {
  return "invalid type: " + std::string(what) + ", expected " + std::string(wanted);
}

std::string invalid_value(const Scalar& v, std::string_view wanted) {
  return "invalid value: " + found(v) + ", expected " + std::string(wanted);
}

// Integers only: a number written with a fraction or an exponent (5.0, 1e3), or an integer too
// large for 64 bits (which the parser gives as a float), is a floating point.
template <class T>
std::optional<std::string> read_unsigned(const Scalar& v, void* target, FieldType type) {
  switch (v.kind) {
    case Scalar::Kind::whole:
      if (v.whole > std::numeric_limits<T>::max()) return invalid_value(v, expected(type));
      *static_cast<T*>(target) = static_cast<T>(v.whole);
      return std::nullopt;
    case Scalar::Kind::negative: return invalid_value(v, expected(type));
    default: return invalid_type(found(v), expected(type));
  }
}

// Reads one scalar into its field; the reason on refusal.
std::optional<std::string> read_value(const Scalar& v, const Slot& slot) {
  using K = Scalar::Kind;
  switch (slot.type) {
    case FieldType::text:
      if (v.kind != K::string) break;
      *static_cast<std::string*>(slot.target) = std::move(*v.text);
      return std::nullopt;
    case FieldType::optional_text: {
      auto& out = *static_cast<std::optional<std::string>*>(slot.target);
      if (v.kind == K::null) {
        out.reset();
        return std::nullopt;
      }
      if (v.kind != K::string) break;
      out = std::move(*v.text);
      return std::nullopt;
    }
    case FieldType::flag:
      if (v.kind != K::boolean) break;
      *static_cast<bool*>(slot.target) = v.flag;
      return std::nullopt;
    case FieldType::u64: return read_unsigned<std::uint64_t>(v, slot.target, slot.type);
    case FieldType::u32: return read_unsigned<std::uint32_t>(v, slot.target, slot.type);
    case FieldType::f64: {
      double& out = *static_cast<double*>(slot.target);
      if (v.kind == K::negative) out = static_cast<double>(v.negative);
      else if (v.kind == K::whole) out = static_cast<double>(v.whole);
      // The parser already refuses numbers beyond the double range (400).
      else if (v.kind == K::floating && std::isfinite(v.number)) out = v.number;
      else if (v.kind == K::floating) return invalid_value(v, "a finite f64");
      else break;
      return std::nullopt;
    }
  }
  return invalid_type(found(v), expected(slot.type));
}

std::string invalid_length(std::size_t read, std::string_view record, std::size_t fields) {
  return "invalid length " + std::to_string(read) + ", expected struct " + std::string(record) + " with " +
         std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

// The events of the body, read straight into the record: the top-level value picks the form, a
// key or an array element picks the field, and the first fault stops the parser.
class RecordReader final : public json::Events {
 public:
  RecordReader(std::string_view text, std::string_view record, std::span<const Slot> slots)
      : text_(text), record_(record), slots_(slots), seen_(slots.size(), false) {}

  bool null(std::size_t end) override { return scalar(Scalar{}, end); }
  bool boolean(bool b, std::size_t end) override {
    Scalar v{Scalar::Kind::boolean};
    v.flag = b;
    return scalar(v, end);
  }
  bool negative_integer(std::int64_t n, std::size_t end) override {
    Scalar v{Scalar::Kind::negative};
    v.negative = n;
    return scalar(v, end);
  }
  bool unsigned_integer(std::uint64_t n, std::size_t end) override {
    Scalar v{Scalar::Kind::whole};
    v.whole = n;
    return scalar(v, end);
  }
  bool floating(double n, std::string_view written, std::size_t end) override {
    Scalar v{Scalar::Kind::floating};
    v.number = n;
    v.written = written;
    return scalar(v, end);
  }
  bool string(std::string& s, std::size_t end) override {
    Scalar v{Scalar::Kind::string};
    v.text = &s;
    return scalar(v, end);
  }

  bool key(std::string& k, std::size_t end) override {
    if (skipping_ > 0) return true;
    target_ = kSkip;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      // Keys compare byte for byte; a key the record does not have is passed over.
      if (slots_[i].key != k) continue;
      if (seen_[i]) return refuse_shape({}, "duplicate field `" + k + "`", end);
      seen_[i] = true;
      target_ = i;
      break;
    }
    return true;
  }

  bool start_object(std::size_t end) override { return open(true, end); }
  bool start_array(std::size_t end) override { return open(false, end); }
  bool end_object(std::size_t end) override { return skipping_ > 0 ? leave_skipped() : finish_object(end); }
  bool end_array(std::size_t end) override { return skipping_ > 0 ? leave_skipped() : finish_array(end); }

  std::optional<Refusal> refusal() && { return std::move(refusal_); }

 private:
  static constexpr std::size_t kSkip = static_cast<std::size_t>(-1);
  enum class Form { none, object, array };

  // The field the next value at the top level belongs to, or kSkip. In the array form each
  // element takes the next field; one more element than fields is refused.
  std::optional<std::size_t> next_target(std::size_t end) {
    if (form_ == Form::object) return target_;
    const std::size_t index = elements_++;
    if (index < slots_.size()) return index;
    refusal_ = Refusal{400, std::string(kParseRefusal) + "trailing characters: struct " + std::string(record_) +
                                " has " + std::to_string(slots_.size()) +
                                (slots_.size() == 1 ? " field" : " fields") + at(end)};
    return std::nullopt;
  }

  bool scalar(const Scalar& v, std::size_t end) {
    if (skipping_ > 0) return true;
    if (form_ == Form::none) return refuse_shape({}, invalid_type(found(v), "struct " + std::string(record_)), end);
    const auto target = next_target(end);
    if (!target) return false;
    if (*target == kSkip) return true;
    if (auto reason = read_value(v, slots_[*target])) return refuse_shape(slots_[*target].key, *reason, end);
    return true;
  }

  bool open(bool object, std::size_t end) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (form_ == Form::none) {
      form_ = object ? Form::object : Form::array;
      return true;
    }
    // A container as a value of the top level: skipped under an unknown key, refused for a field.
    const auto target = next_target(end);
    if (!target) return false;
    if (*target == kSkip) {
      skipping_ = 1;
      return true;
    }
    const Slot& slot = slots_[*target];
    return refuse_shape(slot.key, invalid_type(container(object), expected(slot.type)), end);
  }

  bool leave_skipped() {
    --skipping_;
    return true;
  }

  // After the closing brace, the first required key in declared order that did not appear.
  bool finish_object(std::size_t end) {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (!seen_[i] && slots_[i].presence == Presence::required)
        return refuse_shape({}, "missing field `" + std::string(slots_[i].key) + "`", end);
    return true;
  }

  // An array that ends early: the remaining fields take their defaults, up to the first that
  // has none.
  bool finish_array(std::size_t end) {
    for (std::size_t i = elements_; i < slots_.size(); ++i)
      if (slots_[i].presence != Presence::defaulted)
        return refuse_shape({}, invalid_length(elements_, record_, slots_.size()), end);
    return true;
  }

  bool refuse_shape(std::string_view key, std::string_view reason, std::size_t end) {
    std::string message(kShapeRefusal);
    if (!key.empty()) {
      message += key;
      message += ": ";
    }
    message += reason;
    message += at(end);
    refusal_ = Refusal{422, std::move(message)};
    return false;
  }

  std::string at(std::size_t end) const { return json::position_suffix(json::position_at(text_, end)); }

  std::string_view text_;
  std::string_view record_;
  std::span<const Slot> slots_;
  std::vector<bool> seen_;
  Form form_ = Form::none;
  std::size_t target_ = kSkip;
  std::size_t elements_ = 0;
  int skipping_ = 0;  // depth inside a value that is being skipped
  std::optional<Refusal> refusal_;
};

Refusal syntax_refusal(const json::ReadError& e) {
  std::string detail = e.message;
  // The parser's own words for a number beyond the double range ("number overflow parsing
  // '1e400'") quote the body; the reason is the same for every such number.
  if (detail.starts_with("number overflow")) detail = "number out of range" + json::position_suffix(e.position);
  return Refusal{400, std::string(kParseRefusal) + detail};
}

}  // namespace

std::optional<Refusal> read_record(std::string_view body, std::string_view record, std::span<const Slot> slots) {
  RecordReader reader(body, record, slots);
  if (auto error = json::read_events(body, reader, json::Extent::first_value)) return syntax_refusal(*error);
  return std::move(reader).refusal();
}

boost::asio::awaitable<std::optional<Refusal>> read_record_async(std::string_view body, std::string_view record,
                                                                 std::span<const Slot> slots) {
  if (body.size() <= kInlineBodyBytes) co_return read_record(body, record, slots);
  co_return co_await runtime::run_blocking([&] { return read_record(body, record, slots); });
}

Refusal query_refusal(std::string_view reason) {
  return Refusal{400, std::string(kQueryRefusal) + std::string(reason)};
}

}  // namespace dozez::api::body_detail
