#include "sidecar/leftovers.hpp"

#include <unistd.h>

#include <array>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>
#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>

#include "json/record.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "platform/processes.hpp"
#include "runtime/console.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/warm_up.hpp"
#include "store/file_lock.hpp"
#include "store/files.hpp"

namespace dozez::sidecar {

namespace {

// The daemon that launched the engine still runs and holds it: the engine's parent is still the
// recorded daemon (an orphan is taken over by another process, so a reused id cannot pass).
bool launcher_runs(const EngineRecord& record) {
  if (record.daemon == 0 || record.daemon == static_cast<std::uint64_t>(::getpid())) return false;
  const auto engine = platform::process_info(static_cast<int>(record.pid));
  return engine && static_cast<std::uint64_t>(engine->parent_pid) == record.daemon;
}

}  // namespace

fs::path record_path(const fs::path& log_path) {
  fs::path path = log_path;
  path.replace_extension(".pid");
  return path;
}

std::string new_mark() {
  std::array<std::uint8_t, 16> bytes;
  vesk::crypto::random_bytes(bytes);
  return vesk::hex::encode(vesk::ByteView(bytes.data(), bytes.size()));
}

void write_record(const fs::path& log_path, const EngineRecord& record) {
  nlohmann::ordered_json out;
  out["pid"] = record.pid;
  out["daemon"] = record.daemon;
  out["mark"] = record.mark;
  std::lock_guard lock(store::file_mutex(record_path(log_path)));
  if (auto written = store::write_atomic(record_path(log_path), json::write_pretty(out)); !written) {
    console::failure("could not record the engine's process: " + written.error().message());
  }
}

namespace {

void remove_record(const fs::path& log_path) {
  std::error_code ignored;
  fs::remove(record_path(log_path), ignored);
}

}  // namespace

void forget_record(const fs::path& log_path, std::uint64_t pid) {
  // A stop ends its engine outside the lane's lock, so a new launch may write its record
  // meanwhile: the read and the removal are one step against that write.
  std::lock_guard lock(store::file_mutex(record_path(log_path)));
  const auto record = read_record(log_path);
  if (record && record->pid == pid) remove_record(log_path);
}

std::optional<EngineRecord> read_record(const fs::path& log_path) {
  auto text = store::read_file(record_path(log_path), store::kRecordLimit);
  if (!text) return std::nullopt;
  auto record = json::read<EngineRecord>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

void end_leftovers(const fs::path& data_dir, SidecarLane lane, const std::function<void(int pid)>& between) {
  const fs::path log = log_path(data_dir, lane);
  std::error_code ec;
  if (!fs::exists(record_path(log), ec)) return;
  const auto record = read_record(log);
  if (record && launcher_runs(*record)) return;
  if (record && !record->mark.empty()) {
    const std::string entry = std::string(kMarkVariable) + "=" + record->mark;
    std::size_t ended = 0;
    bool left = false;
    for (int pid : platform::processes_with_env(entry)) {
      if (between) between(pid);
      // The process may have ended since the listing and its id gone to another: it is held
      // first, then its mark read again, and ended only when the mark is still its own. Without
      // a hold it is named and left: it is no child of this daemon, and its id alone may be
      // another's by the time a signal goes.
      const auto held = platform::ProcessHold::open(pid);
      if (!held) {
        if (held.error().kind == platform::HoldFailure::Kind::gone || !platform::has_env(pid, entry)) continue;
        console::failure("the " + std::string(lane_name(lane)) + " sidecar an earlier run left running (pid " +
                         std::to_string(pid) + ") can't be ended safely: " + held.error().text() + " — left running");
        left = true;
        continue;
      }
      if (!platform::has_env(pid, entry) || !held->running()) continue;
      ended += platform::end_process_tree(*held);
    }
    if (ended > 0) {
      console::progress("ended the " + std::string(lane_name(lane)) + " sidecar an earlier run left running (pid " +
                        std::to_string(record->pid) + ")");
    }
    // Kept while any is left, so the next start looks for them again.
    if (left) return;
  }
  remove_record(log);
}

}  // namespace dozez::sidecar
