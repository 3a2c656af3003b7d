#pragma once
// JSON form of the catalogue (GET /v1/vesks/:id/toolset). Typed records: members are written in
// field order, not sorted. Found by nlohmann through argument-dependent lookup, so
// `nlohmann::ordered_json j = tools::toolset(level);` gives the whole array.
#include <nlohmann/json.hpp>

#include "tools/catalogue.hpp"

namespace dozez::tools {

// {"name", "label", "summary", "minLevel", "dangerous", "held"}
void to_json(nlohmann::ordered_json& j, const ToolsetEntry& e);

// {"domain", "held", "total", "tools"}
void to_json(nlohmann::ordered_json& j, const ToolsetDomain& d);

}  // namespace dozez::tools
