#pragma once
// What the browser polls: whether Ollama serves, its models, and the job's progress.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ollama/context.hpp"

namespace dozez::ollama {

struct OllamaStatus {
  bool running = false;
  std::vector<std::string> models;  // sorted; empty when not running
  OllamaState state = OllamaState::none;
  std::uint64_t got_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string detail;
  std::optional<std::string> error;
};

// Asks Ollama for its models (at most kListLimit), then copies the job under its lock, then
// reads the counters after the lock is released. A poisoned job lock is fatal.
boost::asio::awaitable<OllamaStatus> status(Context ctx = {});

// running, models, state, gotBytes, totalBytes, detail, error (null when none), in that order.
nlohmann::ordered_json ollama_status_json(const OllamaStatus& status);

}  // namespace dozez::ollama
