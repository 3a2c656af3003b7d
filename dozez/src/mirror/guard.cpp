/*
 * Decides whether a path of the mirror would touch the data directory or the graveyard. A path is
 * first compared by its resolved components, then by the device and inode of each folder on its
 * way, which also finds a mount under another name. The check of the whole mirror comes before a
 * pass, those of single folders and entries during it, and each refusal is worded in one place
 * that keeps the first. Folder identities are gathered once and reused, so a guard serves one
 * pass.
 */
#include "mirror/guard.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "store/graveyard.hpp"
#include "text/text.hpp"

namespace dozez::mirror {

namespace {

// The path's components with links followed as far as it exists, "." and ".." resolved.
std::vector<fs::path> resolved_parts(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // Resolves the part that exists and normalises the rest, so a mirror folder not yet created can
  // be judged too. On an error the lexical form is used instead.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::vector<fs::path> parts;
  for (const auto& part : resolved) {
    if (!part.empty()) parts.push_back(part);  // "a/b/" names b, as "a/b" does
  }
  return parts;
}

// True when `inner` is `outer` or lies somewhere inside it.
bool within(const std::vector<fs::path>& inner, const std::vector<fs::path>& outer) {
  // Whole components are compared, so /a/data2 is not inside /a/data though the text begins alike.
  // The size test must come first, as std::equal would otherwise read past the end of a shorter
  // `inner`.
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::optional<store::FileId> identity(const fs::path& path) {
  // stat, not lstat: a link gives the identity of what it leads to. A path that cannot be reached
  // has none.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return store::file_id(st);
}

// Path text for a refusal, which reaches the JSON status: never invalid UTF-8.
std::string shown(const fs::path& path) { return text::repair_utf8(path.native()); }

}  // namespace

Guard::Guard(fs::path folder, const fs::path& data_dir)
    : folder_(std::move(folder)),
      places_{{"the data directory", data_dir, resolved_parts(data_dir), identity(data_dir)},
              {"the graveyard", store::graveyard_folder(data_dir),
               resolved_parts(store::graveyard_folder(data_dir)),
               identity(store::graveyard_folder(data_dir))}},
      keys_({data_dir, store::graveyard_folder(data_dir)}) {}

const std::map<store::FileId, Guard::Folder>& Guard::folders() {
  if (folders_) return *folders_;
  folders_.emplace();
  for (const Place& place : places_) {
    if (!place.top) continue;
    // The pointers lead into places_, which stays put because a Guard cannot be copied. emplace
    // keeps the first entry, so a folder reached from both places counts for the data directory.
    folders_->emplace(*place.top, Folder{&place, true});
    std::error_code ec;
    fs::recursive_directory_iterator it(place.path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_error;
      // is_directory follows links, so links are ruled out first; otherwise a folder outside the
      // place could be recorded as part of it.
      if (it->is_symlink(type_error) || !it->is_directory(type_error)) continue;
      if (const auto id = identity(it->path())) folders_->emplace(*id, Folder{&place, false});
    }
  }
  return *folders_;
}

std::string Guard::refuse(const fs::path& place, std::string relation_text, std::string_view what) {
  std::string text = "the mirror folder " + shown(folder_);
  if (place == folder_) {
    text += " " + relation_text;
  } else {
    text += " reaches into " + std::string(what) + ": " + shown(place) + " " + relation_text;
  }
  // Later refusals are still returned to their callers but do not replace the first.
  if (!refused_) refused_ = text;
  return text;
}

const Guard::Place& Guard::owner_of(const fs::path& path) const {
  const fs::path& grave = places_[1].path;
  // A trailing slash gives a path an empty last component that would match nothing in `path`, so
  // it is dropped. With root /d/graveyard, /d/graveyard/k matches to the root's end; a path that
  // does not falls to the data directory.
  const fs::path root = grave.has_filename() ? grave : grave.parent_path();
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end()
             ? places_[1]
             : places_[0];
}

std::optional<std::string> Guard::refuse_resolved(const fs::path& place, bool holds) {
  const auto parts = resolved_parts(place);
  for (const Place& p : places_) {
    const std::string what(p.what);
    // Equality goes first because within() is also true for equal paths. `holds` adds the opposite
    // direction: a mirror at /b is refused when the data directory is /b/data.
    if (parts == p.parts) return refuse(place, "is " + what, what);
    if (within(parts, p.parts)) return refuse(place, "lies inside " + what, what);
    if (holds && within(p.parts, parts)) return refuse(place, "holds " + what, what);
  }
  // The same folder under another path (a mount): each folder on the way, by device and inode.
  fs::path prefix;
  std::vector<fs::path> prefixes;
  for (const auto& part : parts) prefixes.push_back(prefix /= part);
  // Goes from the deepest folder up. If the data directory is also mounted at /mnt/m and /mnt/m/x
  // does not exist yet, x has no identity and is skipped, then /mnt/m is found.
  for (std::size_t i = prefixes.size(); i-- > 0;) {
    const auto id = identity(prefixes[i]);
    // Only a folder on their device can be one of theirs: a mirror on another disk walks nothing.
    if (!id || std::none_of(std::begin(places_), std::end(places_), [&](const Place& p) {
          return p.top && p.top->device == id->device;
        })) {
      continue;
    }
    const auto found = folders().find(*id);
    if (found == folders().end()) continue;
    const std::string what(found->second.place->what);
    // "is" needs both a place's top folder and the full path; in the example above /mnt/m is only
    // a parent, so the text says "lies inside".
    const bool is = found->second.top && i + 1 == prefixes.size();
    return refuse(place, (is ? "is " : "lies inside ") + what, what);
  }
  return std::nullopt;
}

std::optional<std::string> Guard::refuse_mirror() {
  // The two subfolders are judged on their own because either may be a link or a mount leading
  // elsewhere than its parent.
  for (const fs::path& place : {folder_, folder_ / "data", folder_ / "graveyard"}) {
    if (auto refusal = refuse_resolved(place, true)) return refusal;
  }
  return std::nullopt;
}

std::optional<std::string> Guard::refuse_folder(const fs::path& dst) { return refuse_resolved(dst, false); }

std::optional<std::string> Guard::refuse_entry(const fs::path& place, const fs::path& source_path,
                                               const struct stat* source) {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link still counts as something there.
  if (::lstat(place.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return refuse_resolved(place, false);
  if (source != nullptr && store::file_id(st) == store::file_id(*source)) {
    return refuse(place, "is the same file as " + shown(source_path), owner_of(source_path).what);
  }
  // A file with a single link has no other name, so the search among the key files is needed only
  // above one.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    if (auto key = keys_.same_file(st)) {
      return refuse(place, "is the same file as " + shown(*key), owner_of(*key).what);
    }
  }
  return std::nullopt;
}

}  // namespace dozez::mirror
