#pragma once
// Unpacking a downloaded ZIP archive into one folder. Every entry is checked before anything is
// written: an archive that names a place outside the folder, holds a symbolic link, or would
// unpack to more than its caller allows is refused whole ("bad archive: " and the reason).
#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

namespace dozez::download {

// How far an archive may unpack: the sum of the sizes its entries declare, and how many entries
// it holds (folders count). Each caller states its own, well above what its archive holds, so a
// small archive cannot fill the disk or the folder.
struct UnpackLimits {
  std::uint64_t total_bytes = std::uint64_t{16} << 30;
  std::uint64_t entries = 100'000;
};

// Why an entry name could lead outside the target folder, or nothing when it is safe: an
// absolute path, a drive letter or any colon, a ".." component, a backslash or an empty name.
std::optional<std::string> unsafe_entry_name(std::string_view name);

// Unpacks every entry of `archive` into `target` (created with its parents), at the entry's
// relative path, overwriting files of the same name; entries already written stay when a later
// one fails. Errors: the system's own text when the archive cannot be opened or the folder not
// created; "bad archive: " + reason when it is no ZIP archive, an entry is unsafe or the archive
// is past `limits` (nothing is written then); "unpack failed: " + reason when an entry cannot be
// written or unpacks to more than it declared. Files go through no symbolic link below `target`.
// Memory stays flat: each entry is streamed in pieces. Blocking.
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& target, const UnpackLimits& limits = {});

}  // namespace dozez::download
