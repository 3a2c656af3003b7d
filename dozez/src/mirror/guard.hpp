#pragma once
// What a mirror pass never writes in or removes from: the data directory and the graveyard
// beside it. A place of the mirror is judged by what it resolves to, every link on its way
// followed, and each folder on that way is also compared by device and inode with their folders
// (a mount of one of them elsewhere); a file is compared by device and inode with the file it
// would receive and with the plaintext key files (a hard link). Blocking; one per pass.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/plaintext_keys.hpp"

namespace dozez::mirror {

namespace fs = std::filesystem;

class Guard {
 public:
  // `folder` is the mirror folder as the owner named it; refusals name it.
  Guard(fs::path folder, const fs::path& data_dir);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Why the folder cannot hold the mirror: it, or <folder>/data or <folder>/graveyard, is, lies
  // inside or holds the data directory or the graveyard (a copy would copy itself, or write over
  // what it copies). "the mirror folder {folder} lies inside the data directory", "the mirror
  // folder {folder} reaches into the data directory: {folder}/data is the data directory".
  std::optional<std::string> refuse_mirror();

  // Why the pass may not create, write in or remove from the folder `dst`: it is or lies inside
  // the data directory or the graveyard. "the mirror folder {folder} reaches into {which}: {dst}
  // lies inside {which}".
  std::optional<std::string> refuse_folder(const fs::path& dst);

  // Why the pass may not replace or remove the entry `place` of a folder refuse_folder let pass:
  // a link or a folder there leads into the data directory or the graveyard, or a file there is
  // `source` (the file `source_path` that would be copied over it; null when none) or a
  // plaintext key file, by device and inode ("… {place} is the same file as {that file}").
  // Nothing at `place` is nothing to refuse.
  std::optional<std::string> refuse_entry(const fs::path& place, const fs::path& source_path,
                                          const struct stat* source);

  // The plaintext key files under the data directory and the graveyard.
  store::PlaintextKeyFiles& keys() { return keys_; }

  // The first refusal this guard gave, if any.
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  struct Place {
    std::string_view what;        // "the data directory", "the graveyard"
    fs::path path;                // as given
    std::vector<fs::path> parts;  // resolved
    std::optional<store::FileId> top;
  };
  // Where a folder found by device and inode stands: which place, and whether it is its top.
  struct Folder {
    const Place* place = nullptr;
    bool top = false;
  };

  std::string refuse(const fs::path& place, std::string relation_text, std::string_view what);
  // The place whose tree `path` (a path built from its own) lies in, lexically.
  const Place& owner_of(const fs::path& path) const;
  // Every folder of both places by device and inode, found at the first need.
  const std::map<store::FileId, Folder>& folders();
  std::optional<std::string> refuse_resolved(const fs::path& place, bool holds);

  const fs::path folder_;
  const Place places_[2];
  store::PlaintextKeyFiles keys_;
  std::optional<std::map<store::FileId, Folder>> folders_;
  std::optional<std::string> refused_;
};

}  // namespace dozez::mirror
