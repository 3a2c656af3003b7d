#pragma once
// Small transformations behind the HTTP API's node routes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/registries.hpp"

namespace dozez::node {

// Bytes read from the hex pairs at positions [first_pair, end_pair): pair i is the characters
// at 2i and 2i+1. A pair that is not two hex digits (or runs past the text) is skipped.
std::vector<std::uint8_t> hex_bytes(std::string_view hex, std::size_t first_pair, std::size_t end_pair);

// (name, display name) for each world that has a non-empty name, in the given order. `name`
// and `display_name` are called with each element of `worlds` (world::name, world::display_name);
// they are handed in because this layer does not know the World type.
template <class Worlds, class NameFn, class DisplayNameFn>
std::vector<std::pair<std::string, std::string>> mempool_rows(const Worlds& worlds, NameFn&& name,
                                                              DisplayNameFn&& display_name) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& world : worlds) {
    std::optional<std::string> n = name(world);
    if (!n || n->empty()) continue;
    rows.emplace_back(std::move(*n), display_name(world));
  }
  return rows;
}

// Each row as {"ageSecs":..,"label":..,"txid":..}, in order.
std::vector<nlohmann::json> own_tx_row_values(std::span<const OwnTxRow> rows);

}  // namespace dozez::node
