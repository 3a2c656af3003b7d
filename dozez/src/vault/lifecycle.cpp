/*
 * Looks up a data directory's mutex by its normalised absolute path, creating it on first use.
 */
#include "vault/lifecycle.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace dozez::vault {

runtime::AsyncMutex& lifecycle_mutex(const std::filesystem::path& data_dir) {
  static std::mutex table_mutex;
  static auto* table = new std::map<std::string, std::unique_ptr<runtime::AsyncMutex>>();
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(data_dir, ec);
  if (ec) key = data_dir;
  std::lock_guard lock(table_mutex);
  // /d/./x and /d/y/../x both become /d/x; entries are never erased, so the reference stays valid.
  auto& slot = (*table)[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<runtime::AsyncMutex>();
  return *slot;
}

}  // namespace dozez::vault
