#pragma once
// The one Ollama job of the daemon (an install or a model pull) and its progress, which the
// browser polls. At most one job runs at a time: a start checks "busy" and takes the job over in
// one hold of the job lock, so two starts at once can never both begin.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/named_mutex.hpp"

namespace dozez::ollama {

enum class OllamaState { none, downloading, installing, starting, pulling, warming, error };

// "none", "downloading", ... as the status shows it.
std::string_view state_word(OllamaState state);

// Downloading, installing, starting, pulling and warming: a job runs.
bool busy_state(OllamaState state);

struct JobFields {
  OllamaState state = OllamaState::none;
  std::string detail;  // the latest "status" text of a running pull
  std::optional<std::string> error;  // set only together with OllamaState::error
};

struct OllamaJob {
  runtime::NamedMutex<JobFields> fields{"ollama job lock"};
  // Outside the lock: the download adds to got_bytes per chunk, the pull and the starts store.
  std::atomic<std::uint64_t> got_bytes{0};
  std::atomic<std::uint64_t> total_bytes{0};
};

// The daemon's job, created empty on first use.
std::shared_ptr<OllamaJob> process_job();

// Sets the state and replaces the error with `error`; unless the state is pulling, empties the
// detail. A poisoned job lock is fatal.
void set_state(OllamaJob& job, OllamaState state, std::optional<std::string> error = std::nullopt);

// Replaces the detail when it differs. Skips silently when the job lock is poisoned.
void set_detail(OllamaJob& job, std::string_view detail);

// Whether a job runs. A poisoned job lock is fatal.
bool is_busy(OllamaJob& job);

// Starts a job: unless one is busy, sets `state` and `error` and both counters to 0 in one hold
// of the job lock. False, with nothing changed, when a job is busy.
bool begin_job(OllamaJob& job, OllamaState state, std::optional<std::string> error = std::nullopt);

// state, detail and error as one copy. A poisoned job lock is fatal.
JobFields job_fields(OllamaJob& job);

}  // namespace dozez::ollama
