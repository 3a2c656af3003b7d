#pragma once
// What the two Ollama tasks share: ending a job in error with its console line, and the rule
// that an unexpected exception ends the job as a failure instead of leaving it busy for ever.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "ollama/job.hpp"

namespace dozez::ollama {

// Prints "dozez: {prefix}{error}" on standard error and sets the job to error with `error`.
void fail_job(OllamaJob& job, std::string_view prefix, std::string error);

// Runs `task`; an exception other than a fatal error fails the job with its text.
boost::asio::awaitable<void> guard_job(OllamaJob& job, std::string_view prefix, boost::asio::awaitable<void> task);

}  // namespace dozez::ollama
