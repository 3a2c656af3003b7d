#pragma once
// Copying one folder tree into the mirror: only what is new or changed, nothing ever deleted.
// Blocking: callers run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace dozez::mirror {

namespace fs = std::filesystem;

// Moves the bytes of one file from the open source to the open temporary copy, both at their
// start. The daemon's is copy_bytes; tests hand in one that fails part-way.
using Transfer = std::function<std::error_code(int from_fd, int to_fd)>;
std::error_code copy_bytes(int from_fd, int to_fd);

// Copies the regular file `src` over `dst` through a temporary file beside `dst` that is renamed
// over it only once complete, so a failed copy (a full disk) leaves the earlier copy whole and no
// temporary file behind. The copy keeps the source's permission bits. Its modification time is
// the copy's own, unless the source changed while it was read: then it is set back to the
// source's time from before, so that the next pass sees the source as newer and copies again.
std::error_code copy_file(const fs::path& src, const fs::path& dst,
                          const Transfer& transfer = copy_bytes);

// Copies the tree `src` into `dst` (created with its parents), raising `counter` once per file
// copied. Skipped: every entry named exactly "logs", entries whose metadata cannot be read,
// files whose copy has the same size and is not older, and entries that are neither folders nor
// regular files (a link is followed to a regular file; links to folders, pipes and sockets are
// left out, so a pass never hangs on a pipe or loops through a link). The first error ends the
// whole tree; copies made before it stay made and counted:
//   "cannot create {dst}: {os error}", "cannot read {src}: {os error}",
//   "copy {file} failed: {os error}".
std::optional<std::string> copy_tree(const fs::path& src, const fs::path& dst,
                                     std::uint64_t& counter,
                                     const Transfer& transfer = copy_bytes);

}  // namespace dozez::mirror
