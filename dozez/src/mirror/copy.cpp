#include "mirror/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "json/utf8.hpp"

namespace dozez::mirror {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; a delayed write error can surface here.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool older(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Path text for an error, which reaches the JSON status: never invalid UTF-8.
std::string text(const fs::path& path) { return json::repair_utf8(path.native()); }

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

}  // namespace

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

std::error_code copy_file(const fs::path& src, const fs::path& dst, const Transfer& transfer) {
  // Non-blocking, so a pipe put where a file was never stalls the pass.
  Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  struct stat before {};
  if (::fstat(in.get(), &before) != 0) return last_error();
  if (S_ISDIR(before.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(before.st_mode)) return std::make_error_code(std::errc::not_supported);

  static std::atomic<unsigned long> counter{0};
  const fs::path temp =
      dst.parent_path() / ("." + dst.filename().native() + ".mirror-" +
                           std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return last_error();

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
  if (error) ::unlink(temp.c_str());
  return error;
}

std::optional<std::string> copy_tree(const fs::path& src, const fs::path& dst,
                                     std::uint64_t& counter, const Transfer& transfer) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return "cannot create " + text(dst) + ": " + ec.message();
  fs::directory_iterator it(src, ec);
  if (ec) return "cannot read " + text(src) + ": " + ec.message();

  // An entry the listing cannot read ends the listing; what was listed is copied.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& from = it->path();
    const fs::path name = from.filename();
    if (name == "logs") continue;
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
    if (auto error = copy_file(from, to, transfer)) {
      return "copy " + text(from) + " failed: " + error.message();
    }
    ++counter;
  }
  return std::nullopt;
}

}  // namespace dozez::mirror
