#pragma once
// Copying one folder tree into the mirror: only what is new or changed, nothing deleted but the
// plaintext key files that must never be there.
// Blocking: callers run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "store/files.hpp"

namespace dozez::mirror {

namespace fs = std::filesystem;

// Copies the tree `src` into `dst` (created with its parents), raising `counter` once per file
// copied. Skipped: every entry named exactly "logs", the plaintext key files "seed.phrase" and
// "oracle.devkey" (wherever they stand; a copy of either found in a folder of `dst` the pass
// visits is removed), the temporary files of store's writers
// (a file being replaced, or left by a crash), entries whose metadata cannot be read,
// files whose copy has the same size and is not older, and entries that are neither folders nor
// regular files (a link is followed to a regular file; links to folders, pipes and sockets are
// left out, so a pass never hangs on a pipe or loops through a link). The first error ends the
// whole tree; copies made before it stay made and counted:
//   "cannot create {dst}: {os error}", "cannot remove {copy}: {os error}",
//   "cannot read {src}: {os error}", "copy {file} failed: {os error}".
std::optional<std::string> copy_tree(const fs::path& src, const fs::path& dst,
                                     std::uint64_t& counter,
                                     const store::Transfer& transfer = store::copy_bytes);

}  // namespace dozez::mirror
