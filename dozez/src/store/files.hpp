#pragma once
// The only ways the daemon writes its files. A JSON or key file is replaced whole through a
// temporary file in the same folder (fsync, rename, fsync of the folder), so a crash leaves
// either the old file or the new one, never a torn mix. An append adds one whole record or
// nothing. A damaged file is moved aside under a name that never overwrites an earlier copy.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace dozez::store {

namespace fs = std::filesystem;

// The whole file as bytes.
std::expected<std::string, std::error_code> read_file(const fs::path& path);

// Replaces `path` with exactly `bytes`, creating it when absent. The folder must exist. A new
// file gets `mode` less the process umask. On failure the old file is unchanged and no
// temporary file is left behind.
std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes,
                                                  mode_t mode = 0666);

// The temporary file write_atomic fills before renaming it over `path`:
// "<folder>/.<name>.tmp-<pid>-<n>", with the writer's process id and a per-process count.
fs::path atomic_temp_path(const fs::path& path, int pid, unsigned long n);

// The writer's process id when `file_name` has the form of atomic_temp_path's names, else
// nothing. A crash between writing and renaming leaves such a file behind.
std::optional<int> atomic_temp_writer(std::string_view file_name);

// Appends `record` to `path` (created when absent) and flushes it to disk. On failure the file
// is cut back to its earlier length, so a record is either wholly there or not at all.
std::expected<void, std::error_code> append_record(const fs::path& path, std::string_view record);

// Moves a damaged file (or folder) to "<name>.damaged" beside it, or "<name>.damaged.1", ".2",
// ... when earlier copies are there; never overwrites one. Prints one line on standard error:
// "dozez: <name> <reason> — preserving as <new name>". Returns the new path.
std::expected<fs::path, std::error_code> move_aside(const fs::path& path, std::string_view reason);

// Renames `from` to `to` unless something is already at `to` (then errc::file_exists).
std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to);

// True when the file system reports any entry at `path` (a dangling link included).
bool entry_exists(const fs::path& path);

}  // namespace dozez::store
