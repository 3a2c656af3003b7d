/*
 * Builds the definitions a level unlocks and reads the names back out of such a list, keeping the
 * order.
 */
#include "tools/registry.hpp"

namespace dozez::tools {

std::vector<ToolDef> offered_defs(std::uint8_t level) {
  std::vector<ToolDef> out;
  out.reserve(REGISTRY.size());
  for (const auto& row : REGISTRY) {
    // At level 1 this passes over five rows (four at 2, one at 5) and offers 14.
    if (row.min_level > level) continue;
    out.push_back(row.build());
  }
  return out;
}

std::vector<std::string_view> names(const std::vector<ToolDef>& defs) {
  std::vector<std::string_view> out;
  out.reserve(defs.size());
  for (const auto& def : defs) {
    if (!def.is_object()) continue;
    auto it = def.find("name");
    if (it == def.end() || !it->is_string()) continue;
    out.emplace_back(it->get_ref<const std::string&>());
  }
  return out;
}

}  // namespace dozez::tools
