/*
 * Answers each query with absence, whatever key or value name is asked.
 */
#include "platform/registry.hpp"

namespace dozez::platform {

bool registry_present() { return false; }

std::optional<std::string> registry_value(std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace dozez::platform
