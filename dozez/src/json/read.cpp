#include "json/read.hpp"

#include <cmath>
#include <iterator>

#include "json/number.hpp"

namespace dozez::json {

namespace {

// Follows the parser through the text: nlohmann's SAX events carry no position, but every byte
// it consumes passes through this iterator, so at each event the tracker knows where the
// parser stands.
struct Tracker {
  Position last{1, 0};  // the last character consumed
  Position prev{1, 0};  // the one before it
  Position next{1, 1};  // where the next character will stand
  unsigned char last_byte = 0;

  void consume(unsigned char c) {
    last_byte = c;
    if ((c & 0xC0) == 0x80) return;  // continuation byte: same character
    prev = last;
    last = next;
    if (c == '\n') {
      ++next.line;
      next.column = 1;
    } else {
      ++next.column;
    }
  }

  // A number ends only when the parser has read one byte past it (unless the text ended).
  Position number_end() const {
    const unsigned char c = last_byte;
    const bool number_byte = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' ||
                             c == '+' || c == '-';
    return number_byte ? last : prev;
  }
};

class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, Tracker* tracker) : p_(p), tracker_(tracker) {}

  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    tracker_->consume(static_cast<unsigned char>(*p_));
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_ = nullptr;
  Tracker* tracker_ = nullptr;
};

std::string at(Position p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// nlohmann's text, less its "[json.exception.X] parse error at line L, column C: " prefix (the
// position is told our way) and the "; last read: '...'" echo of the input, which may hold
// secrets or invalid UTF-8.
std::string syntax_message(const std::string& what) {
  std::string msg = what;
  if (msg.starts_with("[json.exception.")) {
    if (auto i = msg.find("] "); i != std::string::npos) msg.erase(0, i + 2);
  }
  if (msg.starts_with("parse error")) {
    if (auto i = msg.find(": "); i != std::string::npos) msg.erase(0, i + 2);
  }
  if (auto i = msg.find("; last read:"); i != std::string::npos) msg.erase(i);
  return msg;
}

class Builder {
 public:
  using json_t = nlohmann::json;

  explicit Builder(const Tracker& tracker) : tracker_(tracker) {}

  bool null() { return scalar(Value{}, tracker_.last); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return scalar(std::move(v), tracker_.last);
  }
  bool number_integer(json_t::number_integer_t n) {
    Value v;
    if (n >= 0) {  // "-0"
      v.kind = Value::Kind::UInt;
      v.uinteger = static_cast<std::uint64_t>(n);
    } else {
      v.kind = Value::Kind::Int;
      v.integer = n;
    }
    return scalar(std::move(v), tracker_.number_end());
  }
  bool number_unsigned(json_t::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::UInt;
    v.uinteger = n;
    return scalar(std::move(v), tracker_.number_end());
  }
  bool number_float(json_t::number_float_t n, const std::string& written) {
    Value v;
    v.kind = Value::Kind::Float;
    v.number = n;
    v.text = written;
    return scalar(std::move(v), tracker_.number_end());
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return scalar(std::move(v), tracker_.last);
  }
  bool binary(json_t::binary_t&) { return false; }  // never produced by the text parser

  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(std::string& k) {
    Value& object = *stack_.back();
    object.members.push_back(Value::Member{std::move(k), tracker_.last, Value{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = ReadError{syntax_message(e.what()) + at(tracker_.last), "", tracker_.last};
    return false;
  }

  std::optional<ReadError> error() && { return std::move(error_); }
  Value root() && { return std::move(root_); }

 private:
  // Where the next value goes: the root, the end of an array, or the last key of an object.
  Value& slot() {
    if (stack_.empty()) return root_;
    Value& parent = *stack_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.emplace_back();
      return parent.items.back();
    }
    return parent.members.back().value;
  }

  bool scalar(Value v, Position end) {
    v.end = end;
    slot() = std::move(v);
    return true;
  }

  bool open(Value::Kind kind) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = ReadError{"value nests deeper than " + std::to_string(kMaxDepth) + " levels" +
                             at(tracker_.last),
                         "", tracker_.last};
      return false;
    }
    Value& v = slot();
    v.kind = kind;
    stack_.push_back(&v);
    return true;
  }

  bool close() {
    stack_.back()->end = tracker_.last;
    stack_.pop_back();
    return true;
  }

  const Tracker& tracker_;
  Value root_;
  std::vector<Value*> stack_;
  std::optional<ReadError> error_;
};

}  // namespace

