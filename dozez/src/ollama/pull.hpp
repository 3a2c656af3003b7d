#pragma once
// Pulling a model into the local Ollama runtime with progress, then loading it once so that its
// first use is quick.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "ollama/context.hpp"

namespace dozez::ollama {

// The longest silence of the pull stream, before its head and between its chunks.
inline constexpr std::chrono::seconds kPullStall{120};
// The whole warm-up request.
inline constexpr std::chrono::seconds kWarmLimit{300};

// Unless a job is busy: state pulling, counters 0 and pull_task spawned on `ex`, nobody waiting
// for it. A start while busy changes nothing. True when this call started the job.
bool start_pull(const boost::asio::any_io_executor& ex, std::string model, Context ctx = {});

// POST /api/pull, following its newline-delimited progress into the job, then warming with
// POST /api/generate. Ends in none (a warm that did not answer only leaves a console line) or
// in error with the failure's text. Expects the job started as start_pull starts it.
boost::asio::awaitable<void> pull_task(Context ctx, std::string model);

}  // namespace dozez::ollama
