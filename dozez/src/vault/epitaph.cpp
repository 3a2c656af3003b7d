/*
 * Builds the epitaph in memory as one string: a framed heading, the facts of birth and melting,
 * then the two texts under their own headings.
 */
#include "vault/epitaph.hpp"

#include <vesk/text.hpp>

namespace dozez::vault {

namespace {

// Appends in a loop because the character takes three bytes in UTF-8, so std::string's
// count-and-char constructor cannot repeat it: 40 characters make 120 bytes.
std::string rule() {
  std::string line;
  for (int i = 0; i < 40; ++i) line += "\u2550";
  return line;
}

}  // namespace

std::string epitaph_text(std::string_view name, std::string_view id, const std::optional<std::string>& genesis_txid,
                         std::string_view sweep_txid, std::string_view eulogy, std::string_view last_words,
                         const runtime::WallClock& clock) {
  const std::uint64_t now = runtime::unix_seconds(clock).value_or(0);
  std::string out;
  const auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(rule());
  line("  " + std::string(name) + "   \u00b7   " + std::string(id));
  line("  A Vesk. Here it lived; here it was let go.");
  line(rule());
  line("");
  line("born  (genesis tx) : " + genesis_txid.value_or("(unknown)"));
  line("melted (sweep tx)  : " + std::string(sweep_txid));
  line("melted at (unix)   : " + std::to_string(now));
  line("");
  line("\u2500\u2500 the owner's eulogy \u2500\u2500");
  line(vesk::text::trim_white_space(eulogy));
  line("");
  line("\u2500\u2500 its last words \u2500\u2500");
  // Blank last words still leave their heading, followed by an empty line.
  line(vesk::text::trim_white_space(last_words));
  return out;
}

}  // namespace dozez::vault
