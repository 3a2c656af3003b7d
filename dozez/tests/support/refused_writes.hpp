#pragma once
// A file that refuses every write with a given error of the system, whoever the tests run as and
// without filling any disk: something is put in its place that the kernel refuses to write so. A
// folder fails the open ("Is a directory"); a link to /dev/full fails the write ("No space left
// on device"); a link to /proc/self/mem fails it with "Input/output error", as the write lands at
// address 0 of the writer's own memory, which is never mapped.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace dozez::testing {

struct WriteRefusal {
  std::string what;
  int error = 0;
  std::function<void(const std::filesystem::path&)> put;
};

inline std::vector<WriteRefusal> write_refusals() {
  namespace fs = std::filesystem;
  return {
      {"a folder in its place", EISDIR, [](const fs::path& p) { fs::create_directory(p); }},
      {"a full disk", ENOSPC, [](const fs::path& p) { fs::create_symlink("/dev/full", p); }},
      {"an I/O error", EIO, [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); }},
  };
}

// While it lives, an append to `path` fails as `refusal` says. What was at `path` waits beside it
// and comes back when the guard goes, or earlier by restore().
class RefusedWrites {
 public:
  RefusedWrites(std::filesystem::path path, const WriteRefusal& refusal)
      : path_(std::move(path)), aside_(path_.string() + ".aside") {
    std::error_code ec;
    had_file_ = std::filesystem::exists(std::filesystem::symlink_status(path_, ec));
    if (had_file_) std::filesystem::rename(path_, aside_);
    refusal.put(path_);
    error_ = refusal.error;
  }
  ~RefusedWrites() { restore(); }
  RefusedWrites(const RefusedWrites&) = delete;
  RefusedWrites& operator=(const RefusedWrites&) = delete;

  // Whether an append to the path fails with the refusal's error on this system.
  bool holds() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errno == error_;
    const bool refused = ::write(fd, "x", 1) < 0 && errno == error_;
    ::close(fd);
    return refused;
  }

  void restore() {
    if (restored_) return;
    restored_ = true;
    // A link goes, never what it points at.
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path_, ec))) {
      std::filesystem::remove(path_, ec);
    } else {
      std::filesystem::remove_all(path_, ec);
    }
    if (had_file_) std::filesystem::rename(aside_, path_);
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path aside_;
  int error_ = 0;
  bool had_file_ = false;
  bool restored_ = false;
};

}  // namespace dozez::testing
