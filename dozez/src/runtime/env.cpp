/*
 * Every lookup goes through get, so its UTF-8 check also covers the blank test and the fallback.
 */
#include "runtime/env.hpp"

#include <cstdlib>

#include "text/text.hpp"

namespace dozez::env {

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later setenv or putenv may change the text getenv points to.
  std::string text(value);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> get_nonblank(const char* name) {
  auto value = get(name);
  if (!value || text::is_blank(*value)) return std::nullopt;
  return value;
}

std::string get_or(const char* name, std::string_view fallback) {
  auto value = get(name);
  return value ? std::move(*value) : std::string(fallback);
}

}  // namespace dozez::env
