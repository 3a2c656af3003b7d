#pragma once
// The start-up's calls into the daemon's services, one per step of main_body: each starts the real
// service (the operation named above it) with what the start-up hands in, and the service reports
// its own failures; none stops the start-up.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "announcer/announcer.hpp"
#include "app/app_state.hpp"
#include "http/router.hpp"
#include "mining/state.hpp"

namespace dozez::startup {

// sidecar::init(data dir): the voice engines' registry, with the supervisor on `executor`.
void init_voice_sidecars(const boost::asio::any_io_executor& executor, const std::string& data_dir);

// What the block announcer reaches of the loaded Vesks: their addresses, and the remark of the
// "announcerVesk" Vesk when it is loaded (AppState::world), else of the active one.
announcer::VeskAccess announcer_vesks(const std::shared_ptr<AppState>& state);

// announcer::start: the block announcer, when the chain mode at start is "node". True when it
// started.
bool start_block_announcer(const boost::asio::any_io_executor& executor, const std::shared_ptr<AppState>& state);

// mining::init: the miner record and, in chain mode "node", its thread, paying the Vesk that
// miner_beneficiary finds. Its first making of the compute context waits for start_gpu_listing.
void init_miner(const std::shared_ptr<AppState>& state);

// gpu::start_process_listing: the machine's Vulkan devices listed in a child running the daemon's
// own program, which nothing waits for but the miner's first making: a driver that hangs, aborts
// or crashes there leaves the daemon serving and the miner on the CPU. After catch_stop_signals,
// so that a stop signal always finds the daemon ready for an orderly exit.
void start_gpu_listing();

// The Vesk a mining round pays: the configured id's World (AppState::world) when the id is set
// and not empty and the lookup succeeds, else the active World; its wallet address, display name
// and id. Errors: "no Vesk to mine for", "the beneficiary Vesk has no wallet yet".
mining::BeneficiaryLookup miner_beneficiary(std::shared_ptr<AppState> state);

// autostop::init(state): the orderly shutdown's steps (the miner stopped for the exit, both lanes
// stopped with their ports freed, end_process) and the watchdog VESKS_AUTOSTOP asks for on
// `executor`.
void init_autostop(const boost::asio::any_io_executor& executor, const std::shared_ptr<AppState>& state);

// SIGINT and SIGTERM end the daemon through autostop::shutdown ("SIGTERM received"), like the
// autostop but with the mining switch kept in daemon.json; a second signal while it runs changes
// nothing. After init_autostop.
void catch_stop_signals(const boost::asio::any_io_executor& executor);

// The shutdown reason of a stop signal: "SIGINT received", "SIGTERM received", "signal {n}
// received".
std::string stop_signal_reason(int signal);

// Ends the process at once with `status`: console lines flushed, no static destructors run
// under the threads still running. The services and tasks already started end with it.
[[noreturn]] void end_process(int status);

// Task sidecar::ears_prefetch_task: fetches the speech-recognition model in the background.
void start_ears_prefetch(const boost::asio::any_io_executor& executor);

// The incoming-payment watcher over AppState::worlds, on `executor`; started once.
void start_incoming_payment_watcher(const boost::asio::any_io_executor& executor,
                                    const std::shared_ptr<AppState>& state);

// api::register_routes(state): every built /v1/ route with the shared state attached and the
// 16 MiB body limit, no fallback; every other /v1/ path falls through to the static files and
// answers 404.
http::Router api_router(const std::shared_ptr<AppState>& state);

}  // namespace dozez::startup
