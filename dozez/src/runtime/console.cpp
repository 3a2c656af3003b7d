/*
 * Builds each message into one buffer with its prefix and line end, then writes it to the
 * descriptor while holding a process-wide mutex.
 */
#include "runtime/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace dozez::console {

namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_all(int fd, std::string_view bytes) {
  std::lock_guard lock(console_mutex());
  // write() may take only part of the buffer: if 4 of 10 bytes go out, the loop sends the other 6
  // under the same lock.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing console
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void line(int fd, std::string_view prefix, std::string_view text) {
  std::string buf;
  buf.reserve(prefix.size() + text.size() + 1);
  buf.append(prefix).append(text) += '\n';
  write_all(fd, buf);
}

}  // namespace

void progress(std::string_view text) { line(STDOUT_FILENO, "dozez: ", text); }
void failure(std::string_view text) { line(STDERR_FILENO, "dozez: ", text); }

void raw_line(Stream stream, std::string_view text) {
  line(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO, "", text);
}

}  // namespace dozez::console
