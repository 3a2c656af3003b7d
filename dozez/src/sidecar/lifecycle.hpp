#pragma once
// The life of one lane: starting it on demand with its checks and first-person refusals,
// stopping it, the supervisor's idle stops and restarts, the background fetch of the
// recognition model, and the readings the routes show. Everything works on a registry handed in,
// so tests build their own over a temporary folder; the daemon's is sidecar::registry().
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar/lane_state.hpp"
#include "sidecar/registry.hpp"
#include "sidecar/warm_up.hpp"

namespace dozez::sidecar {

inline constexpr std::chrono::seconds kSupervisorPeriod{20};
// Between two automatic restarts, and after a stop before the next launch.
inline constexpr std::chrono::seconds kHoldBack{3};
inline constexpr std::uint32_t kMostRestarts = 3;
// The idle limit of a lane without configuration.
inline constexpr std::uint64_t kDefaultIdleSecs = 600;
inline constexpr std::chrono::seconds kPrefetchFirstWait{15};
inline constexpr int kPrefetchRounds = 30;
inline constexpr std::chrono::seconds kPrefetchSpacing{60};

// "warm", "warming" or "off".
std::string_view warm_state_text(WarmState state);

// Starts the lane when it is down and allowed to start: ready when the engine answers ready
// (whoever runs it), not ready yet while ours starts or a stop's hold-back lasts, or a refusal
// for the owner (download consent, free GPU memory, no configuration, launch failure).
boost::asio::awaitable<RunAnswer> ensure_running(SidecarRegistry& registry, SidecarLane lane);

// The owner's stop: ends our process tree, if any, and keeps the supervisor from restarting the
// lane until the next start. When there was one, "stopped <lane> sidecar (<why>)" is printed.
inline constexpr std::string_view kOwnerRequest = "owner request";
boost::asio::awaitable<void> stop(SidecarRegistry& registry, SidecarLane lane,
                                  std::string why = std::string(kOwnerRequest));

// The shutdown stop: stop, saying why the daemon stops, then frees the lane's port of a sidecar
// of this lane left by an earlier run (one whose command line is the lane's launch command). Any
// other program there is left alone and named on standard error.
boost::asio::awaitable<void> stop_and_free_port(SidecarRegistry& registry, SidecarLane lane, std::string why);

// The port's listener when it, or a process above it, runs `cmd` (extra arguments after it
// allowed): that process is ended with its tree. Each process is held by a pidfd before it is
// read, and only the held one is ended, so an id that passed to another program meanwhile is left
// alone; where the system gives no pidfd (or no descriptor is free) the sidecar is named and left
// running. Anything else on the port is named and left running. Answers why the port stays taken,
// the line printed on standard error; nothing when it is free. `between` runs between the read
// that found the command and the end (tests). Blocks.
std::optional<std::string> free_port(SidecarLane lane, std::uint16_t port, const std::vector<std::string>& cmd,
                                     const std::function<void(int pid)>& between = {});

// A reload: ends our process of the lane (no automatic restart, next start kHoldBack ahead),
// frees the lane's port of a sidecar of this lane as stop_and_free_port does, waits
// kReloadPause and starts the lane again, past the hold-back it set itself; the start's answer.
inline constexpr std::chrono::milliseconds kReloadPause{500};
boost::asio::awaitable<RunAnswer> reload(SidecarRegistry& registry, SidecarLane lane);

// One supervisor pass over tts, then asr: idle stops and restarts of managed lanes that died.
boost::asio::awaitable<void> supervise(SidecarRegistry& registry);
// Forever: wait kSupervisorPeriod on the registry's clock, then a pass.
boost::asio::awaitable<void> supervisor_task(SidecarRegistry& registry);

// Fetches the recognition model in the background by starting the asr lane, whose engine
// downloads it.
boost::asio::awaitable<void> ears_prefetch_task(SidecarRegistry& registry);
// The daemon's registry.
boost::asio::awaitable<void> ears_prefetch_task();
// Starts ears_prefetch_task on `executor` without keeping it.
void spawn_ears_prefetch(const boost::asio::any_io_executor& executor);

// The boot step with the supervisor: init(data_dir), then supervisor_task over the registry.
void init(const boost::asio::any_io_executor& executor, const fs::path& data_dir);

// The lane's state now; changes no use time and launches nothing.
boost::asio::awaitable<WarmState> lane_state(SidecarRegistry& registry, SidecarLane lane);
// Our process's id, else the id of whatever listens on the lane's port.
boost::asio::awaitable<std::optional<std::uint32_t>> lane_pid(SidecarRegistry& registry, SidecarLane lane);
// Whether the lane has a launch configuration.
boost::asio::awaitable<bool> lane_managed(SidecarRegistry& registry, SidecarLane lane);
// The name of the engine serving the lane: its own answer while it is up, else the one its
// configuration declares; none when neither names it.
boost::asio::awaitable<std::optional<std::string>> running_engine(SidecarRegistry& registry, SidecarLane lane,
                                                                   WarmState state);
// {"asr": {...}, "tts": {...}}, eight keys per lane in ascending order (configured,
// declarationError, download, engine, managed, needsDownloadMb, state, vramMb); unknown values
// null. declarationError: why the declaration of the engine a start would launch is damaged
// ("<file>: <why>"). needsDownloadMb counts only what that engine fetches, and nothing once the
// owner consented or while its declaration is damaged.
boost::asio::awaitable<nlohmann::json> engines_status(SidecarRegistry& registry);

}  // namespace dozez::sidecar
