#pragma once
// One Vesk as a ZIP archive that brings it back on a machine holding the same recovery phrase:
// every file of its folder under "vesks/{id}/", its registry row as "REGISTRY-ENTRY.json" when
// there is one, and "README.txt". Every entry is deflated at the default level and dated
// 1980-01-01 00:00:00. The plaintext key files and their copies are never in it. Only reads the
// data directory; needs no loaded world. Blocking.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backup/zip_writer.hpp"
#include "store/plaintext_keys.hpp"

namespace dozez::backup {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoSuchSoul = "no such soul on this machine";
inline constexpr std::string_view kRegistryEntryName = "REGISTRY-ENTRY.json";
inline constexpr std::string_view kReadmeName = "README.txt";

struct Archive {
  std::string bytes;
  std::string file_name;  // "vesks-backup-{name lower-cased}-{id}-{unix}.zip"
};

// The archive of the Vesk `id`. An id that is not a plain folder name, or names no folder
// directly inside <data>/vesks (a link there included), is "no such soul on this machine",
// whatever the caller checked. "memory.vmem" goes in up to its last complete record, so a copy
// taken during an append restores whole. Other errors are the system's or the ZIP writer's
// texts, with nothing added.
std::expected<Archive, std::string> export_vesk(const fs::path& data_dir, std::string_view id);

// Adds every file under `folder` as `prefix` + "/" + its path below it, in listing order, with
// no entries for folders; names that are not valid UTF-8 get U+FFFD. Links, pipes and other
// entries that are neither files nor folders are left out, and so are the temporary files of
// store's writers (a file being replaced) and the plaintext key files and their copies as `keys`
// knows them (by name, or as the same file under another name). The folder's own "memory.vmem"
// is taken up to its last complete record. Errors: the system's text for a folder that cannot be
// listed, libzip's for an entry it refuses.
std::expected<void, std::string> add_dir(ZipWriter& writer, const EntryOptions& options,
                                         const fs::path& folder, const std::string& prefix,
                                         store::PlaintextKeyFiles& keys);

// The README, every line ended by "\n".
std::string readme_text(std::string_view name, std::string_view id, std::string_view mint,
                        std::uint64_t unix);

}  // namespace dozez::backup
