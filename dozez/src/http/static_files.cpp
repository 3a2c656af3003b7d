#include "http/static_files.hpp"

#include "text/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace dozez::http {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kAllow = "GET, HEAD";

struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr TypeEntry kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"pdf", "application/pdf"},
};

// A descriptor closed when the last holder lets go (the stream, or an answer never sent).
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool contains_encoded(std::string_view raw, std::string_view code) {
  for (std::size_t at = raw.find('%'); at != std::string_view::npos; at = raw.find('%', at + 1)) {
    if (raw.size() - at < 3) return false;
    if (std::toupper(static_cast<unsigned char>(raw[at + 1])) == code[0] &&
        std::toupper(static_cast<unsigned char>(raw[at + 2])) == code[1])
      return true;
  }
  return false;
}

// The request path as a list of plain names inside the folder, or nothing when it could lead out of
// it or cannot name a file there: dot segments, separators smuggled in encoded or as backslashes,
// NUL, text that is not UTF-8.
std::optional<std::vector<std::string>> safe_segments(std::string_view raw_path) {
  if (raw_path.find('\\') != std::string_view::npos) return std::nullopt;
  if (contains_encoded(raw_path, "2F") || contains_encoded(raw_path, "5C") || contains_encoded(raw_path, "00"))
    return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view piece : split_path(raw_path)) {
    if (piece.empty()) continue;  // "//" and the closing "/"
    std::string name = percent_decode(piece);
    if (name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
        !text::is_valid_utf8(name))
      return std::nullopt;
    out.push_back(std::move(name));
  }
  return out;
}

// Whether `inner` (made canonical) lies inside `root` (canonical), the root itself included.
bool inside(const fs::path& root, const fs::path& inner) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == inner.end() || *r != *i) return false;
  return true;
}

// The canonical form of an existing path, or nothing.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

asio::awaitable<void> send_file(std::shared_ptr<OpenFile> file, std::uint64_t size, StreamWriter& out) {
  auto piece = std::make_unique_for_overwrite<char[]>(kStaticPieceSize);
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kStaticPieceSize));
    ssize_t n;
    do {
      n = ::read(file->fd(), piece.get(), want);
    } while (n < 0 && errno == EINTR);
    // A file that shrank or fails to read leaves the answer short; the server then closes the
    // connection, which tells the client the body is incomplete.
    if (n <= 0) co_return;
    left -= static_cast<std::uint64_t>(n);
    if (!co_await out.write(std::string_view(piece.get(), static_cast<std::size_t>(n)))) co_return;
  }
}

Response not_found() { return Response::bare(404); }

Response serve(const fs::path& root, const Request& req) {
  if (req.method != Method::get && req.method != Method::head) {
    Response r = Response::bare(405);
    r.headers.set("Allow", std::string(kAllow));
    return r;
  }
  const auto segments = safe_segments(req.path);
  if (!segments) return not_found();

  // Resolved afresh per request: the folder may appear, vanish or be replaced while serving.
  const auto real_root = canonical_of(root);
  if (!real_root) return not_found();
  fs::path target = *real_root;
  for (const auto& s : *segments) target /= s;

  auto real = canonical_of(target);
  if (!real || !inside(*real_root, *real)) return not_found();

  std::error_code ec;
  if (fs::is_directory(*real, ec)) {
    if (!req.path.ends_with('/')) {
      // Rebuilt from the checked segments, so the target can never become "//host/...".
      std::string location;
      for (std::string_view piece : split_path(req.path))
        if (!piece.empty()) location.append("/").append(piece);
      location += '/';
      if (!req.query.empty()) location.append("?").append(req.query);
      Response r = Response::bare(307);
      r.headers.set("Location", std::move(location));
      return r;
    }
    real = canonical_of(*real / "index.html");
    if (!real || !inside(*real_root, *real)) return not_found();
  } else if (req.path.ends_with('/')) {
    return not_found();  // a file is not a folder
  }

  const int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // The file is there; the daemon is short of descriptors or memory, which the server answers
    // as its own failure, not as a missing file.
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOMEM)
      throw std::system_error(error, std::generic_category(), "cannot open " + real->string());
    return not_found();
  }
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  // Checked on the opened file itself, so a swap after the checks above cannot slip a device or
  // a folder in.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  // Reads of a regular file ignore O_NONBLOCK; it only kept open() from waiting on a FIFO.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (req.method == Method::get && size <= kStaticPieceSize) {
    // A file of one piece goes out with its header in one write.
    Response r;
    r.headers.set("Content-Type", std::string(content_type_for(*real)));
    r.body.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < r.body.size()) {
      const ssize_t n = ::read(fd, r.body.data() + got, r.body.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return not_found();  // gone or unreadable since the checks
      got += static_cast<std::size_t>(n);
    }
    return r;
  }
  return Response::streamed(
      200, std::string(content_type_for(*real)),
      [file, size](StreamWriter& out) { return send_file(file, size, out); }, size);
}

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  const std::string extension = file.extension().string();
  if (extension.empty()) return "application/octet-stream";
  const std::string ext = text::ascii_lower(std::string_view(extension).substr(1));
  for (const auto& t : kTypes)
    if (t.extension == ext) return t.type;
  return "application/octet-stream";
}

Handler static_files(fs::path root) {
  auto shared_root = std::make_shared<const fs::path>(std::move(root));
  return sync_handler([shared_root](Request& req) { return serve(*shared_root, req); });
}

}  // namespace dozez::http
