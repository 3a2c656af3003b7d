/*
 * Bytes gather in one buffer until a line feed completes a line; feed hands out finished lines and
 * finish the unterminated tail, both through deliver, which tidies the text first.
 */
#include "http_client/lines.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace dozez::http_client {

namespace {

bool deliver(std::string_view line, const LineSplitter::OnLine& on_line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (text::is_valid_utf8(line)) return on_line(line);
  const std::string repaired = text::repair_utf8(line);
  return on_line(repaired);
}

}  // namespace

bool LineSplitter::feed(std::string_view bytes, const OnLine& on_line) {
  buffer_.append(bytes);
  std::size_t consumed = 0;
  for (;;) {
    // After "ab", feeding "c\nd" starts the search at 2, so held bytes are not searched again.
    const auto lf = buffer_.find('\n', std::max(consumed, scan_from_));
    if (lf == std::string::npos) break;
    if (!deliver(std::string_view(buffer_).substr(consumed, lf - consumed), on_line)) return false;
    consumed = lf + 1;
  }
  // One erase after the loop spares shifting the buffer for each line.
  buffer_.erase(0, consumed);
  scan_from_ = buffer_.size();
  return true;
}

bool LineSplitter::finish(const OnLine& on_line) {
  if (buffer_.empty()) return true;
  const std::string rest = std::move(buffer_);
  buffer_.clear();
  scan_from_ = 0;
  return deliver(rest, on_line);
}

}  // namespace dozez::http_client
