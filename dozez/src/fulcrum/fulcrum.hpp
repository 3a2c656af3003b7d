#pragma once
// Starting a local Fulcrum (an Electrum server over the local node) so that "electrum" mode has
// a server. At start-up one short task leaves an already answering server alone, otherwise
// waits for the node and starts Fulcrum once with its output appended to logs/fulcrum.log.
// The handle and the admin port stay in process-wide records for the orderly shutdown; nothing
// watches or restarts Fulcrum after the launch.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "runtime/async_mutex.hpp"

namespace dozez::fulcrum {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultExe = "C:\\Fulcrum\\Fulcrum.exe";
inline constexpr std::string_view kDefaultConf = "C:\\Fulcrum\\fulcrum.conf";
inline constexpr std::string_view kAdminExeName = "FulcrumAdmin.exe";
inline constexpr std::uint16_t kDefaultAdminPort = 8001;

struct FulcrumPaths {
  fs::path exe;
  fs::path conf;
};

// The one Fulcrum child the daemon started. `child` is read and written under `mutex` only;
// the task holds it just to store the handle, the shutdown while it stops the process.
struct ManagedFulcrum {
  runtime::AsyncMutex mutex;
  std::optional<platform::Child> child;
};

struct FulcrumAdminInfo {
  fs::path admin_exe;
  std::uint16_t admin_port = kDefaultAdminPort;
};

// A record written at most once and read without a lock afterwards.
class AdminRecord {
 public:
  AdminRecord() = default;
  AdminRecord(const AdminRecord&) = delete;
  AdminRecord& operator=(const AdminRecord&) = delete;
  ~AdminRecord();

  // Keeps the first value; answers whether this call set it.
  bool set(FulcrumAdminInfo info);
  const FulcrumAdminInfo* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<FulcrumAdminInfo*> value_{nullptr};
};

// ---- the process-wide records ----

// The slot of the daemon's Fulcrum, or null when autostart never created it.
ManagedFulcrum* managed_fulcrum();
// Creates the slot (empty) unless it exists.
ManagedFulcrum& create_managed_fulcrum();
AdminRecord& admin_record();
// Set once Fulcrum was launched and its admin tool exists.
const FulcrumAdminInfo* admin_info();

// ---- operations ----

// VESKS_FULCRUM_EXE / VESKS_FULCRUM_CONF (or the default install paths), when both exist.
std::optional<FulcrumPaths> paths();

// Whether the node answers getblockcount (found afresh through its bitcoin.conf). Blocks.
bool node_ready();

// Starts Fulcrum with the configuration path as its one argument, hidden, with an empty input
// and both output streams appended to <data>/logs/fulcrum.log. Errors: "cannot open fulcrum
// log: {error}", "cannot clone log handle: {error}", "could not launch Fulcrum ({exe}):
// {error}". Dropping the handle leaves the process running. Blocks.
std::expected<platform::Child, std::string> launch(const FulcrumPaths& paths,
                                                   const fs::path& data_dir);

// The admin port an "admin" line of the configuration names (8001 when none is usable).
std::uint16_t admin_port_from_conf(std::string_view conf_text);

// The admin tool beside the executable and the configured admin port, or nothing when the
// tool is missing. Blocks (file reads).
std::optional<FulcrumAdminInfo> admin_info_for(const FulcrumPaths& paths);

// Sets the admin record from admin_info_for unless it is already set.
void record_admin(const FulcrumPaths& paths, AdminRecord& record);
void record_admin(const FulcrumPaths& paths);

// Runs "{admin tool} -p {port} stop" hidden and waits for it; true when it ran and exited 0.
bool stop(const fs::path& admin_exe, std::uint16_t admin_port);

// What the task works with; the defaults are the daemon's own records and services.
struct TaskContext {
  // Null: the process-wide records (the slot is created when missing).
  ManagedFulcrum* managed = nullptr;
  AdminRecord* admin = nullptr;
  std::function<std::string()> electrum_server;  // default: chain_window::electrum_server
  std::function<bool()> node_ready;              // default: fulcrum::node_ready (blocking)
  // default: a timer on the task's executor
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};

inline constexpr std::chrono::seconds kProbeLimit{2};
inline constexpr int kNodeAttempts = 60;
inline constexpr std::chrono::seconds kNodePause{2};

// The start-up task: probe the Electrum address, wait for the node, launch once, record.
// Prints one of its outcome lines and ends.
boost::asio::awaitable<void> autostart_task(FulcrumPaths paths, fs::path data_dir,
                                            TaskContext context = {});

// The start-up rule: unless VESKS_FULCRUM_AUTOSTART is "0", "no", "off" or "false", and when
// Fulcrum is installed, creates the slot and spawns autostart_task on `executor`. Runs its task
// at most once per process; later calls do nothing.
void autostart(const boost::asio::any_io_executor& executor, const fs::path& data_dir);

// Whether VESKS_FULCRUM_AUTOSTART switches the start off.
bool autostart_disabled();

// Whether a TCP connection to "host:port" succeeds within `limit`.
boost::asio::awaitable<bool> server_answers(std::string address,
                                            std::chrono::steady_clock::duration limit);

}  // namespace dozez::fulcrum
