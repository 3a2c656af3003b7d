#include "json/read.hpp"

#include "json/feed.hpp"
#include "text/text.hpp"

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

namespace detail {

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

}  // namespace detail

std::string position_suffix(Position p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Position position_at(std::string_view text, std::size_t end) { return Locator(text).at(end); }

std::optional<ReadError> read_events(std::string_view text, Events& events, Extent extent, bool wipe_texts) {
  return detail::feed_events(text, events, extent, wipe_texts);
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
