#pragma once
// The release check and the start of a self-update: the process-wide update record the self-update
// reports into, the manifest fetch (at most once per 20 minutes), the status the browser polls,
// and the start behind the update button with its refusals.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "runtime/named_mutex.hpp"
#include "update/manifest.hpp"

namespace dozez::update {

namespace fs = std::filesystem;

// The maker's hosts, in this one place: the release server and the web site.
inline constexpr std::string_view kReleaseHost = "releases.vesks.app";
inline constexpr std::string_view kDownloadSite = "vesks.app";
inline constexpr std::string_view kManifestPath = "/releases/v2/version.json";

inline constexpr std::chrono::seconds kCheckWindow{1200};
inline constexpr std::chrono::seconds kManifestLimit{10};

inline constexpr std::string_view kNoManifest = "cannot reach the update manifest — check the connection and try again";
inline constexpr std::string_view kInsecureManifest =
    "the update manifest's address is not https (plain http only to this machine)";
inline constexpr std::string_view kLatest = "already on the latest version";
inline constexpr std::string_view kNeedsInstaller = "this update needs the installer — download it from ";
inline constexpr std::string_view kNotSigned = "this update isn't signed by the maker — not installed";
inline constexpr std::string_view kNotInstalled = "self-update only runs in the installed app";
inline constexpr std::string_view kNoAppDir = "no app directory";

enum class UpdateState { none, downloading, verifying, applying, restarting, error };

// "none", "downloading", "verifying", "applying", "restarting", "error".
std::string_view state_name(UpdateState state);
// Downloading, verifying, applying and restarting: a task runs or the exit is under way, and a
// start does nothing (a second download could delete the set-aside executable, the way back).
bool is_busy(UpdateState state);

struct UpdateRecord {
  UpdateState state = UpdateState::none;
  std::optional<std::string> message;  // what the last failed update failed with
  std::optional<Manifest> manifest;    // what the last good check fetched, kept when a later one fails
  std::optional<std::string> check_error;  // why the last check failed
  std::optional<runtime::Clock::time_point> last_check;
};

// The update record and, beside it, the archive bytes received by the current download. The
// daemon has one (process_job); the lock is held only for short reads and writes.
struct UpdateJob {
  runtime::NamedMutex<UpdateRecord> record{"update lock"};
  std::atomic<std::uint64_t> got_bytes{0};
};
std::shared_ptr<UpdateJob> process_job();

// Stores the state and replaces the message (none empties it). A poisoned lock is fatal.
void set_state(UpdateJob& job, UpdateState state, std::optional<std::string> message = std::nullopt);

// GET /v1/update.
struct UpdateInfo {
  std::string current;
  std::optional<std::string> latest;
  std::string notes;
  bool available = false;
  bool can_self_update = false;
  bool installer_required = false;
  UpdateState state = UpdateState::none;
  std::uint64_t got_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;

  // current, latest, notes, available, canSelfUpdate, installerRequired, state, gotBytes,
  // totalBytes, error, in that order.
  nlohmann::ordered_json to_json() const;
};

// What a self-update reaches outside itself: rename, the waits between the UI's tries, and the
// process id the relaunch waits for. The daemon's own by default.
struct ApplyOps {
  std::function<std::error_code(const fs::path& from, const fs::path& to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
  int old_pid = 0;  // 0: this process
};

struct Context {
  std::shared_ptr<UpdateJob> job = process_job();
  std::shared_ptr<runtime::Clock> clock = runtime::steady_clock();
  // update::manifest_url when unset.
  std::function<std::string()> manifest_url;
  // The folder of the running executable (executable_folder) when unset.
  std::function<std::optional<fs::path>()> app_dir;
  vesk::PublicKey release_key = update::release_key();
  std::chrono::milliseconds manifest_limit = kManifestLimit;
  // The self-update's: the download's silence limit, the relaunch start, the wait before the
  // shutdown and the shutdown itself (autostop::shutdown with mining switched off when unset).
  runtime::Clock::duration silence = std::chrono::seconds(60);
  std::function<std::expected<void, std::string>(const fs::path& script, const fs::path& folder)> start_relaunch;
  runtime::Clock::duration before_shutdown = std::chrono::milliseconds(1500);
  std::function<boost::asio::awaitable<void>(std::string reason)> shutdown;
  ApplyOps apply;
};

// VESKS_UPDATE_URL when set and valid text (empty too), else the maker's release server over https.
std::string manifest_url();

// Whether the daemon fetches from `url`: https, or plain http to a loopback address with at most
// a port before its path.
bool secure_address(std::string_view url);

// Fetches the manifest when no attempt was made within kCheckWindow (or none ever): one GET of
// 10 s whose body, whatever the status, is taken when it parses. A failure keeps the last good
// manifest (one network blip does not empty `latest`) and stores its reason ("cannot reach the
// update manifest: ...", "the update manifest answered 503 Service Unavailable", ...), so that
// the status shows the check failed.
boost::asio::awaitable<void> check(Context ctx);

// VESKS_NO_UPDATE unset (any value, even one that is not text, turns self-update off), an app
// directory found, and the core launcher in it.
bool can_self_update(const Context& ctx);

// The check, then the reading: `available` only for a version newer than the running one (see
// update/version.hpp), `error` the failed update's message, else the failed check's reason.
boost::asio::awaitable<UpdateInfo> status(Context ctx);

// Starts the self-update on `ex`, or says why not; only a newer version is installed. A start while one runs is accepted with nothing
// new started: the busy test and the switch to downloading are one hold of the lock.
boost::asio::awaitable<std::expected<void, std::string>> install(boost::asio::any_io_executor ex, Context ctx);

}  // namespace dozez::update
