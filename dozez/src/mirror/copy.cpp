#include "mirror/copy.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "store/keystore_files.hpp"
#include "text/text.hpp"

namespace dozez::mirror {

namespace {

bool older(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Path text for an error, which reaches the JSON status: never invalid UTF-8.
std::string text(const fs::path& path) { return dozez::text::repair_utf8(path.native()); }

// The key files kept in plain text (the owner's recovery phrase for a restore, an older
// installation's oracle key): a mirror is a synced or removable folder, and never holds them.
bool plaintext_key(const fs::path& name) {
  return name == store::kLegacyPhraseFile || name == store::kLegacyOracleFile;
}

}  // namespace

std::optional<std::string> copy_tree(const fs::path& src, const fs::path& dst,
                                     std::uint64_t& counter, const store::Transfer& transfer) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return "cannot create " + text(dst) + ": " + ec.message();
  // Copies an earlier release made of them go.
  for (const std::string_view name : {store::kLegacyPhraseFile, store::kLegacyOracleFile}) {
    const fs::path copy = dst / name;
    if (!store::entry_exists(copy)) continue;
    fs::remove_all(copy, ec);
    if (ec) return "cannot remove " + text(copy) + ": " + ec.message();
  }
  fs::directory_iterator it(src, ec);
  if (ec) return "cannot read " + text(src) + ": " + ec.message();

  // An entry the listing cannot read ends the listing; what was listed is copied.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& from = it->path();
    const fs::path name = from.filename();
    // A writer's file in flight (or left by a crash) is no data of its own.
    if (name == "logs" || plaintext_key(name) || store::atomic_temp_writer(name.native())) continue;
    const fs::path to = dst / name;

    struct stat source {};
    if (::lstat(from.c_str(), &source) != 0) continue;
    if (S_ISDIR(source.st_mode)) {
      if (auto error = copy_tree(from, to, counter, transfer)) return error;
      continue;
    }
    if (S_ISLNK(source.st_mode) && ::stat(from.c_str(), &source) != 0) continue;
    if (!S_ISREG(source.st_mode)) continue;

    struct stat copy {};
    if (::stat(to.c_str(), &copy) == 0 && copy.st_size == source.st_size &&
        !older(copy.st_mtim, source.st_mtim)) {
      continue;
    }
    if (auto copied = store::copy_replacing(from, to, transfer); !copied) {
      return "copy " + text(from) + " failed: " + copied.error().message();
    }
    ++counter;
  }
  return std::nullopt;
}

}  // namespace dozez::mirror
