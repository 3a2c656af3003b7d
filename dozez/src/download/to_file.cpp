#include "download/to_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include "download/watch.hpp"
#include "http/status_text.hpp"
#include "http_client/client.hpp"
#include "platform/fd.hpp"
#include "runtime/blocking.hpp"

namespace dozez::download {

using platform::errno_text;

namespace fs = std::filesystem;

namespace {

// The body's length as the head announces it; none when absent or not a plain number.
std::optional<std::uint64_t> content_length(const http_client::ClientResponse& head) {
  const auto text = head.header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The file being written, from the client's callbacks on the blocking thread.
class TargetFile {
 public:
  explicit TargetFile(const FileDownload& d)
      : path_(d.path), offset_(d.offset), received_(d.received), most_(d.most_bytes) {}
  ~TargetFile() { close(); }
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  bool head(const http_client::ClientResponse& response) {
    if (!response.ok()) {
      failure_ = DownloadError{Failure::answered, {}, response.status};
      return false;
    }
    head_seen_ = true;
    // Only a partial answer to a ranged request continues the bytes already there.
    const bool append = response.status == 206 && offset_ > 0;
    const std::uint64_t room = append ? most_ - std::min(most_, offset_) : most_;
    if (const auto announced = content_length(response); announced && *announced > room) {
      failure_ = DownloadError{Failure::too_large, {}, 0};
      return false;
    }
    // A link planted at the path is refused, never written through.
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::open(path_.c_str(), flags, 0644);
    if (fd >= 0) file_ = ::fdopen(fd, append ? "ab" : "wb");
    if (file_ == nullptr) {
      failure_ = DownloadError{Failure::cannot_write, errno_text(errno), 0};
      if (fd >= 0) ::close(fd);
      return false;
    }
    // The count is kept here, so the cap holds whatever the caller left in `received`.
    count_ = append ? offset_ : 0;
    received_->store(count_);
    return true;
  }

  bool piece(std::string_view bytes) {
    if (bytes.size() > most_ - std::min(most_, count_)) {
      failure_ = DownloadError{Failure::too_large, {}, 0};
      return false;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      failure_ = DownloadError{Failure::write_failed, errno_text(errno), 0};
      return false;
    }
    count_ += bytes.size();
    received_->store(count_);
    return true;
  }

  // Flushes and closes; false (with the failure kept) when the flush failed.
  bool close() {
    std::FILE* file = std::exchange(file_, nullptr);
    if (file != nullptr && std::fclose(file) != 0) {
      if (!failure_) failure_ = DownloadError{Failure::write_failed, errno_text(errno), 0};
      return false;
    }
    return true;
  }

  bool head_seen() const { return head_seen_; }
  std::optional<DownloadError>& failure() { return failure_; }

 private:
  std::filesystem::path path_;
  std::uint64_t offset_;
  std::atomic<std::uint64_t>* received_;
  std::uint64_t most_;
  std::uint64_t count_ = 0;  // bytes of the file on disk, the offset included when appending
  std::FILE* file_ = nullptr;
  bool head_seen_ = false;
  std::optional<DownloadError> failure_;
};

}  // namespace

boost::asio::awaitable<std::expected<void, DownloadError>> to_file(FileDownload d) {
  auto file = std::make_shared<TargetFile>(d);
  http_client::ClientRequest request;
  request.url = d.url;
  request.follow_redirects = true;  // release files are often served from another host
  request.redirect_https_only = true;
  if (d.offset > 0) request.range = http_client::ByteRange{d.offset, std::nullopt};
  request.on_head = [file](const http_client::ClientResponse& head) { return file->head(head); };
  request.on_data = [file](std::string_view bytes) { return file->piece(bytes); };

  const Watched watched = co_await send_watched(std::move(request), d.clock, d.silence, Bound::silence);
  const fs::path path = d.path;
  co_await runtime::run_blocking([&file, &path] {
    file->close();
    // More than the release holds is not the release: nothing of it is kept to resume from.
    if (file->failure() && file->failure()->kind == Failure::too_large) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  });
  if (file->failure()) co_return std::unexpected(std::move(*file->failure()));
  if (watched.expired) {
    if (!file->head_seen()) {
      const auto limit = std::chrono::duration_cast<http_client::Millis>(d.silence);
      co_return std::unexpected(
          DownloadError{Failure::unreachable, "no answer within " + http_client::describe_duration(limit), 0});
    }
    co_return std::unexpected(DownloadError{Failure::stalled, {}, 0});
  }
  if (!watched.response) {
    const http_client::Error& error = watched.response.error();
    const Failure kind = file->head_seen() ? Failure::broke : Failure::unreachable;
    co_return std::unexpected(DownloadError{kind, error.message, 0});
  }
  co_return std::expected<void, DownloadError>{};
}

std::string describe(const DownloadError& error, const Wording& wording) {
  switch (error.kind) {
    case Failure::unreachable:
      return "cannot reach the " + wording.what + ": " + error.detail;
    case Failure::answered:
      return wording.what + " answered " + http::status_text(error.status);
    case Failure::cannot_write:
      return "cannot write the " + wording.what + ": " + error.detail;
    case Failure::stalled:
      return wording.stalled;
    case Failure::broke:
      return "download broke: " + error.detail + " — " + wording.press_to;
    case Failure::write_failed:
      return "disk write failed: " + error.detail;
    case Failure::too_large:
      return wording.too_large;
  }
  return "download failed";
}

}  // namespace dozez::download
