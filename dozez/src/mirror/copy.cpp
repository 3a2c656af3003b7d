#include "mirror/copy.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/plaintext_keys.hpp"
#include "text/text.hpp"

namespace dozez::mirror {

namespace {

bool older(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Path text for an error, which reaches the JSON status: never invalid UTF-8.
std::string text(const fs::path& path) { return dozez::text::repair_utf8(path.native()); }

// Removes `entry`, a copy of a plaintext key file that an earlier release made, once the guard
// lets it.
std::optional<std::string> remove_copy(const fs::path& entry, Guard& guard) {
  if (auto refused = guard.refuse_entry(entry, {}, nullptr)) return refused;
  std::error_code ec;
  fs::remove_all(entry, ec);
  if (ec) return "cannot remove " + text(entry) + ": " + ec.message();
  return std::nullopt;
}

// Every entry of `dst` named as a plaintext key file or a copy of one goes.
std::optional<std::string> remove_key_copies(const fs::path& dst, Guard& guard) {
  std::error_code ec;
  fs::directory_iterator it(dst, ec);
  if (ec) return "cannot read " + text(dst) + ": " + ec.message();
  std::vector<fs::path> copies;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (store::plaintext_key_name(it->path().filename().native())) copies.push_back(it->path());
  }
  for (const fs::path& copy : copies) {
    if (auto error = remove_copy(copy, guard)) return error;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> copy_tree(const fs::path& src, const fs::path& dst,
                                     std::uint64_t& counter, Guard& guard,
                                     const store::Transfer& transfer) {
  if (auto refused = guard.refuse_folder(dst)) return refused;
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return "cannot create " + text(dst) + ": " + ec.message();
  // Copies an earlier release made of them go.
  if (auto error = remove_key_copies(dst, guard)) return error;
  fs::directory_iterator it(src, ec);
  if (ec) return "cannot read " + text(src) + ": " + ec.message();

  // An entry the listing cannot read ends the listing; what was listed is copied.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& from = it->path();
    const fs::path name = from.filename();
    // A writer's file in flight (or left by a crash) is no data of its own.
    if (name == "logs" || store::plaintext_key_name(name.native()) ||
        store::atomic_temp_writer(name.native())) {
      continue;
    }
    const fs::path to = dst / name;

    struct stat source {};
    if (::lstat(from.c_str(), &source) != 0) continue;
    if (S_ISDIR(source.st_mode)) {
      if (auto error = copy_tree(from, to, counter, guard, transfer)) return error;
      continue;
    }
    const bool link = S_ISLNK(source.st_mode);
    if (link && ::stat(from.c_str(), &source) != 0) continue;
    if (!S_ISREG(source.st_mode)) continue;
    // A key file under another name: left out, and an earlier copy of it goes.
    if (guard.keys().is_key(from, link, source)) {
      if (!store::entry_exists(to)) continue;
      if (auto error = remove_copy(to, guard)) return error;
      continue;
    }
    if (auto refused = guard.refuse_entry(to, from, &source)) return refused;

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
