// ZIP archives through the shared unzip (dozez::download::extract_zip), which unpacks the engine
// pack and the self-update. The first byte chooses the archive: the rest of the input as it is,
// or one libzip writes from entries the input describes (names from a small alphabet rich in
// "/", "." and the refused "\" and ":", files, folders and symbolic links, stored or deflated,
// with any Unix mode). Properties:
//  - nothing crashes or throws; nothing lands outside the target folder, which sits five folders
//    deep in a scratch folder that afterwards holds only what the target put there; nothing
//    unpacked is a symbolic link or keeps a set-id or sticky bit, and every file is the owner's
//    to read and write; a failure's text is valid UTF-8;
//  - a refused archive ("bad archive: ...") leaves no trace: the target folder is not even made;
//  - a described archive is refused exactly when an entry's name is unsafe (empty, absolute, a
//    backslash, a colon, a ".." component) or the entry is a link; one without such an entry
//    and without a clash (a file where a folder must go, or the reverse) unpacks, and then holds
//    exactly its folders and files, each file the bytes of the last entry for its path.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/unzip.hpp"
#include "support/check.hpp"
#include "support/scratch.hpp"
#include "support/zip_build.hpp"
#include "text/text.hpp"

namespace {

namespace fs = std::filesystem;

// The entries the input describes.
std::vector<fuzz::ZipItem> described(fuzz::Input& in) {
  static constexpr std::string_view kAlphabet = "ab./ab./.\\:";
  std::vector<fuzz::ZipItem> items(in.byte() % 9);
  for (auto& item : items) {
    const std::size_t length = in.byte() % 24;
    for (std::size_t i = 0; i < length; ++i) item.name += kAlphabet[in.byte() % kAlphabet.size()];
    item.bytes = in.text(64);
    const std::uint8_t kind = in.byte();
    const std::uint32_t permissions = in.integer<std::uint16_t>() & 07777;
    switch (kind % 4) {
      case 0: break;
      case 1: item.mode = S_IFREG | permissions; break;
      case 2: item.mode = S_IFLNK | 0777; break;
      default: item.mode = S_IFDIR | permissions; break;
    }
    item.deflate = (kind & 0x10) != 0;
  }
  return items;
}

bool unsafe(std::string_view name) {
  if (name.empty() || name.front() == '/') return true;
  if (name.find_first_of("\\:") != std::string_view::npos) return true;
  return name == ".." || name.starts_with("../") || name.ends_with("/..") ||
         name.find("/../") != std::string_view::npos;
}

// What unpacking the described entries must leave: the folders and files below the target, by
// relative path without "." or empty components. Nothing when two entries clash.
struct Outcome {
  std::map<std::string, std::optional<std::string>> paths;  // a file's bytes; nothing for a folder
};

std::optional<Outcome> expected_outcome(const std::vector<fuzz::ZipItem>& items) {
  Outcome out;
  for (const auto& item : items) {
    if (!item.added) continue;
    const bool folder = item.name.back() == '/';
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t i = 0; i <= item.name.size(); ++i) {
      if (i < item.name.size() && item.name[i] != '/') {
        part += item.name[i];
        continue;
      }
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    }
    // A file whose name ends in "." names a folder (or the target itself).
    if (!folder && (parts.empty() || item.name.ends_with("/.") || item.name == ".")) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      path += (i == 0 ? "" : "/") + parts[i];
      const bool last = i + 1 == parts.size();
      auto at = out.paths.find(path);
      if (!last || folder) {
        if (at != out.paths.end() && at->second) return std::nullopt;
        out.paths[path] = std::nullopt;
      } else {
        if (at != out.paths.end() && !at->second) return std::nullopt;
        out.paths[path] = item.bytes;
      }
    }
  }
  return out;
}

// Everything below `root` by relative path, symbolic links reported as such.
std::map<std::string, fs::file_status> listing(const fs::path& root) {
  std::map<std::string, fs::file_status> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
    out[fs::relative(it->path(), root).generic_string()] = it->symlink_status();
  }
  FUZZ_CHECK(!ec);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const bool structured = in.flag();
  const fs::path& root = fuzz::scratch_folder();
  const fs::path work = root / "case";
  const fs::path chain = work / "1" / "2" / "3" / "4";
  const fs::path target = chain / "out";
  const fs::path archive = work / "in.zip";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(chain, ec);
  FUZZ_CHECK(!ec);

  std::vector<fuzz::ZipItem> items;
  if (structured) {
    items = described(in);
    // libzip writes no file for an archive left without entries.
    if (!fuzz::write_zip(archive, items) || !fs::exists(archive)) return 0;
  } else {
    fuzz::write_file(archive, in.rest());
  }
  const std::string archive_bytes = fuzz::read_file(archive);

  const auto result = dozez::download::extract_zip(archive, target);

  // Only the target folder may have changed.
  std::map<std::string, fs::file_status> seen = listing(root);
  FUZZ_CHECK(fuzz::read_file(archive) == archive_bytes);
  for (const char* kept : {"case", "case/in.zip", "case/1", "case/1/2", "case/1/2/3", "case/1/2/3/4"}) {
    FUZZ_CHECK_MSG(seen.erase(kept) == 1, kept);
  }
  constexpr std::string_view kOut = "case/1/2/3/4/out";
  std::map<std::string, std::optional<std::string>> unpacked;
  for (const auto& [path, status] : seen) {
    FUZZ_CHECK_MSG(path == kOut || (path.starts_with(kOut) && path[kOut.size()] == '/'), path);
    FUZZ_CHECK_MSG(status.type() == fs::file_type::directory || status.type() == fs::file_type::regular, path);
    if (path == kOut) continue;
    const std::string relative = path.substr(kOut.size() + 1);
    if (status.type() == fs::file_type::directory) {
      unpacked[relative] = std::nullopt;
      continue;
    }
    const auto perms = static_cast<unsigned>(status.permissions());
    FUZZ_CHECK_MSG((perms & 07000) == 0 && (perms & 0600) == 0600, path);
    unpacked[relative] = fuzz::read_file(target / relative);
  }

  if (!result) {
    FUZZ_CHECK(dozez::text::is_valid_utf8(result.error()));
    if (result.error().starts_with("bad archive: ")) FUZZ_CHECK_MSG(!fs::exists(target), result.error());
  }
  if (!structured) return 0;

  bool refused = false;
  for (const auto& item : items) {
    refused = refused || (item.added && (unsafe(item.name) || (item.mode >> 12) == (S_IFLNK >> 12)));
  }
  if (refused) {
    FUZZ_CHECK(!result && result.error().starts_with("bad archive: "));
    return 0;
  }
  FUZZ_CHECK(result || !result.error().starts_with("bad archive: "));
  const auto expected = expected_outcome(items);
  if (!expected) return 0;
  FUZZ_CHECK_MSG(result, result.error());
  FUZZ_CHECK(unpacked == expected->paths);
  return 0;
}
