#pragma once
// The daemon's one orderly exit. The watchdog, the self-update and the stop signals (SIGINT,
// SIGTERM) all end the process through shutdown(): no on-chain act starts any more and those
// running finish their broadcast and record (for at most kActWait), the miner stopped and its
// statistics saved, both voice lanes stopped, a Fulcrum the daemon launched stopped (its admin
// tool first, then by force), the event streams ended, a short pause, exit status 0. The
// watchdog and the self-update also switch mining off in daemon.json; a stop signal (a service
// manager, a reboot) leaves the switch for the next start.
//
// This module stands beside mining and sidecar without reaching into them: start-up hands in
// their steps, the exit and the clock as one ShutdownSteps record. Tests build a Shutdown of
// their own with fakes and see the request to exit instead of losing the process.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "fulcrum/fulcrum.hpp"
#include "runtime/act_gate.hpp"
#include "runtime/clock.hpp"

namespace dozez::autostop {

inline constexpr int kFulcrumPolls = 20;
inline constexpr std::chrono::milliseconds kFulcrumPollPause{300};
inline constexpr std::chrono::milliseconds kFinalPause{400};
inline constexpr std::chrono::seconds kActWait{30};

// A speech lane's stop at the exit, told why the daemon stops.
using LaneStop = std::function<boost::asio::awaitable<void>(std::string reason)>;

// What the exit does with the mining switch stored in daemon.json.
enum class MiningSwitch { off, keep };

struct ShutdownSteps {
  // The miner stopped: with MiningSwitch::off the stored switch off first, then in both cases
  // the live switch off and the statistics saved (whatever that write did). Empty: skipped.
  std::function<boost::asio::awaitable<void>(MiningSwitch)> stop_mining;
  // The text-to-speech lane's stop with its port freed, then the recognition lane's; each is
  // handed the exit's reason, which its console line gives.
  LaneStop stop_tts;
  LaneStop stop_asr;
  // Ends what the loaded Vesks' worlds still do with their files (the chain watch's writes), once
  // the acts have finished. Empty: skipped.
  std::function<boost::asio::awaitable<void>()> end_worlds;
  // Ends the browser's event streams, each with its closing chunk, before the final pause.
  // Empty: skipped.
  std::function<void()> end_streams;
  // Ends the process with the status; the daemon's never returns.
  std::function<void(int status)> exit;
  std::shared_ptr<runtime::Clock> clock = runtime::steady_clock();
  // The daemon's Fulcrum slot and admin record (fulcrum::managed_fulcrum, fulcrum::admin_info)
  // when unset. The slot getter answers null when autostart never created it.
  std::function<fulcrum::ManagedFulcrum*()> fulcrum_slot;
  std::function<const fulcrum::FulcrumAdminInfo*()> fulcrum_admin;
  // Runs the admin tool's stop and waits for it (fulcrum::stop when unset). Blocking: it runs on
  // the blocking pool.
  std::function<bool(const std::filesystem::path& admin_exe, std::uint16_t port)> fulcrum_stop;
  // The running on-chain acts (runtime::act_gate() when null): closed at once, then waited for.
  runtime::ActGate* acts = nullptr;
};

class Shutdown {
 public:
  explicit Shutdown(ShutdownSteps steps);
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // Every step in order, then exit(0). Two runs may overlap (the watchdog and the self-update):
  // both do the steps, only the first to finish asks for the exit. Returns only where the exit
  // returns (tests) or after another run asked for it.
  boost::asio::awaitable<void> run(std::string reason, MiningSwitch mining);

  // How many times the exit was asked for (0 or 1).
  int exits() const { return exiting_.load() ? 1 : 0; }

 private:
  boost::asio::awaitable<void> finish_acts();
  boost::asio::awaitable<void> stop_fulcrum();

  ShutdownSteps steps_;
  std::atomic<bool> exiting_{false};
};

// Stores the daemon's steps; the first call wins. Start-up calls it once, before any task that
// may shut down is started.
void install(ShutdownSteps steps);

// The one orderly exit of the daemon with the installed steps; never returns. Fatal
// ("autostop::init must run at boot") when nothing was installed.
boost::asio::awaitable<void> shutdown(std::string reason, MiningSwitch mining);

}  // namespace dozez::autostop
