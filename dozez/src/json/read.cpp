#include "json/read.hpp"

#include <cmath>
#include <iterator>

#include "json/number.hpp"

namespace dozez::json {

namespace {

// Counts lines and characters over the bytes of a text, one at a time.
struct Tracker {
  Position last{1, 0};  // the last character counted
  Position next{1, 1};  // where the next character will stand

  void consume(unsigned char c) {
    if ((c & 0xC0) == 0x80) return;  // continuation byte: same character
    last = next;
    if (c == '\n') {
      ++next.line;
      next.column = 1;
    } else {
      ++next.column;
    }
  }
};

// Positions for offsets that mostly come in increasing order (a tree's values), counted once.
class Locator {
 public:
  explicit Locator(std::string_view text) : text_(text) {}

  Position at(std::size_t end) {
    if (end < counted_) {
      tracker_ = Tracker{};
      counted_ = 0;
    }
    for (; counted_ < end; ++counted_) tracker_.consume(static_cast<unsigned char>(text_[counted_]));
    return tracker_.last;
  }

 private:
  std::string_view text_;
  Tracker tracker_;
  std::size_t counted_ = 0;
};

// The parser's input: the text's bytes, noting how far the parser has read, so that every event
// knows where it stands. Nothing more per byte than one store.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char** read_to) : p_(p), read_to_(read_to) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    *read_to_ = ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  const char** read_to_ = nullptr;
};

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

bool number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// nlohmann's SAX interface in front of an Events handler: adds where each token ended and keeps
// the nesting limit.
class Feed {
 public:
  using json_t = nlohmann::json;

  Feed(std::string_view text, Events& events) : text_(text), read_to_(text.data()), events_(events) {}

  bool null() { return events_.null(read()); }
  bool boolean(bool b) { return events_.boolean(b, read()); }
  bool number_integer(json_t::number_integer_t n) {
    if (n >= 0) return events_.unsigned_integer(static_cast<std::uint64_t>(n), number_end());  // "-0"
    return events_.negative_integer(n, number_end());
  }
  bool number_unsigned(json_t::number_unsigned_t n) { return events_.unsigned_integer(n, number_end()); }
  bool number_float(json_t::number_float_t n, const std::string& written) {
    return events_.floating(n, written, number_end());
  }
  bool string(std::string& s) { return events_.string(s, read()); }
  bool binary(json_t::binary_t&) { return false; }  // never produced by the text parser

  bool start_object(std::size_t) { return open() && events_.start_object(read()); }
  bool key(std::string& k) { return events_.key(k, read()); }
  bool end_object() {
    --depth_;
    return events_.end_object(read());
  }
  bool start_array(std::size_t) { return open() && events_.start_array(read()); }
  bool end_array() {
    --depth_;
    return events_.end_array(read());
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    fail(syntax_message(e.what()));
    return false;
  }

  const char** read_to() { return &read_to_; }
  std::optional<ReadError> error() && { return std::move(error_); }

 private:
  std::size_t read() const { return static_cast<std::size_t>(read_to_ - text_.data()); }

  // A number is complete only once the parser has read one byte past it (unless the text ended).
  std::size_t number_end() const {
    const std::size_t n = read();
    return n > 0 && !number_byte(text_[n - 1]) ? n - 1 : n;
  }

  bool open() {
    if (depth_ >= kMaxDepth) {
      fail("value nests deeper than " + std::to_string(kMaxDepth) + " levels");
      return false;
    }
    ++depth_;
    return true;
  }

  void fail(std::string message) {
    const Position where = position_at(text_, read());
    error_ = ReadError{std::move(message) + position_suffix(where), "", where};
  }

  std::string_view text_;
  const char* read_to_;
  Events& events_;
  int depth_ = 0;
  std::optional<ReadError> error_;
};

// Builds the tree of parse_strict from the events.
class Builder final : public Events {
 public:
  explicit Builder(std::string_view text) : locator_(text) {}

  bool null(std::size_t end) override { return scalar(Value{}, end); }
  bool boolean(bool b, std::size_t end) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return scalar(std::move(v), end);
  }
  bool negative_integer(std::int64_t n, std::size_t end) override {
    Value v;
    v.kind = Value::Kind::Int;
    v.integer = n;
    return scalar(std::move(v), end);
  }
  bool unsigned_integer(std::uint64_t n, std::size_t end) override {
    Value v;
    v.kind = Value::Kind::UInt;
    v.uinteger = n;
    return scalar(std::move(v), end);
  }
  bool floating(double n, std::string_view written, std::size_t end) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.number = n;
    v.text = std::string(written);
    return scalar(std::move(v), end);
  }
  bool string(std::string& s, std::size_t end) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return scalar(std::move(v), end);
  }
  bool key(std::string& k, std::size_t end) override {
    stack_.back()->members.push_back(Value::Member{std::move(k), locator_.at(end), Value{}});
    return true;
  }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool end_object(std::size_t end) override { return close(end); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array(std::size_t end) override { return close(end); }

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

  bool scalar(Value v, std::size_t end) {
    v.end = locator_.at(end);
    slot() = std::move(v);
    return true;
  }

  bool open(Value::Kind kind) {
    Value& v = slot();
    v.kind = kind;
    stack_.push_back(&v);
    return true;
  }

  bool close(std::size_t end) {
    stack_.back()->end = locator_.at(end);
    stack_.pop_back();
    return true;
  }

  Locator locator_;
  Value root_;
  std::vector<Value*> stack_;
};

}  // namespace

std::string position_suffix(Position p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Position position_at(std::string_view text, std::size_t end) { return Locator(text).at(end); }

std::optional<ReadError> read_events(std::string_view text, Events& events, Extent extent) {
  Feed feed(text, events);
  const CountingIterator first(text.data(), feed.read_to());
  const CountingIterator last(text.data() + text.size(), feed.read_to());
  if (nlohmann::json::sax_parse(first, last, &feed, nlohmann::json::input_format_t::json,
                                extent == Extent::whole_text))
    return std::nullopt;
  // Stopped by the handler: it has its reason.
  return std::move(feed).error();
}

std::expected<Value, ReadError> parse_strict(std::string_view text) {
  Builder builder(text);
  if (auto error = read_events(text, builder, Extent::whole_text)) return std::unexpected(std::move(*error));
  return std::move(builder).root();
}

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
  throw Failure{ReadError{std::move(message) + position_suffix(where), path.text(), where}};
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
