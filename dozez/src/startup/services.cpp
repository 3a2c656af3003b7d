/*
 * Connects the daemon's services to the shared AppState, mostly by handing them callbacks that
 * hold the state and look up Vesks when they are called, not when they are made. The exit is built
 * the same way: init_autostop gives autostop its steps, and catch_stop_signals later starts the
 * shutdown that uses them. That order matters, since a signal handled earlier would ask for a
 * shutdown not yet set up. Work that goes on in the background is started on the executor passed
 * in.
 */
#include "startup/services.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "acts/incoming_payments.hpp"
#include "api/routes.hpp"
#include "autostop/shutdown.hpp"
#include "autostop/watchdog.hpp"
#include "chain/chain_window.hpp"
#include "chain/watch.hpp"
#include "gpu/device_listing.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"
#include "sidecar/lifecycle.hpp"
#include "startup/serving.hpp"
#include "world/operations.hpp"
#include "world/block_remark.hpp"
#include "world/memory_log.hpp"
#include "world/view_ops.hpp"

namespace dozez::startup {

void init_voice_sidecars(const boost::asio::any_io_executor& executor, const std::string& data_dir) {
  sidecar::init(executor, data_dir);
}

announcer::VeskAccess announcer_vesks(const std::shared_ptr<AppState>& state) {
  announcer::VeskAccess access;
  // Gathered anew at each call, so a wallet that has appeared since is included; a Vesk without
  // one is left out.
  access.own_addresses = [state] {
    std::vector<std::string> addresses;
    for (const world::WorldPtr& world : state->worlds()) {
      if (auto wallet = world::wallet_view(*world)) addresses.push_back(std::move(wallet->address));
    }
    return addresses;
  };
  // The captures of a coroutine lambda live in the closure, not in the coroutine's frame, so
  // `access.remark` must outlive each call it has started.
  access.remark = [state](std::optional<std::string> agent, std::string description,
                          bool mined_here) -> boost::asio::awaitable<std::optional<std::size_t>> {
    // No agent is treated as an id that was not found, so the one check below sends both cases to
    // the active Vesk.
    WorldLookup speaker = agent ? state->world(*agent) : WorldLookup(std::unexpected(LookupError::NotFound));
    if (!speaker) speaker = state->active_world();
    if (!speaker) co_return std::nullopt;
    co_return co_await world::remark_on_block(std::move(*speaker), std::move(description), mined_here);
  };
  return access;
}

bool start_block_announcer(const boost::asio::any_io_executor& executor, const std::shared_ptr<AppState>& state) {
  announcer::Sources sources;
  sources.data_dir = state->data_dir();
  return announcer::start(executor, chain_window::chain_mode(state->data_dir()), announcer_vesks(state),
                          std::move(sources));
}

mining::BeneficiaryLookup miner_beneficiary(std::shared_ptr<AppState> state) {
  // Runs the whole lookup at each call, so a later call can find another active Vesk or a wallet
  // made in the meantime.
  return [state = std::move(state)](const std::optional<std::string>& configured)
             -> std::expected<mining::Beneficiary, std::string> {
    // Starts as an error so that an unset, an empty and an unknown id all reach the active World
    // by the same test.
    WorldLookup found = std::unexpected(LookupError::NotFound);
    if (configured && !configured->empty()) found = state->world(*configured);
    if (!found) found = state->active_world();
    // Two tests, as a lookup can succeed and still hold a null pointer, which the next line would
    // dereference.
    if (!found || !*found) return std::unexpected(std::string("no Vesk to mine for"));
    world::World& vesk = **found;
    const auto wallet = world::wallet_view(vesk);
    if (!wallet || wallet->address.empty()) return std::unexpected(std::string("the beneficiary Vesk has no wallet yet"));
    return mining::Beneficiary{wallet->address, world::display_name(vesk), vesk.vesk_id()};
  };
}

void init_miner(const std::shared_ptr<AppState>& state) { mining::init(miner_beneficiary(state)); }

void start_gpu_listing() { gpu::start_process_listing(); }

void init_autostop(const boost::asio::any_io_executor& executor, const std::shared_ptr<AppState>& state) {
  // Nothing is stopped here: each step is a callback kept for the shutdown. Those that need
  // `state` share its ownership, which keeps the AppState alive for them.
  autostop::ShutdownSteps steps;
  // The statistics are saved even when daemon.json cannot be written; its error is not shown.
  steps.stop_mining = [](autostop::MiningSwitch stored) -> boost::asio::awaitable<void> {
    // Handed to run_blocking so that stopping the miner does not hold up the thread that runs this
    // coroutine; `stored` is copied into the job.
    co_await runtime::run_blocking([stored] {
      // Only `off` takes the first branch. The `keep` that a stop signal passes goes to
      // stop_for_exit.
      if (stored == autostop::MiningSwitch::off) {
        (void)mining::switch_off_for_exit();
      } else {
        mining::stop_for_exit();
      }
    });
  };
  steps.stop_tts = [](std::string reason) {
    // The registry is asked for when the step runs, not while the steps are built, because it
    // throws before sidecar::init.
    return sidecar::stop_and_free_port(sidecar::registry(), sidecar::SidecarLane::tts, std::move(reason));
  };
  steps.stop_asr = [](std::string reason) {
    return sidecar::stop_and_free_port(sidecar::registry(), sidecar::SidecarLane::asr, std::move(reason));
  };
  // The memory entries still held for memory.vmem get one last try, and what is lost is said (on the
  // console and in the owner's chat: the event streams end after this step).
  steps.end_worlds = [state]() -> boost::asio::awaitable<void> {
    // One World at a time, its chain watch ended before its held entries are written. The job may
    // take `world` by reference because this coroutine's frame keeps it while the co_await is
    // pending.
    for (const auto& world : state->worlds()) {
      co_await chain::end_watch(*world->chain());
      co_await runtime::run_blocking([&world] { world::write_held_at_exit(*world); });
    }
  };
  // An event stream cut by the exit reads as broken to its client; ended, it reads as complete.
  steps.end_streams = [state] { state->events().close(); };
  steps.exit = [](int status) { end_process(status); };
  autostop::init(executor, state->ui_connections(), state->data_dir(), std::move(steps));
}

std::string stop_signal_reason(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT received";
    case SIGTERM: return "SIGTERM received";
    default: return "signal " + std::to_string(signal) + " received";
  }
}

