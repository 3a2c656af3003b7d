#pragma once
// Engines that outlive a run of the daemon. Every engine the daemon launches carries a mark of
// its own in its environment (passed on to whatever it starts), and the daemon records the mark
// and the process ids in <lane>-sidecar.pid beside the lane's log. At the next start on the same
// data folder, what still carries a recorded mark is known as this daemon's own leftover and is
// ended, unless the daemon that launched it still runs and holds it (a second daemon started on
// the same folder, which will find the port taken, must not end the first one's engines).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/lane_state.hpp"

namespace dozez::sidecar {

namespace fs = std::filesystem;

inline constexpr std::string_view kMarkVariable = "DOZEZ_SIDECAR_MARK";

// One launched engine: its process, the daemon that launched it, and its mark.
struct EngineRecord {
  std::uint64_t pid = 0;
  std::uint64_t daemon = 0;
  std::string mark;

  static constexpr std::string_view kName = "EngineRecord";
  void fields(auto& f) {
    f.required("pid", pid);
    f.required("daemon", daemon);
    f.required("mark", mark);
  }
};

// The record beside the lane's log: "<lane>-sidecar.pid" for "<lane>-sidecar.log".
fs::path record_path(const fs::path& log_path);

// 32 hex digits from the system's random source.
std::string new_mark();

// Writes the record (replacing any); a failure is printed and otherwise ignored. Blocks briefly.
void write_record(const fs::path& log_path, const EngineRecord& record);
// Removes the record of the engine `pid`, once the daemon has ended it itself; a record of another
// launch since is kept. Both hold the record file's mutex (store/file_lock.hpp).
void forget_record(const fs::path& log_path, std::uint64_t pid);
// The record, when there is one that reads.
std::optional<EngineRecord> read_record(const fs::path& log_path);

// The start-up step for one lane: every process carrying the recorded mark is ended with its
// tree and named on standard output, and the record goes; nothing is touched while the daemon
// that launched them still runs. A process is held (platform::ProcessHold) and its mark read
// again before it is ended: an id that went to another process after the listing is left alone.
// One that cannot be held by a pidfd is named on standard error and left running, and the record
// stays for the next start.
// `between` runs for each one listed, between the listing and the hold (tests). Blocks (process
// listing).
void end_leftovers(const fs::path& data_dir, SidecarLane lane, const std::function<void(int pid)>& between = {});

}  // namespace dozez::sidecar
