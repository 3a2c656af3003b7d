/*
 * Guards the state, detail and error of a job behind one lock and keeps its byte counters as
 * atomics beside it. State changes go through apply_state, so clearing the detail cannot be
 * forgotten. A start must use begin_job; calling is_busy and then set_state would let two starts
 * both pass.
 */
#include "ollama/job.hpp"

#include <utility>

namespace dozez::ollama {

namespace {

// The caller must hold the job lock.
void apply_state(JobFields& fields, OllamaState state, std::optional<std::string> error) {
  fields.state = state;
  fields.error = std::move(error);
  if (state != OllamaState::pulling) fields.detail.clear();
}

}  // namespace

std::string_view state_word(OllamaState state) {
  switch (state) {
    case OllamaState::none: return "none";
    case OllamaState::downloading: return "downloading";
    case OllamaState::installing: return "installing";
    case OllamaState::starting: return "starting";
    case OllamaState::pulling: return "pulling";
    case OllamaState::warming: return "warming";
    case OllamaState::error: break;
  }
  return "error";
}

bool busy_state(OllamaState state) { return state != OllamaState::none && state != OllamaState::error; }

std::shared_ptr<OllamaJob> process_job() {
  static const std::shared_ptr<OllamaJob> job = std::make_shared<OllamaJob>();
  return job;
}

void set_state(OllamaJob& job, OllamaState state, std::optional<std::string> error) {
  apply_state(*job.fields.lock(), state, std::move(error));
}

void set_detail(OllamaJob& job, std::string_view detail) {
  auto fields = job.fields.lock_unless_poisoned();
  if (fields && (*fields)->detail != detail) (*fields)->detail = detail;
}

bool is_busy(OllamaJob& job) { return busy_state(job.fields.lock()->state); }

bool begin_job(OllamaJob& job, OllamaState state, std::optional<std::string> error) {
  auto fields = job.fields.lock();
  // A job that ended in error does not block the next one; its error is replaced below.
  if (busy_state(fields->state)) return false;
  apply_state(*fields, state, std::move(error));
  // Reset under the lock, before another start can be judged.
  job.got_bytes.store(0);
  job.total_bytes.store(0);
  return true;
}

JobFields job_fields(OllamaJob& job) { return *job.fields.lock(); }

}  // namespace dozez::ollama
