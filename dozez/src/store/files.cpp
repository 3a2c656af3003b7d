#include "store/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>

#include "runtime/console.hpp"

namespace dozez::store {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes on scope exit; errors of close on a read-only or already-synced fd carry no news.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a delayed write error can surface here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::string_view kTempMark = ".tmp-";

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

void sync_folder(const fs::path& folder) {
  // Makes the rename itself durable. Some file systems refuse fsync on a folder; the rename has
  // still happened, so that is no failure of the write.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string out;
  // Straight into a string of the file's size: growing one piece at a time copies a large file
  // over and over, and each fresh copy pays its page faults again.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  }
  // Whatever follows (a file that grew, or one whose size the system does not tell).
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

fs::path atomic_temp_path(const fs::path& path, int pid, unsigned long n) {
  return folder_of(path) / ("." + path.filename().string() + std::string(kTempMark) +
                            std::to_string(pid) + "-" + std::to_string(n));
}

std::optional<int> atomic_temp_writer(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  const std::size_t mark = name.rfind(kTempMark);
  // A name of its own between the dot and the mark.
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view tail = name.substr(mark + kTempMark.size());
  const std::size_t dash = tail.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = tail.substr(0, dash);
  const std::string_view count_text = tail.substr(dash + 1);
  if (!all_digits(pid_text) || !all_digits(count_text)) return std::nullopt;
  int pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes,
                                                  mode_t mode) {
  static std::atomic<unsigned long> counter{0};
  const fs::path folder = folder_of(path);
  const fs::path temp = atomic_temp_path(path, static_cast<int>(::getpid()), counter.fetch_add(1));

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::error_code error;
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) error = last_error();
  if (!fd.close() && !error) error = last_error();
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  sync_folder(folder);
  return {};
}

std::expected<void, std::error_code> append_record(const fs::path& path, std::string_view record) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!write_all(fd.get(), record) || ::fdatasync(fd.get()) != 0) {
    const std::error_code error = last_error();
    if (::ftruncate(fd.get(), st.st_size) == 0) ::fdatasync(fd.get());
    return std::unexpected(error);
  }
  if (!fd.close()) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL) return std::unexpected(std::error_code(err, std::system_category()));
  // A file system without RENAME_NOREPLACE: check, then rename.
  if (entry_exists(to)) return std::unexpected(std::make_error_code(std::errc::file_exists));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<fs::path, std::error_code> move_aside(const fs::path& path, std::string_view reason) {
  const fs::path folder = folder_of(path);
  const std::string base = path.filename().string() + ".damaged";
  for (unsigned n = 0; n < 10000; ++n) {
    const fs::path target = folder / (n == 0 ? base : base + "." + std::to_string(n));
    // Choosing a free name and moving are one step, so a copy that appears meanwhile is not
    // overwritten either.
    auto moved = rename_no_replace(path, target);
    if (moved) {
      console::failure(path.filename().string() + " " + std::string(reason) +
                       " — preserving as " + target.filename().string());
      return target;
    }
    if (moved.error() != std::errc::file_exists) return std::unexpected(moved.error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

}  // namespace dozez::store
