// The HTTP client's assembly of streamed body lines (dozez::http_client::LineSplitter), with the body
// cut into chunks the input chooses, as a network would. Properties:
//  - the lines are the same whatever the chunking;
//  - they are the body split at each line feed, a carriage return before it dropped and
//    ill-formed UTF-8 repaired; each is valid UTF-8 without a line feed;
//  - the text after the last line feed is held back until finish, and then handed over.
#include <string>
#include <vector>

#include "http_client/lines.hpp"
#include "support/check.hpp"
#include "text/text.hpp"

namespace {

using dozez::http_client::LineSplitter;

std::vector<std::string> expected_lines(std::string_view body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto lf = body.find('\n', start);
    std::string_view line = body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf == std::string_view::npos && line.empty()) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(dozez::text::repair_utf8(line));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first bytes choose chunk lengths; the rest is the body.
  fuzz::Input in(data, size);
  std::vector<std::size_t> cuts;
  const std::size_t n_cuts = in.byte() % 16;
  for (std::size_t i = 0; i < n_cuts; ++i) cuts.push_back(1 + in.byte() % 64);
  const auto rest = in.rest();
  const std::string_view body(reinterpret_cast<const char*>(rest.data()), rest.size());

  std::vector<std::string> lines;
  const LineSplitter::OnLine collect = [&](std::string_view line) {
    FUZZ_CHECK(dozez::text::is_valid_utf8(line));
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    lines.emplace_back(line);
    return true;
  };

  LineSplitter splitter;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < body.size(); ++i) {
    const std::size_t n = cuts.empty() ? body.size() : std::min(cuts[i % cuts.size()], body.size() - pos);
    FUZZ_CHECK(splitter.feed(body.substr(pos, n), collect));
    pos += n;
    const auto last_lf = body.substr(0, pos).rfind('\n');
    FUZZ_CHECK(splitter.pending() == (last_lf == std::string_view::npos ? pos : pos - last_lf - 1));
  }
  FUZZ_CHECK(splitter.finish(collect));
  FUZZ_CHECK(splitter.pending() == 0);
  FUZZ_CHECK(lines == expected_lines(body));

  // A consumer that refuses stops the splitter at that line.
  LineSplitter stopping;
  std::size_t seen = 0;
  const bool went_on = stopping.feed(body, [&](std::string_view) { return ++seen < 2; });
  const std::size_t complete = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  FUZZ_CHECK(went_on == (complete < 2));
  FUZZ_CHECK(seen == std::min<std::size_t>(complete, 2));
  return 0;
}
