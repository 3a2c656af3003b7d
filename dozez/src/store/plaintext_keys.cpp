/*
 * Tells plaintext key files from other entries, first by name and then by device and inode. The
 * first identity check walks the given folders and keeps what it finds in the object, so later
 * checks are map lookups. Files that appear after that walk go unnoticed by identity, though their
 * names still give them away.
 */
#include "store/plaintext_keys.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "store/keystore_files.hpp"
#include "text/text.hpp"

namespace dozez::store {

bool plaintext_key_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  return lower.find(kLegacyPhraseFile) != std::string::npos ||
         lower.find(kLegacyOracleFile) != std::string::npos;
}

FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

PlaintextKeyFiles::PlaintextKeyFiles(std::vector<fs::path> folders) : folders_(std::move(folders)) {}

bool PlaintextKeyFiles::is_key(const fs::path& entry, bool link, const struct stat& file) {
  if (plaintext_key_name(entry.filename().native())) return true;
  if (!S_ISREG(file.st_mode)) return false;
  if (link) {
    std::error_code ec;
    const fs::path target = fs::canonical(entry, ec);
    if (!ec && plaintext_key_name(target.filename().native())) return true;
  }
  return (link || file.st_nlink > 1) && same_file(file).has_value();
}

std::optional<fs::path> PlaintextKeyFiles::same_file(const struct stat& file) {
  // Set before the walk, so that a search that finds nothing still counts as done and is not
  // repeated.
  if (!found_) {
    found_.emplace();
    for (const fs::path& folder : folders_) {
      std::error_code ec;
      fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
      // What cannot be listed holds no key file that this walk could copy either.
      for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!plaintext_key_name(it->path().filename().native())) continue;
        struct stat st {};
        // stat follows links: a symbolic link with a key file's name registers the file it leads
        // to.
        if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          found_->emplace(file_id(st), it->path());
        }
      }
    }
  }
  const auto it = found_->find(file_id(file));
  if (it == found_->end()) return std::nullopt;
  return it->second;
}

}  // namespace dozez::store
