#pragma once
// The plaintext key files (seed.phrase, oracle.devkey) and the copies of them that must never
// leave the data folder: what the backup mirror and a Vesk's backup archive leave out, by one
// rule. Blocking file work; no lock, no console.
#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace dozez::store {

namespace fs = std::filesystem;

// True for a name that holds "seed.phrase" or "oracle.devkey", in capitals or not: the files
// themselves and every copy whose name keeps theirs, an editor's (seed.phrase~, .seed.phrase.swp,
// #seed.phrase#, .#seed.phrase, .seed.phrase.un~, seed.phrase.bak) or an owner's
// (seed.phrase.txt, "Copy of seed.phrase"), and a damaged one set aside (seed.phrase.damaged).
bool plaintext_key_name(std::string_view name);

// One file, whatever its names: the device and inode that stat gives.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};
FileId file_id(const struct stat& st);

// The plaintext key files under some folders, so that one is known also under another name: a
// hard link, or a symbolic link to it. The folders are searched (folder links not followed) the
// first time a file's identity must be compared, and only then; the object is for one walk.
class PlaintextKeyFiles {
 public:
  explicit PlaintextKeyFiles(std::vector<fs::path> folders);

  // Whether the entry `entry` is a plaintext key file or a copy of one: by its name, by the name
  // of the file it leads to when it is a link (`link`), or as the same file (device and inode) as
  // one found under the folders, which is looked for when `file` (its metadata, links followed)
  // is a regular file with more than one name or is reached through a link.
  bool is_key(const fs::path& entry, bool link, const struct stat& file);

  // The key file under the folders that `file` is by device and inode, or nothing.
  std::optional<fs::path> same_file(const struct stat& file);

 private:
  std::vector<fs::path> folders_;
  std::optional<std::map<FileId, fs::path>> found_;  // searched on first need
};

}  // namespace dozez::store
