#pragma once
// The voice engine pack's install record: one per process, never persisted, read by the
// browser's progress polls. The record's mutex is held only for short reads and writes;
// GOT_BYTES sits beside it, written only by the one download task.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/named_mutex.hpp"

namespace dozez::enginepack {

enum class EnginePackState { none, downloading, verifying, unpacking, installed, error };

// "none", "downloading", "verifying", "unpacking", "installed", "error".
std::string_view state_name(EnginePackState state);

// Downloading, verifying and unpacking: an install task runs.
bool is_busy(EnginePackState state);

struct PackRecord {
  EnginePackState state = EnginePackState::none;
  std::optional<std::string> message;  // the failure text of the last failed install
};

inline runtime::NamedMutex<PackRecord> STATE{"engine pack lock"};
// Archive bytes on disk for the current download.
inline std::atomic<std::uint64_t> GOT_BYTES{0};

// Stores the state and replaces the message (none empties it). Nothing is stored while the
// lock is poisoned.
void set_state(EnginePackState state, std::optional<std::string> message = std::nullopt);

// The reading the browser polls.
struct EnginePackProgress {
  EnginePackState state = EnginePackState::none;
  std::uint64_t got_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;
};

// {"state", "gotBytes", "totalBytes", "error"} in that order; error null when there is none.
nlohmann::ordered_json progress_json(const EnginePackProgress& progress);

}  // namespace dozez::enginepack
