#pragma once
// The epitaph a melted Vesk leaves in the graveyard beside its record: fourteen lines of plain
// UTF-8, each ending with a line feed.
#include <optional>
#include <string>
#include <string_view>

#include "runtime/wall_clock.hpp"

namespace dozez::vault {

// Reads `clock` for the "melted at" line (0 before 1970). The eulogy and the last words are
// trimmed of surrounding white space; everything else goes in as given, an absent genesis txid
// as "(unknown)".
std::string epitaph_text(std::string_view name, std::string_view id, const std::optional<std::string>& genesis_txid,
                         std::string_view sweep_txid, std::string_view eulogy, std::string_view last_words,
                         const runtime::WallClock& clock);

}  // namespace dozez::vault