void catch_stop_signals(const boost::asio::any_io_executor& executor) {
  // Shared, so that each copy of the handler sees the same flag.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  runtime::on_stop_signals(executor, [executor, stopping](int signal) {
    // Sets and tests in one step: the first signal finds false and starts the shutdown, later ones
    // find true and only print. The flag is not reset.
    if (stopping->exchange(true)) {
      console::progress("already shutting down — running on-chain acts still get their time");
      return;
    }
    // A service manager's stop or a reboot is no wish to stop mining: the switch stays as it is.
    runtime::spawn(executor, autostop::shutdown(stop_signal_reason(signal), autostop::MiningSwitch::keep),
                   "the orderly exit");
  });
}

void end_process(int status) {
  // std::_Exit is not bound to flush the C streams, so buffered output could be lost without this.
  std::fflush(nullptr);
  std::_Exit(status);
}

void start_ears_prefetch(const boost::asio::any_io_executor& executor) { sidecar::spawn_ears_prefetch(executor); }

void start_incoming_payment_watcher(const boost::asio::any_io_executor& executor,
                                    const std::shared_ptr<AppState>& state) {
  acts::WatcherSources sources;
  // A callback rather than a list, so the watcher can also see Vesks loaded after it was started.
  sources.worlds = [state] { return state->worlds(); };
  runtime::spawn(executor, acts::incoming_payment_watcher(std::move(sources)), "the incoming-payment watcher");
}

http::Router api_router(const std::shared_ptr<AppState>& state) {
  http::Router router;
  // No fallback is set here; serving_router adds the static files to the finished router.
  api::register_routes(router, state, {});
  return router;
}

}  // namespace dozez::startup
