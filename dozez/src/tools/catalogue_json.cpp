/*
 * Turns catalogue records into JSON with a fixed member order; the domain form reaches the entry
 * form through the conversion in push_back.
 */
#include "tools/catalogue_json.hpp"

namespace dozez::tools {

void to_json(nlohmann::ordered_json& j, const ToolsetEntry& e) {
  j = nlohmann::ordered_json::object();
  j["name"] = e.name;
  j["label"] = e.label;
  j["summary"] = e.summary;
  j["minLevel"] = e.minLevel;
  j["dangerous"] = e.dangerous;
  j["held"] = e.held;
}

void to_json(nlohmann::ordered_json& j, const ToolsetDomain& d) {
  // Made an array explicitly, so a domain without tools gives [] and not null.
  auto tools = nlohmann::ordered_json::array();
  for (const auto& e : d.tools) tools.push_back(e);
  j = nlohmann::ordered_json::object();
  j["domain"] = d.domain;
  j["held"] = d.held;
  j["total"] = d.total;
  j["tools"] = std::move(tools);
}

}  // namespace dozez::tools
