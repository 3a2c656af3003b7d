// The web page readers (dozez/src/web): html_to_text and its helpers on any page, and the
// DuckDuckGo lite result page. Properties: every text they give is valid UTF-8 whatever the
// page holds; html_to_text leaves no white space at either end; truncate_chars keeps to its
// limit and never cuts a character; a result page gives at most ten hits, each with an address
// and a title.
#include "support/check.hpp"
#include "text/text.hpp"
#include "web/ddg.hpp"
#include "web/text.hpp"

namespace {

namespace web = dozez::web;
using dozez::text::is_valid_utf8;

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t limit = in.byte();
  const auto rest = in.rest();
  const std::string_view page(reinterpret_cast<const char*>(rest.data()), rest.size());

  const std::string text = web::html_to_text(page);
  FUZZ_CHECK(is_valid_utf8(text));
  FUZZ_CHECK(dozez::text::trim_white_space(text).size() == text.size());

  FUZZ_CHECK(is_valid_utf8(web::strip_element(page, "script")));
  FUZZ_CHECK(is_valid_utf8(web::tag_inner_text(page, "</td>")));

  const web::Truncated cut = web::truncate_chars(page, limit);
  FUZZ_CHECK(is_valid_utf8(cut.text));
  const std::string whole = dozez::text::repair_utf8(page);
  FUZZ_CHECK(cut.cut == (characters(whole) > limit));
  if (cut.cut) {
    FUZZ_CHECK(characters(cut.text) < limit || limit == 0);
    FUZZ_CHECK(whole.starts_with(cut.text));
  } else {
    FUZZ_CHECK(cut.text == whole);
  }

  const auto hits = web::parse_ddg_lite(page);
  FUZZ_CHECK(hits.size() <= web::kDdgMaxResults);
  for (const auto& hit : hits) {
    FUZZ_CHECK(!hit.url.empty() && !hit.title.empty());
    FUZZ_CHECK(is_valid_utf8(hit.url) && is_valid_utf8(hit.title) && is_valid_utf8(hit.snippet));
  }
  FUZZ_CHECK(is_valid_utf8(web::decode_uddg(page)));
  return 0;
}
