#pragma once
// A data file the daemon may not read, whoever the tests run as. A mode without read permission
// stops an ordinary user, but root reads whatever the mode says; for root the file becomes a link
// to a kernel setting that is written only (mode 0200), which the kernel refuses to read to
// everyone, root included. Either way opening it for reading fails with "Permission denied".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace dozez::testing {

namespace unreadable_detail {

inline bool refuses_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES;
}

}  // namespace unreadable_detail

// Puts at `path` a file holding `content` that this process may not read, or a link to a
// setting no one may read. False when neither refuses reading here.
inline bool put_unreadable(const std::filesystem::path& path, const std::string& content) {
  namespace fs = std::filesystem;
  write_text(path, content);
  fs::permissions(path, fs::perms::none);
  if (unreadable_detail::refuses_reading(path)) return true;
  fs::remove(path);
  for (const char* setting : {"/proc/sys/vm/compact_memory", "/proc/sys/vm/drop_caches",
                              "/proc/sys/net/ipv4/route/flush"}) {
    if (!unreadable_detail::refuses_reading(setting)) continue;
    std::error_code ec;
    fs::create_symlink(setting, path, ec);
    if (!ec) return true;
  }
  return false;
}

}  // namespace dozez::testing
