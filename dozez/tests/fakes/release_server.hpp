#pragma once
// The maker's release server on 127.0.0.1 as far as downloads go: one file at one path, whose
// range requests are answered with 206 or ignored with 200, and whose answer can instead be a
// status, a stall after part of the body, or no answer at all.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/http_server.hpp"

namespace dozez::fakes {

class ReleaseServer {
 public:
  ReleaseServer(std::string path, std::string file);

  std::string url() const { return http_.url(path_); }
  HttpServer& http() { return http_; }
  // The requests for the file, in order.
  std::vector<RecordedRequest> requests() const { return http_.requests_to(path_); }

  void set_file(std::string file);
  // Whether "Range: bytes=N-" is honoured (206 with the rest) or ignored (200 with the whole file).
  void honour_ranges(bool honour);
  // The next answers send only the first `bytes` of what they would send, then fall silent.
  void stall_after(std::optional<std::size_t> bytes);
  // The next answers are `reply` instead of the file; nothing puts the file back.
  void answer_with(std::optional<Reply> reply);

 private:
  Reply answer(const RecordedRequest& request);

  std::string path_;
  mutable std::mutex mutex_;  // guards the fields below
  std::string file_;
  bool honour_ = true;
  std::optional<std::size_t> stall_;
  std::optional<Reply> fixed_;
  HttpServer http_;  // last: its thread calls answer() until it is gone
};

}  // namespace dozez::fakes
