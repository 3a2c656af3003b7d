/*
 * Feeds a file through one SHA-256 context, a buffer at a time, and gives the digest as hex text
 * or the system's error text.
 */
#include "download/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include <vesk/crypto.hpp>

#include "platform/fd.hpp"

namespace dozez::download {

using platform::errno_text;
using platform::Fd;

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(errno_text(errno));
  // The file is read once from start to end.
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kDigestPiece);
  vesk::crypto::Sha256Stream digest;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.get(), kDigestPiece);
    if (got < 0) {
      // A signal came before any byte was read, so nothing is lost by reading again.
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (got == 0) break;
    // Only the bytes just read: after a short read the rest of the buffer is stale.
    digest.update({buffer.get(), static_cast<std::size_t>(got)});
  }
  return digest.finish().hex();
}

}  // namespace dozez::download
