/*
 * Keeps one avatar file per folder, relying on read_file for the size cap and on write_atomic for
 * the replacement; a reader gets a plausible image URL or nothing.
 */
#include "store/avatar.hpp"

#include <system_error>

#include "store/files.hpp"
#include "text/text.hpp"

namespace dozez::store {

std::optional<std::string> read_avatar(const fs::path& folder) {
  const fs::path file = folder / kAvatarFile;
  // Only a file of the folder's own: a link could lead the read anywhere.
  std::error_code ec;
  // A missing file or a failed lookup also gives a type other than regular, so `ec` needs no test.
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return std::nullopt;
  auto text = read_file(file, kMaxAvatarBytes);
  if (!text || !text::is_valid_utf8(*text) || !text->starts_with("data:image/")) {
    return std::nullopt;
  }
  return std::move(*text);
}

std::expected<void, std::error_code> write_avatar(const fs::path& folder,
                                                  std::string_view data_url) {
  return write_atomic(folder / kAvatarFile, data_url);
}

void remove_avatar(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / kAvatarFile, ec);
}

}  // namespace dozez::store