namespace {

std::expected<Value, ReadError> parse_with(std::string_view text, bool whole_text) {
  Tracker tracker;
  Builder builder(tracker);
  const TrackingIterator first(text.data(), &tracker);
  const TrackingIterator last(text.data() + text.size(), &tracker);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder,
                                            nlohmann::json::input_format_t::json, whole_text);
  if (!ok) {
    auto error = std::move(builder).error();
    if (!error) error = ReadError{"cannot parse JSON" + at(tracker.last), "", tracker.last};
    return std::unexpected(std::move(*error));
  }
  return std::move(builder).root();
}

}  // namespace

std::expected<Value, ReadError> parse_strict(std::string_view text) { return parse_with(text, true); }

std::expected<Value, ReadError> parse_first(std::string_view text) { return parse_with(text, false); }

std::optional<nlohmann::json> parse_generic(std::string_view text) {
  struct TooDeep {};
  try {
    auto value = nlohmann::json::parse(
        text.begin(), text.end(),
        [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
          if (opens_too_deep(depth, event)) throw TooDeep{};
          return true;
        },
        /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

nlohmann::json Value::to_generic() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::Int: return integer;
    case Kind::UInt: return uinteger;
    case Kind::Float: return number;
    case Kind::String: return text;
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : items) out.push_back(item.to_generic());
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& m : members) out[m.key] = m.value.to_generic();
      return out;
    }
  }
  return nullptr;
}

const Value* ObjectReader::find(std::string_view key) {
  const Value* found = nullptr;
  for (const auto& m : object_.members) {
    if (m.key != key) continue;
    if (found != nullptr) {
      path_.push_key(key);
      detail::fail_duplicate(m, path_);
    }
    found = &m.value;
  }
  return found;
}

namespace detail {

std::string Path::text() const {
  std::string out;
  for (const auto& p : parts_) {
    if (p.is_key) {
      if (!out.empty()) out += '.';
      out += p.key;
    } else {
      out += '[' + std::to_string(p.index) + ']';
    }
  }
  return out;
}

namespace {

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean true" : "boolean false";
    case Value::Kind::Int: return "integer " + format_number(v.integer);
    case Value::Kind::UInt: return "integer " + format_number(v.uinteger);
    case Value::Kind::Float: return "number " + v.text;
    // A string's content is never echoed: it may be a secret.
    case Value::Kind::String: return "a string";
    case Value::Kind::Array: return "an array";
    case Value::Kind::Object: return "an object";
  }
  return "a value";
}

std::string number_text(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int: return format_number(v.integer);
    case Value::Kind::UInt: return format_number(v.uinteger);
    case Value::Kind::Float: return v.text;
    default: return describe(v);
  }
}

std::string for_key(const Path& path) {
  const std::string key = path.text();
  return key.empty() ? std::string() : " for `" + key + "`";
}

[[noreturn]] void fail(std::string message, const Path& path, Position where) {
  throw Failure{ReadError{std::move(message) + at(where), path.text(), where}};
}

}  // namespace

void fail_type(const Value& v, const Path& path, std::string_view expected) {
  fail("invalid type" + for_key(path) + ": expected " + std::string(expected) + ", found " +
           describe(v),
       path, v.end);
}

void fail_range(const Value& v, const Path& path, std::string_view expected) {
  fail("invalid value" + for_key(path) + ": " + number_text(v) + " is out of range for " +
           std::string(expected),
       path, v.end);
}

void fail_missing(const Value& object, const Path& path) {
  fail("missing field `" + path.text() + "`", path, object.end);
}

void fail_duplicate(const Value::Member& second, const Path& path) {
  fail("duplicate field `" + path.text() + "`", path, second.key_end);
}

std::string integer_name(bool is_signed, int bits) {
  return std::string(is_signed ? "a signed " : "an unsigned ") + std::to_string(bits) +
         "-bit integer";
}

bool written_as_integer(const Value& v) {
  return v.kind == Value::Kind::Float && v.text.find_first_of(".eE") == std::string::npos;
}

void read_into(const Value& v, bool& out, Path& path) {
  if (v.kind != Value::Kind::Bool) fail_type(v, path, "a boolean");
  out = v.boolean;
}

void read_into(const Value& v, std::string& out, Path& path) {
  if (v.kind != Value::Kind::String) fail_type(v, path, "a string");
  out = v.text;
}

void read_into(const Value& v, double& out, Path& path) {
  switch (v.kind) {
    case Value::Kind::Int: out = static_cast<double>(v.integer); return;
    case Value::Kind::UInt: out = static_cast<double>(v.uinteger); return;
    case Value::Kind::Float:
      if (!std::isfinite(v.number)) fail_range(v, path, "a number");
      out = v.number;
      return;
    default: fail_type(v, path, "a number");
  }
}

void read_into(const Value& v, Value& out, Path&) { out = v; }

void read_into(const Value& v, nlohmann::json& out, Path&) { out = v.to_generic(); }

}  // namespace detail

}  // namespace dozez::json
