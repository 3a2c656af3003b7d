#pragma once
// A file whose close, fdatasync or ftruncate reports an error of the system, as file systems that
// write late do (a network or user-space file system tells a write error at the flush or the
// close of a record it has already taken), or that cannot be replaced or moved: no local file
// system of a test machine does so on demand, and root writes whatever the modes say. The calls are
// replaced for the whole test executable by ones that go straight to the kernel, unless a
// FailingFileCalls guard names the file the descriptor is open on (for rename, the file renamed
// over, or away):
//  - close closes it, then reports the error (what was written stays written);
//  - fdatasync flushes it, then reports the error;
//  - ftruncate reports the error and changes nothing;
//  - rename over it reports the error and changes nothing (the file reads as before);
//  - rename of it elsewhere (rename_away) reports the error and changes nothing.
// rename and renameat2 both count as a rename. A guard may fail only the first `times` calls.
// This header DEFINES those functions: include it in one source file of a test executable only.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

namespace dozez::testing {

// Which calls fail on the file.
struct FailingCalls {
  bool close = false;
  bool fdatasync = false;
  bool ftruncate = false;
  bool rename = false;
  bool rename_away = false;
};

namespace failing_file_calls {

struct Plan {
  std::mutex mutex;
  std::string path;  // canonical
  FailingCalls calls;
  int error = EIO;
  int failed = 0;  // calls made to fail
  int times = -1;  // calls to fail at most; -1: all
};

inline std::atomic<bool> armed{false};
inline Plan& plan() {
  static Plan p;
  return p;
}

// Whether the call on `fd` is to fail; counts it then. Read before the call, while `fd` is open.
inline bool fails(int fd, bool FailingCalls::*call, int& error) {
  if (!armed.load(std::memory_order_acquire)) return false;
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  if (n <= 0) return false;
  Plan& p = plan();
  std::lock_guard lock(p.mutex);
  if (!(p.calls.*call) || std::string(link, static_cast<std::size_t>(n)) != p.path) return false;
  if (p.times >= 0 && p.failed >= p.times) return false;
  ++p.failed;
  error = p.error;
  return true;
}

// Whether a rename of `from` over `target` is to fail; counts it then.
inline bool fails_rename(const char* from, const char* target, int& error) {
  if (!armed.load(std::memory_order_acquire)) return false;
  char resolved[PATH_MAX];
  Plan& p = plan();
  std::lock_guard lock(p.mutex);
  const bool over = p.calls.rename && ::realpath(target, resolved) != nullptr && p.path == resolved;
  const bool away = p.calls.rename_away && ::realpath(from, resolved) != nullptr && p.path == resolved;
  if (!over && !away) return false;
  if (p.times >= 0 && p.failed >= p.times) return false;
  ++p.failed;
  error = p.error;
  return true;
}

}  // namespace failing_file_calls

// While it lives, the calls chosen fail on the file at `path` (which must exist) with `error`.
class FailingFileCalls {
 public:
  FailingFileCalls(const std::filesystem::path& path, FailingCalls calls, int error = EIO, int times = -1) {
    failing_file_calls::Plan& p = failing_file_calls::plan();
    {
      std::lock_guard lock(p.mutex);
      p.path = std::filesystem::canonical(path).string();
      p.calls = calls;
      p.error = error;
      p.failed = 0;
      p.times = times;
    }
    failing_file_calls::armed.store(true, std::memory_order_release);
  }
  ~FailingFileCalls() {
    failing_file_calls::armed.store(false, std::memory_order_release);
    failing_file_calls::Plan& p = failing_file_calls::plan();
    std::lock_guard lock(p.mutex);
    p.calls = {};
  }
  FailingFileCalls(const FailingFileCalls&) = delete;
  FailingFileCalls& operator=(const FailingFileCalls&) = delete;

  // How many calls were made to fail so far.
  int failed() const {
    failing_file_calls::Plan& p = failing_file_calls::plan();
    std::lock_guard lock(p.mutex);
    return p.failed;
  }
};

}  // namespace dozez::testing

extern "C" int close(int fd) {
  int error = 0;
  const bool fail = dozez::testing::failing_file_calls::fails(fd, &dozez::testing::FailingCalls::close, error);
  if (::syscall(SYS_close, fd) != 0) return -1;
  if (!fail) return 0;
  errno = error;
  return -1;
}

extern "C" int fdatasync(int fd) {
  int error = 0;
  const bool fail = dozez::testing::failing_file_calls::fails(fd, &dozez::testing::FailingCalls::fdatasync, error);
  if (::syscall(SYS_fdatasync, fd) != 0) return -1;
  if (!fail) return 0;
  errno = error;
  return -1;
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
  int error = 0;
  if (dozez::testing::failing_file_calls::fails(fd, &dozez::testing::FailingCalls::ftruncate, error)) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  int error = 0;
  if (dozez::testing::failing_file_calls::fails_rename(from, to, error)) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

// Taken as a rename of paths as given (the daemon passes AT_FDCWD).
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  int error = 0;
  if (dozez::testing::failing_file_calls::fails_rename(from, to, error)) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}
