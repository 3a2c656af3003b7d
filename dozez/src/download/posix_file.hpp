#pragma once
// Plain POSIX file work that the module's files share.
#include <unistd.h>

#include <string>
#include <system_error>

namespace dozez::download {

// The text of an errno value.
inline std::string errno_text(int err) { return std::generic_category().message(err); }

// A file descriptor, closed with its owner.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace dozez::download
