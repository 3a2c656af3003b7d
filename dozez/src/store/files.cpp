#include "store/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/fd.hpp"
#include "runtime/console.hpp"

namespace dozez::store {

using platform::Fd;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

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

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::error_code read_write(int from_fd, int to_fd) {
  static constexpr std::size_t kChunk = 256 * 1024;
  std::string buffer(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(from_fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to_fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      done += w;
    }
  }
}

std::string size_text(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

ReadError over_cap(std::uint64_t cap) {
  return {ReadError::Kind::too_large, std::make_error_code(std::errc::file_too_large),
          "is larger than " + size_text(cap)};
}

ReadError failure(int err) {
  return {ReadError::Kind::failed, {err, std::system_category()}, "cannot be read (" + platform::errno_text(err) + ")"};
}

// Why a file of this type and size is not read.
std::optional<ReadError> refusal(const struct stat& st, std::uint64_t cap) {
  using enum ReadError::Kind;
  const mode_t mode = st.st_mode;
  const std::error_code folder = std::make_error_code(std::errc::is_a_directory);
  const std::error_code other = std::make_error_code(std::errc::not_supported);
  if (S_ISDIR(mode)) return ReadError{not_regular, folder, "is a folder, not a file"};
  if (S_ISFIFO(mode)) return ReadError{not_regular, other, "is a FIFO, not a regular file"};
  if (S_ISCHR(mode) || S_ISBLK(mode)) return ReadError{not_regular, other, "is a device, not a regular file"};
  if (S_ISSOCK(mode)) return ReadError{not_regular, other, "is a socket, not a regular file"};
  if (!S_ISREG(mode)) return ReadError{not_regular, other, "is not a regular file"};
  if (static_cast<std::uint64_t>(st.st_size) > cap) return over_cap(cap);
  return std::nullopt;
}

// Why `path` is not read, from its metadata alone (`st` is filled when it can be).
std::optional<ReadError> examine(const fs::path& path, std::uint64_t cap, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // A link to nothing is there, and broken.
    if (err == ENOTDIR || (err == ENOENT && !entry_exists(path))) {
      return ReadError{ReadError::Kind::missing, {err, std::system_category()}, "is missing"};
    }
    return failure(err);
  }
  return refusal(st, cap);
}

template <class Buffer>
std::expected<Buffer, ReadError> read_capped(const fs::path& path, std::uint64_t cap) {
  struct stat st {};
  if (auto refused = examine(path, cap, st)) return std::unexpected(std::move(*refused));
  // Without O_NONBLOCK, a FIFO put in the file's place since the check would hold the open until a
  // writer came.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(failure(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(errno));
  if (auto refused = refusal(st, cap)) return std::unexpected(std::move(*refused));
  // Sized once for the file as it is, with a byte more to notice one that grew since.
  Buffer out;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > cap) return std::unexpected(over_cap(cap));
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, std::uint64_t{out.size()} * 2)));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::optional<ReadError> read_refusal(const fs::path& path, std::uint64_t cap) {
  struct stat st {};
  return examine(path, cap, st);
}

std::expected<std::string, ReadError> read_file(const fs::path& path, std::uint64_t cap) {
  return read_capped<std::string>(path, cap);
}

std::expected<vesk::SecureBytes, ReadError> read_secret_file(const fs::path& path, std::uint64_t cap) {
  return read_capped<vesk::SecureBytes>(path, cap);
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

namespace {

// A fresh temporary name beside `path` for this process's next write.
fs::path next_temp_path(const fs::path& path) {
  static std::atomic<unsigned long> counter{0};
  return atomic_temp_path(path, static_cast<int>(::getpid()), counter.fetch_add(1));
}

}  // namespace

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes,
                                                  mode_t mode) {
  const fs::path folder = folder_of(path);
  const fs::path temp = next_temp_path(path);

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

std::expected<std::uint64_t, std::error_code> append_record(const fs::path& path, std::string_view record) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!write_all(fd.get(), record) || ::fdatasync(fd.get()) != 0) {
    const std::error_code error = last_error();
    if (::ftruncate(fd.get(), st.st_size) == 0) ::fdatasync(fd.get());
    return std::unexpected(error);
  }
  // Written and flushed, the record is in the file: an error the close reports now (a file system
  // that tells a write error late) cannot take it back, and an append said to have failed would
  // be made again, the record doubled.
  (void)fd.close();
  return static_cast<std::uint64_t>(st.st_size) + record.size();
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

std::error_code copy_bytes(int from_fd, int to_fd) {
  // In the kernel where it can (a reflink on file systems that share blocks); by reading and
  // writing where the two files' file systems cannot copy between them.
  bool copied_any = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(from_fd, nullptr, to_fd, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                             errno == EOPNOTSUPP || errno == EPERM;
    if (!unsupported || copied_any) return last_error();
    return read_write(from_fd, to_fd);
  }
}

std::expected<void, std::error_code> copy_replacing(const fs::path& src, const fs::path& dst,
                                                    const Transfer& transfer) {
  // Non-blocking, so a pipe put where a file was never stalls the copy.
  Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(last_error());
  struct stat before {};
  if (::fstat(in.get(), &before) != 0) return std::unexpected(last_error());
  if (S_ISDIR(before.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(before.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));

  const fs::path temp = next_temp_path(dst);
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(last_error());

  std::error_code error = transfer(in.get(), out.get());
  if (!error) {
    // A file system without permission bits refuses; the copy stands without them.
    (void)::fchmod(out.get(), before.st_mode & 0777);
    struct stat after {};
    if (::fstat(in.get(), &after) == 0 &&
        (after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim))) {
      const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
      (void)::futimens(out.get(), times);
    }
  }
  if (!out.close() && !error) error = last_error();
  if (!error && ::rename(temp.c_str(), dst.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

std::string Failure::text() const { return code ? what + ": " + code.message() : what; }

bool shortage(const std::error_code& code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  const int e = code.value();
  return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS;
}

}  // namespace dozez::store
