/*
 * Resolves paths through the error-code form of canonical, so a path that cannot be resolved
 * raises no filesystem exception.
 */
#include "store/absolute_path.hpp"

#include <system_error>

#include "text/text.hpp"

namespace dozez::store {

std::string absolute_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  return text::repair_utf8(ec ? path.native() : resolved.native());
}

}  // namespace dozez::store
