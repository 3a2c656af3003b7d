#pragma once
// Who holds the GPU's memory: the two voice lanes, the local Ollama runtime's models, other
// processes of 50 MiB or more, and what no row accounts for. Read afresh on every call.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vram/gpu_stats.hpp"
#include "vram/process_memory.hpp"

namespace dozez::vram {

// The least memory of an "other" row and of the "unattributed" row (50 MiB).
inline constexpr std::uint64_t kListedBytes = 52'428'800;
inline constexpr std::string_view kDefaultOllamaAddress = "http://127.0.0.1:11434";
// Bounds each request to the Ollama runtime, so a runtime that never answers cannot hang a route.
inline constexpr std::chrono::seconds kOllamaLimit{5};

enum class VramOwner { llm, tts, asr, other, unattributed };  // also the rows' sort order

std::string_view owner_name(VramOwner owner);

struct VramItem {
  std::string id;
  std::string name;
  VramOwner role = VramOwner::other;
  std::uint64_t bytes = 0;
  bool unloaded = false;
  bool can_unload = false;
  bool can_load = false;
  bool can_reload = false;

  // Keys in order: id, name, role, bytes, unloaded, canUnload, canLoad, canReload.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const VramItem&, const VramItem&) = default;
};

struct VramSummary {
  std::uint64_t total_used_bytes = 0;
  std::uint64_t total_capacity_bytes = 0;
  std::vector<VramItem> items;

  // Keys in order: totalUsedBytes, totalCapacityBytes, items.
  nlohmann::ordered_json to_json() const;
};

// What the caller read of one voice lane.
struct LaneReading {
  enum class State { down, starting, ready };
  State state = State::down;
  std::optional<std::uint32_t> pid;  // the process serving the lane, when there is one
  std::string endpoint;              // host:port, asked for "/vram" only when ready
  std::optional<std::string> engine; // the engine's name, as "espeak-ng", when known
};

// Where the summary reads the machine; the real sources by default.
struct SummarySources {
  std::filesystem::path nvml = kNvmlLibrary;
  std::function<ProcessSnapshot()> processes;  // platform::list_processes when empty
  std::chrono::milliseconds ollama_limit = kOllamaLimit;
};

// The summary for the Ollama runtime at `ollama_address` (a mind's base address; ollama_root is
// applied) and the lanes as read. Never fails: a source that cannot be read adds nothing. The
// process, NVML and counter reads run on the blocking pool.
boost::asio::awaitable<VramSummary> summary(std::string ollama_address, LaneReading tts, LaneReading asr,
                                            SummarySources sources = {});

}  // namespace dozez::vram
