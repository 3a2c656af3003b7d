// The daemon's entry point and its start-up sequence. The order of the steps is fixed: the data
// directory is repaired before anything reads it, the services start before the shared state is
// served, and the listener is bound last.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/app_state.hpp"
#include "fulcrum/fulcrum.hpp"
#include "gpu/device_listing.hpp"
#include "http/server.hpp"
#include "mirror/mirror.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "startup/serving.hpp"
#include "startup/services.hpp"
#include "store/layout.hpp"
#include "tool_exec/executor.hpp"
#include "update/cleanup.hpp"

namespace dozez {

namespace {

// Runs on the process's first thread while the runtime's threads run every task; it may block.
// Returns the process's exit status.
int main_body(runtime::Runtime& rt) {
  update::cleanup_leftovers();

  // The cause of a failure is not shown; the owner recognises the folder.
  const std::string data_dir = settings::data_dir().string();
  auto data_path = store::reconcile(data_dir);
  if (!data_path) {
    console::failure("cannot open data dir " + data_dir);
    return 1;
  }

  // Each service reports its own failures and none stops the start-up.
  startup::init_voice_sidecars(rt.executor(), data_dir);
  mirror::init(rt.executor(), data_dir);
  auto state = AppState::create(*data_path, tool_exec::make_executor());
  startup::start_block_announcer(rt.executor(), state);
  startup::init_miner(state);
  startup::init_autostop(rt.executor(), state);
  startup::catch_stop_signals(rt.executor());
  startup::start_gpu_listing();
  fulcrum::autostart(rt.executor(), data_dir);
  startup::start_ears_prefetch(rt.executor());
  startup::start_incoming_payment_watcher(rt.executor(), state);

  // Nothing is unlocked yet, so this reads "setup" or "locked", with the keystore's damage when
  // it can be no keystore, or why a seed.phrase there does not read.
  // A passing shortage of descriptors or memory is no reason to stop: the vault's routes tell.
  try {
    const VaultStatus vault = state->vault_state();
    console::progress("vault state = " + std::string(vault_state_text(vault.state)));
    if (vault.error) console::failure(*vault.error);
  } catch (const std::system_error& e) {
    console::failure(std::string("vault state not read just now: ") + e.what());
  }

  const std::string ui_dir = startup::ui_dir_text();
  http::Server server(rt.context(), startup::serving_router(startup::api_router(state), ui_dir));

  // Silent retries; the main thread may sleep, it runs no task.
  const std::string addr = startup::listen_text();
  auto bound = startup::bind_with_retries(
      [&]() -> std::expected<void, std::string> {
        auto port = server.listen(startup::kListenAddress, startup::kListenPort);
        if (!port) return std::unexpected(std::move(port.error()));
        return {};
      },
      startup::kBindRetries, startup::kBindPause,
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  if (!bound) {
    console::failure(startup::bind_failure_text(addr, bound.error()));
    return 1;
  }

  console::raw_line(console::Stream::Out, startup::banner(addr, ui_dir));

  // Serving does not end by itself; the process ends around it (a stop signal, the autostop).
  return startup::serve_to_the_end([&] { rt.block_on(server.serve()); });
}

}  // namespace

}  // namespace dozez

int main(int argc, char** argv) {
  using namespace dozez;
  // The daemon's program run again by the daemon to list the Vulkan devices: nothing else starts.
  if (argc == 2 && argv[1] == gpu::kListingArgument) gpu::print_device_listing_and_exit();
  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    console::failure(std::string("Failed building the Runtime: ") + e.what());
    return EXIT_FAILURE;
  }

  int status;
  try {
    status = main_body(*rt);
  } catch (const std::exception& e) {
    // An unrecoverable error during the start-up (a poisoned lock, a thread the system refused).
    console::failure(e.what());
    startup::end_process(EXIT_FAILURE);
  }
  if (status != 0) startup::end_process(status);
  rt.reset();
  return 0;
}
