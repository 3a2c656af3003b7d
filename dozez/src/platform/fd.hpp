#pragma once
// Plain POSIX file work shared by the modules that open files themselves: a descriptor owned by
// a scope, and the system's text of an errno value.
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

namespace dozez::platform {

// The text of an errno value.
inline std::string errno_text(int err) { return std::generic_category().message(err); }

// Closes on scope exit; errors of close on a read-only or already-synced descriptor carry no news.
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
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }
  // Hands the descriptor to another owner.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace dozez::platform
