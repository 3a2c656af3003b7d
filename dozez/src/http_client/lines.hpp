#pragma once
// Cuts a streamed body into lines. Kept apart from the client so the assembly of lines from
// arbitrary network chunks can be checked (and fuzzed) without a socket.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace dozez::http_client {

class LineSplitter {
 public:
  using OnLine = std::function<bool(std::string_view line)>;

  // Adds `bytes` and hands over every line they complete, in order: without its line feed or a
  // carriage return before it, ill-formed UTF-8 replaced by U+FFFD. False as soon as `on_line`
  // returns false (the splitter is then not to be fed again).
  bool feed(std::string_view bytes, const OnLine& on_line);

  // Hands over the text after the last line feed, if any, as one more line and forgets it.
  bool finish(const OnLine& on_line);

  // Bytes held back because no line feed has ended them yet.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t scan_from_ = 0;  // bytes of buffer_ already known to hold no line feed
};

}  // namespace dozez::http_client
