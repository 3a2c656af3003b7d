/*
 * Builds response data from plain inputs: bytes out of hex text, and JSON objects out of rows. It
 * keeps no state between calls.
 */
#include "node/rows.hpp"

#include <algorithm>

#include "text/text.hpp"
#include "vesk/hex.hpp"

namespace dozez::node {

std::vector<std::uint8_t> hex_bytes(std::string_view hex, std::size_t first_pair, std::size_t end_pair) {
  std::vector<std::uint8_t> out;
  // Pairs past the text cannot read, so the loop stops at the last pair that fits.
  end_pair = std::min(end_pair, hex.size() / 2);
  for (std::size_t i = first_pair; i < end_pair; ++i) {
    const int high = vesk::hex::digit_value(hex[2 * i]);
    const int low = vesk::hex::digit_value(hex[2 * i + 1]);
    // A skipped pair leaves no gap, so later bytes move forward; "4f" gives 4 << 4 | 15 = 79.
    if (high < 0 || low < 0) continue;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::vector<nlohmann::json> own_tx_row_values(std::span<const OwnTxRow> rows) {
  std::vector<nlohmann::json> values;
  values.reserve(rows.size());
  for (const auto& row : rows) {
    nlohmann::json value = nlohmann::json::object();
    value["ageSecs"] = row.age_secs;
    // nlohmann::json throws by default when it dumps invalid UTF-8, so both texts are repaired
    // first.
    value["label"] = text::repair_utf8(row.label);
    value["txid"] = text::repair_utf8(row.txid);
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace dozez::node
