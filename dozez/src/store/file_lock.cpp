/*
 * Hands out mutexes from a process-wide table keyed by normalised path, each made on first
 * request.
 */
#include "store/file_lock.hpp"

#include <map>
#include <memory>
#include <string>

namespace dozez::store {

std::mutex& file_mutex(const std::filesystem::path& file) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(file, ec);
  if (ec) key = file;
  std::lock_guard lock(table_mutex);
  // Normalised as text only: "/d/a/../b" and "/d/b" share a slot, but links are not followed.
  auto& slot = table[key.lexically_normal().string()];
  // Entries are never erased, so the returned reference stays valid.
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace dozez::store
