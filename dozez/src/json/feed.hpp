#pragma once
// Inside the JSON reader: nlohmann's SAX parser in front of an events handler. Only read.cpp and
// record.cpp include it; the strict record reader runs it with its own handler type, so that each
// event is a direct call the compiler can inline instead of a virtual one.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "json/read.hpp"
#include "vesk/bytes.hpp"

namespace dozez::json::detail {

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

}  // namespace dozez::json::detail

// The library's adapter over an iterator pair, for TextCursor: the same reading, with the position a
// plain pointer whose address the reader holds (the adapter is moved into the parser before it
// reads, so each move tells the new address).
template <>
class nlohmann::detail::iterator_input_adapter<dozez::json::detail::TextCursor> {
 public:
  using char_type = char;

  iterator_input_adapter(dozez::json::detail::TextCursor first, dozez::json::detail::TextCursor last)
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

namespace dozez::json::detail {

// nlohmann's text, less its "[json.exception.X] parse error at line L, column C: " prefix (the
// position is told our way) and the "; last read: '...'" echo of the input, which may hold
// secrets or invalid UTF-8.
std::string syntax_message(const std::string& what);

inline bool number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// nlohmann's SAX interface in front of an events handler (Events, or a final class with the same
// calls): adds where each token ended and keeps the nesting limit.
template <class Handler>
class Feed {
 public:
  using json_t = nlohmann::json;

  Feed(std::string_view text, Handler& events, bool wipe_texts)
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
  Handler& events_;
  bool wipe_texts_;
  std::string* buffer_ = nullptr;  // the parser's text buffer, once seen
  int depth_ = 0;
  std::optional<ReadError> error_;
};

// read_events for any handler with the calls of Events.
template <class Handler>
std::optional<ReadError> feed_events(std::string_view text, Handler& events, Extent extent, bool wipe_texts) {
  Feed<Handler> feed(text, events, wipe_texts);
  const TextCursor first{text.data(), feed.position()};
  const TextCursor last{text.data() + text.size(), feed.position()};
  if (nlohmann::json::sax_parse(first, last, &feed, nlohmann::json::input_format_t::json,
                                extent == Extent::whole_text))
    return std::nullopt;
  // Stopped by the handler: it has its reason.
  return std::move(feed).error();
}

}  // namespace dozez::json::detail
