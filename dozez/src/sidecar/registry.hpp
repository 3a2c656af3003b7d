#pragma once
// The process-wide record of the two speech lanes, built once at boot by sidecar::init.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/process.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "settings/daemon_config.hpp"
#include "sidecar/lane_state.hpp"
#include "vram/gpu_stats.hpp"

namespace dozez::sidecar {

namespace fs = std::filesystem;

// One lane's runtime record. Read and changed only by a holder of the lane's lock.
struct SidecarState {
  std::optional<platform::Child> child;  // the process we started and still hold
  fs::path log_path;
  std::optional<settings::LaneCfg> cfg;  // the launch configuration known to the daemon
  runtime::Clock::time_point last_use;   // when the lane was last asked for
  std::optional<runtime::Clock::time_point> next_start;  // no start before this
  std::uint32_t restarts = 0;  // automatic restarts since last found ready or reconfigured
  bool managed = false;        // we launched it and have not stopped it since
  bool owner_stopped = false;  // stopped on request: no automatic restart
};

class SidecarRegistry {
 public:
  // Each lane's state at boot: no child, its log file, `settled`'s configuration, last use now.
  SidecarRegistry(fs::path data_dir, const settings::DaemonConfig& settled, std::shared_ptr<runtime::Clock> clock);
  SidecarRegistry(const SidecarRegistry&) = delete;
  SidecarRegistry& operator=(const SidecarRegistry&) = delete;

  const fs::path& data_dir() const { return data_dir_; }
  runtime::Clock& clock() const { return *clock_; }
  const std::shared_ptr<runtime::Clock>& clock_ptr() const { return clock_; }

  // The lane's lock; never held across a request, a sleep or a blocking wait.
  runtime::AsyncMutex& lock(SidecarLane lane) { return lane == SidecarLane::tts ? tts_lock_ : asr_lock_; }
  // The lane's record; only under lock(lane).
  SidecarState& state(SidecarLane lane) { return lane == SidecarLane::tts ? tts_ : asr_; }

  // The GPU figures a start checks its free memory against: vram::gpu_stats, or a test's own.
  // Blocks; called on the blocking pool.
  using GpuSource = std::function<vram::GpuStats()>;
  void set_gpu_source(GpuSource source) { gpu_source_ = std::move(source); }
  vram::GpuStats gpu_figures() const { return gpu_source_ ? gpu_source_() : vram::gpu_stats(); }

 private:
  const fs::path data_dir_;
  const std::shared_ptr<runtime::Clock> clock_;
  runtime::AsyncMutex tts_lock_;
  runtime::AsyncMutex asr_lock_;
  SidecarState tts_;
  SidecarState asr_;
  GpuSource gpu_source_;
};

// Reads, creates or heals <data>/daemon.json and prints what it did; the lanes' configurations
// as settled. Creates the log folder. A file that exists is never replaced: one that cannot be
// read is left alone (the lanes found by search are kept in memory), a malformed one leaves both
// lanes without configuration, only a lane that is null or absent there is searched for, and a
// configured lane takes what its engine declares now (with_declaration); what changed is written
// back. A lane whose engine's declaration is damaged is named on standard error with the file
// and why, at every start while it stays so.
settings::DaemonConfig settle_lanes(const fs::path& data_dir);

// The boot step: the engines an earlier run left are ended (end_leftovers), settle_lanes, then
// the process-wide registry. A second call changes nothing.
void init(const fs::path& data_dir, std::shared_ptr<runtime::Clock> clock = runtime::steady_clock());

// The registry; runtime::FatalError("sidecar::init must run at boot") before init.
SidecarRegistry& registry();

// Whether the owner agreed to the lane's model download (its marker in the data directory).
bool has_download_consent(const SidecarRegistry& registry, SidecarLane lane);
void record_download_consent(const SidecarRegistry& registry, SidecarLane lane);

}  // namespace dozez::sidecar
