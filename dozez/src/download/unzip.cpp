/*
 * Unpacks a zip archive into a folder in two passes. The first goes through the archive's
 * directory and refuses it for a bad name, a symbolic link, a missing size or a passed limit,
 * before anything is written. The second makes the folders and writes the files, looking for links
 * already on disk and holding each entry to the size noted earlier. The entry list joins the two:
 * a position in it is the index in the archive. A failure in the second pass leaves what was
 * unpacked so far.
 */
#include "download/unzip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/fd.hpp"
#include "text/text.hpp"

namespace dozez::download {

using platform::errno_text;
using platform::Fd;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;

struct ZipClose {
  // Closes without writing anything back, which suits an archive opened only for reading.
  void operator()(zip_t* za) const noexcept { zip_discard(za); }
};
struct ZipFileClose {
  void operator()(zip_file_t* zf) const noexcept { zip_fclose(zf); }
};

// The entry's name as the owner reads it in a failure text.
std::string quoted(std::string_view name) { return "\"" + text::repair_utf8(name) + "\""; }

bool is_symbolic_link(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  // A Unix archiver puts the file mode in the upper 16 bits: 0xA1FF0000 gives 0120777, whose type
  // bits 0120000 mean a link.
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Permission bits recorded by a Unix archiver (the executable bit of an engine), without the
// set-id and sticky bits; 0 when none were recorded.
mode_t unix_mode(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return 0;
  if (opsys != ZIP_OPSYS_UNIX) return 0;
  // A recorded 0104755 gives 0755.
  return static_cast<mode_t>((attributes >> 16) & 0777);
}

// Each folder of `relative` below `target` that exists must be a real folder, not a link that
// would carry the files elsewhere.
std::optional<std::string> link_on_the_way(const fs::path& target, const fs::path& relative) {
  // Looks at the parents only: for "a/b/c.txt" these are a and a/b below the target. The last part
  // is left to O_NOFOLLOW in write_entry. A folder that does not exist yet is no link and passes.
  fs::path at = target;
  for (const fs::path& part : relative.parent_path()) {
    at /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return at.string() + " is a symbolic link";
  }
  return std::nullopt;
}

// One entry as the archive's directory lists it.
struct Entry {
  std::string name;
  std::uint64_t size = 0;  // the unpacked size it declares
};

std::expected<void, std::string> write_entry(zip_t* za, zip_uint64_t index, const Entry& declared,
                                             const fs::path& path, std::vector<char>& buffer) {
  const std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(za, index, 0));
  if (!entry) return std::unexpected(std::string(zip_strerror(za)));
  mode_t mode = unix_mode(za, index);
  // The owner's read and write bits are added below in any case, so a recorded 0444 becomes 0644.
  if (mode == 0) mode = 0644;
  // Never through a link: a link in the folder already could point anywhere.
  const Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode | 0600));
  if (out.get() < 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(std::string(zip_file_strerror(entry.get())));
    if (got == 0) break;
    // The checked totals hold only while every entry keeps to the size it declared.
    if (static_cast<std::uint64_t>(got) > declared.size - written) {
      return std::unexpected("entry " + quoted(std::string_view(declared.name)) + " holds more than the " +
                             std::to_string(declared.size) + " bytes it declares");
    }
    written += static_cast<std::uint64_t>(got);
    // write may take fewer bytes than it is given, so the loop goes on from where it stopped.
    for (zip_int64_t done = 0; done < got;) {
      const ssize_t wrote = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(path.string() + ": " + errno_text(errno));
      }
      done += wrote;
    }
  }
  // An existing file keeps its old mode through O_CREAT; the archive's one wins.
  if (::fchmod(out.get(), mode | 0600) != 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  return {};
}

}  // namespace

// Gives the reason a name is refused, worded to follow "has", or none when the name may be used.
std::optional<std::string> unsafe_entry_name(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name.front() == '/') return "an absolute path";
  if (name.find('\\') != std::string_view::npos) return "a backslash";
  if (name.find(':') != std::string_view::npos) return "a drive letter or colon";
  std::size_t start = 0;
  // The bound includes size() so that the part after a last slash is looked at too. Whole parts
  // are compared: "a/.." is refused, "a..b" passes.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return "a \"..\" component";
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<void, std::string> extract_zip(const fs::path& archive, const fs::path& target,
                                             const UnpackLimits& limits) {
  Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(errno_text(errno));
  int code = 0;
  // zip_fdopen takes the descriptor over only when it succeeds. Until the release below, `file`
  // still closes it on the failure path.
  std::unique_ptr<zip_t, ZipClose> za(zip_fdopen(file.get(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied before zip_error_fini, which frees what the error holds.
    std::string text = "bad archive: " + std::string(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  file.release();  // the archive owns it now

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return std::unexpected("bad archive: " + std::string(zip_strerror(za.get())));
  // Checked before the reserve below, so the archive's own count cannot ask for more memory than
  // the limit allows.
  if (static_cast<std::uint64_t>(count) > limits.entries) {
    return std::unexpected("bad archive: it holds " + std::to_string(count) + " entries, more than the " +
                           std::to_string(limits.entries) + " allowed");
  }
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za.get(), index, ZIP_FL_ENC_GUESS);
    if (name == nullptr) return std::unexpected("bad archive: " + std::string(zip_strerror(za.get())));
    if (auto why = unsafe_entry_name(name)) {
      return std::unexpected("bad archive: entry " + quoted(name) + " has " + *why);
    }
    if (is_symbolic_link(za.get(), index)) {
      return std::unexpected("bad archive: entry " + quoted(name) + " is a symbolic link");
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(za.get(), index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
      return std::unexpected("bad archive: entry " + quoted(name) + " has no size");
    }
    // `total` stays within the limit, so subtracting cannot wrap where adding might. With 100
    // allowed and 90 counted, an entry of 11 is refused.
    if (stat.size > limits.total_bytes - total) {
      return std::unexpected("bad archive: it would unpack to more than the " + std::to_string(limits.total_bytes) +
                             " bytes allowed");
    }
    total += stat.size;
    entries.push_back({name, stat.size});
  }

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(ec.message());

  std::vector<char> buffer(kPiece);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    // back() needs a name that is not empty, which the first pass has made sure of.
    const bool folder = name.back() == '/';
    const fs::path relative = fs::path(name).relative_path();
    const fs::path path = target / relative;
    // The added "x" turns the folder itself into a parent, so it is checked as well. This must
    // come before create_directories, which would follow a link.
    if (auto why = link_on_the_way(target, folder ? relative / "x" : relative)) {
      return std::unexpected("unpack failed: " + *why);
    }
    fs::create_directories(folder ? path : path.parent_path(), ec);
    if (ec) return std::unexpected("unpack failed: " + ec.message());
    if (folder) continue;
    if (auto written = write_entry(za.get(), i, entries[i], path, buffer); !written) {
      return std::unexpected("unpack failed: " + written.error());
    }
  }
  return {};
}

}  // namespace dozez::download
