#pragma once
// The progress stream of a model pull: newline-delimited JSON objects, cut into chunks anywhere.
// Each whole line is read as it completes; the detail and the counters of the job follow it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/lines.hpp"
#include "ollama/job.hpp"

namespace dozez::ollama {

// A progress line is a small object; a longer one is no progress line.
inline constexpr std::size_t kMaxProgressLine = std::size_t{1} << 20;

// Fed on the blocking thread with the body's chunks as they come. Per line: one that does not
// parse as a JSON object is skipped; a text "error" fails the pull ("Ollama: {error}"); a text
// "status" becomes the detail; "total" and "completed", both non-negative integers, move the
// counters when "total" is not below the current total, so the figures never shrink to a
// smaller part. Text after the last line feed waits for the next chunk.
class PullProgress {
 public:
  explicit PullProgress(OllamaJob& job) : job_(job) {}

  // False once the pull has failed (see failure()): the stream is to end.
  bool chunk(std::string_view bytes);

  std::optional<std::string>& failure() { return failure_; }

 private:
  bool line(std::string_view text);

  OllamaJob& job_;
  http_client::LineSplitter lines_;
  std::optional<std::string> failure_;
};

}  // namespace dozez::ollama
