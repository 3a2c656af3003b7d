// The Electrum client's reading of one reply line (dozez::electrum::read_reply). The client
// refuses lines that are not valid UTF-8 before reading them, so only those reach read_reply.
// Properties:
//  - it never throws; a rejection is valid UTF-8 and an answer can be written back by the
//    daemon's JSON writer (nesting within its limit);
//  - an answer or rejection comes only from a JSON object whose "id" is the awaited one.
#include "electrum/reply.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "support/check.hpp"
#include "text/text.hpp"

namespace electrum = dozez::electrum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  if (!electrum::is_valid_utf8(line)) return 0;

  for (std::uint64_t id : {std::uint64_t{2}, std::uint64_t{7}}) {
    const electrum::LineMeaning meaning = electrum::read_reply(line, id);
    if (std::holds_alternative<electrum::PassOver>(meaning)) continue;
    const auto parsed = dozez::json::parse_generic(dozez::text::trim_white_space(line));
    FUZZ_CHECK(parsed && parsed->is_object() && parsed->contains("id"));
    if (const auto* answer = std::get_if<electrum::Answer>(&meaning)) {
      (void)dozez::json::write_compact(answer->result);
    } else {
      FUZZ_CHECK(dozez::text::is_valid_utf8(std::get<electrum::Rejection>(meaning).text));
    }
  }
  return 0;
}
