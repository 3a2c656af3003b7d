#pragma once
// Copying one folder tree into the mirror: only what is new or changed, nothing deleted but the
// plaintext key files and their copies, which must never be there.
// Blocking: callers run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "mirror/guard.hpp"
#include "store/files.hpp"

namespace dozez::mirror {

namespace fs = std::filesystem;

// Copies the tree `src` into `dst` (created with its parents), raising `counter` once per file
// copied. Skipped: every entry named exactly "logs", the plaintext key files and their copies
// wherever they stand (store::plaintext_key_name, and the same file under another name: a hard
// link, a link to one; an entry of a key file's name found in a folder of `dst` the pass visits is
// removed, and so is the copy of a file found to be one), the temporary files of store's writers
// (a file being replaced, or left by a crash), entries whose metadata cannot be read,
// files whose copy has the same size and is not older, and entries that are neither folders nor
// regular files (a link is followed to a regular file; links to folders, pipes and sockets are
// left out, so a pass never hangs on a pipe or loops through a link). Every folder it would
// create or write in and every entry it would replace or remove is first put to `guard`, whose
// refusal ends the tree before anything there is touched. The first error ends the whole tree;
// copies made before it stay made and counted: the refusal,
//   "cannot create {dst}: {os error}", "cannot remove {copy}: {os error}",
//   "cannot read {src}: {os error}", "copy {file} failed: {os error}".
std::optional<std::string> copy_tree(const fs::path& src, const fs::path& dst,
                                     std::uint64_t& counter, Guard& guard,
                                     const store::Transfer& transfer = store::copy_bytes);

}  // namespace dozez::mirror
