/*
 * Serves one file at one path, whole or from a requested offset, for exercising downloads that
 * resume. The setters change the script from the test's thread while answer reads it on the HTTP
 * server's thread, so both sides take the same mutex. Each request sees the settings as they stand
 * when it is answered.
 */
#include "fakes/release_server.hpp"

#include <charconv>
#include <utility>

namespace dozez::fakes {

namespace {

// The first byte of "bytes=N-", or nothing for any other form.
std::optional<std::size_t> range_start(const RecordedRequest& request) {
  const auto range = request.header("Range");
  constexpr std::string_view prefix = "bytes=";
  if (!range || !range->starts_with(prefix) || !range->ends_with("-")) return std::nullopt;
  std::size_t first = 0;
  const char* begin = range->data() + prefix.size();
  const char* end = range->data() + range->size() - 1;
  // "bytes=400-" gives 400. "bytes=-" has no digits and "bytes=4-9-" leaves text before the final
  // dash, so both give nothing.
  const auto [at, ec] = std::from_chars(begin, end, first);
  if (ec != std::errc() || at != end) return std::nullopt;
  return first;
}

}  // namespace

ReleaseServer::ReleaseServer(std::string path, std::string file) : path_(std::move(path)), file_(std::move(file)) {
  http_.on(path_, [this](const RecordedRequest& request) { return answer(request); });
}

void ReleaseServer::set_file(std::string file) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
}

void ReleaseServer::honour_ranges(bool honour) {
  std::lock_guard lock(mutex_);
  honour_ = honour;
}

void ReleaseServer::stall_after(std::optional<std::size_t> bytes) {
  std::lock_guard lock(mutex_);
  stall_ = bytes;
}

void ReleaseServer::answer_with(std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  fixed_ = std::move(reply);
}

Reply ReleaseServer::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // A fixed reply wins over range and stall settings.
  if (fixed_) return *fixed_;
  const auto first = range_start(request);
  // A start at or past the end is treated as no range: the whole file with 200.
  const bool partial = honour_ && first && *first < file_.size();
  const std::string body = partial ? file_.substr(*first) : file_;
  Reply reply;
  if (stall_) {
    // The stall counts from the start of the body sent, not of the file: a range from 400 with a
    // stall of 10 sends bytes 400 to 409, then hangs.
    reply = Reply::streamed({{Millis{0}, body.substr(0, *stall_)}}, Reply::End::hang, "application/zip");
  } else {
    reply = Reply::text(200, body, "application/zip");
  }
  if (partial) {
    reply.status = 206;
    // The last position is inclusive: 1000 bytes from 400 give "bytes 400-999/1000".
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(*first) + "-" +
                                                    std::to_string(file_.size() - 1) + "/" +
                                                    std::to_string(file_.size()));
  }
  return reply;
}

}  // namespace dozez::fakes
