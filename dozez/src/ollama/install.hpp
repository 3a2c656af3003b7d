#pragma once
// Getting Ollama onto a Windows machine: download the vendor's installer, run it silently,
// start the runtime and wait until it serves.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "ollama/context.hpp"

namespace dozez::ollama {

// The longest silence of the installer download, before its head and between its chunks.
inline constexpr std::chrono::seconds kDownloadStall{60};
// After starting the runtime: this many checks, one this long after the other.
inline constexpr int kStartPolls = 60;
inline constexpr std::chrono::seconds kStartPollEvery{1};

// Unless a job is busy: when the platform can run no installer, the job ends at once in error
// ("cannot run the installer: {reason}") without downloading anything; otherwise state
// downloading, counters 0 and install_task spawned on `ex`. A start while busy changes nothing.
// True when this call took the job over.
bool start_install(const boost::asio::any_io_executor& ex, Context ctx = {});

// Download, install, start; ends in none once Ollama serves, or in error with the failure's
// text. Expects the job started as start_install starts it.
boost::asio::awaitable<void> install_task(Context ctx);

// "1" in decimal; a code with the top bit set (a Windows crash status) as "0xc0000005".
std::string exit_code_text(std::uint32_t code);

}  // namespace dozez::ollama
