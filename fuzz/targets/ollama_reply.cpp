// What a local Ollama runtime answers: the tags body (dozez::ollama::tags_names), the "/api/ps"
// body (read_ps) and a model pull's progress stream (PullProgress) cut into chunks the input
// chooses. Properties:
//  - nothing throws;
//  - the names are sorted and valid UTF-8, and so are the job's detail and a pull's failure text
//    (they go to the JSON writer);
//  - the pull's figures never shrink while the stream goes, and end the same whatever the
//    chunking.
#include <algorithm>
#include <string>
#include <vector>

#include "ollama/models.hpp"
#include "ollama/progress.hpp"
#include "support/check.hpp"
#include "text/text.hpp"

namespace {

using dozez::ollama::JobFields;
using dozez::ollama::OllamaJob;
using dozez::ollama::PullProgress;

struct Seen {
  JobFields fields;
  std::uint64_t got = 0;
  std::uint64_t total = 0;
  std::optional<std::string> failure;
};

// Feeds `body` in chunks of the given lengths (the rest in one), as a pull would.
Seen pull(std::string_view body, const std::vector<std::size_t>& chunks) {
  OllamaJob job;
  PullProgress progress(job);
  std::size_t at = 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    const std::size_t n = i < chunks.size() ? chunks[i] : body.size() - at;
    const bool go_on = progress.chunk(body.substr(at, n));
    at += n;
    FUZZ_CHECK(job.total_bytes.load() >= total);
    total = job.total_bytes.load();
    if (!go_on) break;
  }
  return {dozez::ollama::job_fields(job), job.got_bytes.load(), job.total_bytes.load(), progress.failure()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::size_t> chunks;
  const std::size_t n_chunks = in.byte() % 16;
  for (std::size_t i = 0; i < n_chunks; ++i) chunks.push_back(1 + in.byte() % 64);
  const auto rest = in.rest();
  const std::string_view body(reinterpret_cast<const char*>(rest.data()), rest.size());

  if (const auto names = dozez::ollama::tags_names(body)) {
    FUZZ_CHECK(std::is_sorted(names->begin(), names->end()));
    for (const auto& name : *names) FUZZ_CHECK(dozez::text::is_valid_utf8(name));
  }
  if (const auto ps = dozez::ollama::read_ps(body)) {
    for (const auto& model : ps->models) FUZZ_CHECK(dozez::text::is_valid_utf8(model.name));
  }

  const Seen cut = pull(body, chunks);
  const Seen whole = pull(body, {});
  FUZZ_CHECK(dozez::text::is_valid_utf8(cut.fields.detail));
  FUZZ_CHECK(!cut.failure || dozez::text::is_valid_utf8(*cut.failure));
  FUZZ_CHECK(cut.fields.detail == whole.fields.detail);
  FUZZ_CHECK(cut.got == whole.got && cut.total == whole.total);
  FUZZ_CHECK(cut.failure == whole.failure);
  return 0;
}
