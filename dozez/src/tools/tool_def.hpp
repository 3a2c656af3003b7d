#pragma once
// The one JSON type the tool definitions are built with. A definition is a generic value whose
// object members come out in ascending byte order of their keys, which nlohmann::json's
// std::map-backed objects give us for free.
#include <nlohmann/json.hpp>

namespace dozez::tools {

// A tool's definition as the language model reads it: {"description", "input_schema", "name"}.
using ToolDef = nlohmann::json;

}  // namespace dozez::tools
