/*
 * Runs a job's coroutine and turns an escaped std::exception into a console line and the job's
 * error state.
 */
#include "ollama/task.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "runtime/console.hpp"
#include "runtime/fatal.hpp"

namespace dozez::ollama {

void fail_job(OllamaJob& job, std::string_view prefix, std::string error) {
  // Uses the text before the next line moves it away.
  console::failure(std::string(prefix) + error);
  set_state(job, OllamaState::error, std::move(error));
}

boost::asio::awaitable<void> guard_job(OllamaJob& job, std::string_view prefix, boost::asio::awaitable<void> task) {
  std::optional<std::string> failure;
  try {
    co_await std::move(task);
  } catch (const runtime::FatalError&) {
    // Goes on to the awaiter, with no state set here.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) fail_job(job, prefix, std::move(*failure));
}

}  // namespace dozez::ollama
