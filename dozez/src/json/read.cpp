#include "json/read.hpp"

#include <iterator>

#include "text/text.hpp"
#include "vesk/bytes.hpp"

namespace dozez::json {
namespace {

// The parser's input: the text's bytes. The parser's own position in them is where each event
// stands, so the adapter below tells the reader where it keeps it instead of noting every byte.
struct TextCursor {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  // Where the adapter tells the address of its position.
  const char* const** position = nullptr;
};

}  // namespace
}  // namespace dozez::json

// The library's adapter over an iterator pair, for TextCursor: the same reading, with the position a
// plain pointer whose address the reader holds (the adapter is moved into the parser before it
// reads, so each move tells the new address).
template <>
class nlohmann::detail::iterator_input_adapter<dozez::json::TextCursor> {
 public:
  using char_type = char;

  iterator_input_adapter(dozez::json::TextCursor first, dozez::json::TextCursor last)
      : current_(first.at), end_(last.at), position_(first.position) {
    *position_ = &current_;
  }
  iterator_input_adapter(iterator_input_adapter&& other) noexcept
      : current_(other.current_), end_(other.end_), position_(other.position_) {
    *position_ = &current_;
  }
  iterator_input_adapter(const iterator_input_adapter&) = delete;
  iterator_input_adapter& operator=(const iterator_input_adapter&) = delete;
  iterator_input_adapter& operator=(iterator_input_adapter&&) = delete;
  ~iterator_input_adapter() = default;

  std::char_traits<char>::int_type get_character() {
    if (current_ != end_) [[likely]]
      return std::char_traits<char>::to_int_type(*current_++);
    return std::char_traits<char>::eof();
  }

 private:
  const char* current_;
  const char* end_;
  const char* const** position_;
};

namespace dozez::json {

namespace {

// Counts lines and characters over the bytes of a text, one at a time.
struct Tracker {
  Position last{1, 0};  // the last character counted
  Position next{1, 1};  // where the next character will stand

  void consume(unsigned char c) {
    if (text::is_continuation(static_cast<char>(c))) return;  // same character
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
  // "number overflow parsing '1e400'" quotes the text; the reason is the same for every such number.
  if (msg.starts_with("number overflow")) msg = "number out of range";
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

  Feed(std::string_view text, Events& events, bool wipe_texts)
      : text_(text), events_(events), wipe_texts_(wipe_texts) {}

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
  bool string(std::string& s) { return given(s, events_.string(s, read())); }
  bool binary(json_t::binary_t&) { return false; }  // never produced by the text parser

  bool start_object(std::size_t) { return open() && events_.start_object(read()); }
  bool key(std::string& k) { return given(k, events_.key(k, read())); }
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
    // A string that fails half read is still in the parser's buffer.
    if (wipe_texts_ && buffer_ != nullptr) wipe(*buffer_);
    fail(syntax_message(e.what()));
    return false;
  }

  const char* const** position() { return &position_; }
  std::optional<ReadError> error() && { return std::move(error_); }

 private:
  // How many bytes the parser has read.
  std::size_t read() const { return static_cast<std::size_t>(*position_ - text_.data()); }

  static void wipe(std::string& s) { vesk::secure_wipe(s.data(), s.capacity()); }

  // The parser decodes every string and key into one buffer of its own, which the handler was
  // given (and may have taken); what is left of the text in it goes now.
  bool given(std::string& buffer, bool go_on) {
    if (wipe_texts_) {
      buffer_ = &buffer;
      wipe(buffer);
    }
    return go_on;
  }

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
  const char* const* position_ = nullptr;  // the parser's position, once it is made
  Events& events_;
  bool wipe_texts_;
  std::string* buffer_ = nullptr;  // the parser's text buffer, once seen
  int depth_ = 0;
  std::optional<ReadError> error_;
};

// nlohmann's own tree builder behind the nesting limit. Its callback parser would keep the limit
// too, but rescans the enclosing object each time a member closes: quadratic in the members of
// an object, which a node's mempool answer has by the ten thousand.
class TreeBuilder {
 public:
  using json_t = nlohmann::json;

  explicit TreeBuilder(json_t& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(json_t::number_integer_t n) { return dom_.number_integer(n); }
  bool number_unsigned(json_t::number_unsigned_t n) { return dom_.number_unsigned(n); }
  bool number_float(json_t::number_float_t n, const std::string& written) { return dom_.number_float(n, written); }
  bool string(std::string& s) { return dom_.string(s); }
  bool binary(json_t::binary_t& b) { return dom_.binary(b); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with('[')) {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // The library quotes the last bytes it read, which need not be valid UTF-8.
    error_ = text::repair_utf8(what);
    return false;
  }

  std::string error() && { return std::move(error_); }

 private:
  bool open() {
    if (depth_ >= kMaxDepth) {
      error_ = "value nests deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json_t> dom_;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

std::string position_suffix(Position p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Position position_at(std::string_view text, std::size_t end) { return Locator(text).at(end); }

std::optional<ReadError> read_events(std::string_view text, Events& events, Extent extent, bool wipe_texts) {
  Feed feed(text, events, wipe_texts);
  const TextCursor first{text.data(), feed.position()};
  const TextCursor last{text.data() + text.size(), feed.position()};
  if (nlohmann::json::sax_parse(first, last, &feed, nlohmann::json::input_format_t::json,
                                extent == Extent::whole_text))
    return std::nullopt;
  // Stopped by the handler: it has its reason.
  return std::move(feed).error();
}

std::expected<nlohmann::json, std::string> parse_tree(std::string_view text) {
  nlohmann::json root;
  TreeBuilder builder(root);
  if (nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder)) return root;
  return std::unexpected(std::move(builder).error());
}

std::optional<nlohmann::json> parse_generic(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace dozez::json
