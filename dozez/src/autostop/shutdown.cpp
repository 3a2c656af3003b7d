#include "autostop/shutdown.hpp"

#include <optional>
#include <utility>

#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/once.hpp"

namespace dozez::autostop {

namespace {

// Never destroyed: the exit skips static destructors while other threads still run.
runtime::Once<Shutdown>& installed() {
  static auto* once = new runtime::Once<Shutdown>("autostop::init");
  return *once;
}

}  // namespace

Shutdown::Shutdown(ShutdownSteps steps) : steps_(std::move(steps)) {
  if (!steps_.clock) steps_.clock = runtime::steady_clock();
  if (!steps_.fulcrum_slot) steps_.fulcrum_slot = [] { return fulcrum::managed_fulcrum(); };
  if (!steps_.fulcrum_admin) steps_.fulcrum_admin = [] { return fulcrum::admin_info(); };
  if (!steps_.fulcrum_stop) steps_.fulcrum_stop = [](const std::filesystem::path& exe, std::uint16_t port) {
    return fulcrum::stop(exe, port);
  };
}

boost::asio::awaitable<void> Shutdown::run(std::string reason, MiningSwitch mining) {
  console::progress("autostop — " + reason + ". Shutting down gracefully…");
  co_await finish_acts();
  if (steps_.end_worlds) co_await steps_.end_worlds();
  if (steps_.stop_mining) co_await steps_.stop_mining(mining);
  if (steps_.stop_tts) co_await steps_.stop_tts(reason);
  if (steps_.stop_asr) co_await steps_.stop_asr(reason);
  co_await stop_fulcrum();
  if (steps_.end_streams) steps_.end_streams();
  // The lines above reach the console, the streams their last chunk, the stopped processes let
  // go of their files and ports.
  co_await runtime::sleep_for(*steps_.clock, kFinalPause);
  if (exiting_.exchange(true)) co_return;
  if (steps_.exit) steps_.exit(0);
}

namespace {

std::string acts_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " on-chain act" : " on-chain acts");
}

}  // namespace

boost::asio::awaitable<void> Shutdown::finish_acts() {
  runtime::ActGate& gate = steps_.acts != nullptr ? *steps_.acts : runtime::act_gate();
  const std::size_t running = gate.close();
  if (running == 0) co_return;
  // An act cut between its broadcast and its record leaves money sent and not counted.
  console::progress("waiting up to " + std::to_string(kActWait.count()) + " s for " + acts_text(running) +
                    " to finish broadcast and record…");
  if (co_await gate.drained(*steps_.clock, steps_.clock->now() + kActWait)) co_return;
  console::failure(acts_text(gate.running()) + " still running after " + std::to_string(kActWait.count()) +
                   " s — stopping without them");
}

boost::asio::awaitable<void> Shutdown::stop_fulcrum() {
  fulcrum::ManagedFulcrum* slot = steps_.fulcrum_slot();
  if (slot == nullptr) co_return;
  // Held to the end: a second shutdown finds the slot empty once this one is done with it.
  auto hold = co_await slot->mutex.lock();
  std::optional<platform::Child> child = std::exchange(slot->child, std::nullopt);
  if (!child) co_return;

  const auto admin = co_await runtime::run_blocking([this]() -> std::optional<fulcrum::FulcrumAdminInfo> {
    const fulcrum::FulcrumAdminInfo* info = steps_.fulcrum_admin();
    if (info == nullptr) return std::nullopt;
    return *info;
  });
  bool asked = false;
  if (admin) {
    asked = co_await runtime::run_blocking([&] { return steps_.fulcrum_stop(admin->admin_exe, admin->admin_port); });
  }
  if (asked) {
    for (int poll = 0; poll < kFulcrumPolls; ++poll) {
      if (child->try_wait()) {
        console::progress("Fulcrum stopped gracefully");
        co_return;
      }
      co_await runtime::sleep_for(*steps_.clock, kFulcrumPollPause);
    }
  }
  // A failed kill is not reported: the process is ending either way.
  (void)child->kill();
  console::progress("Fulcrum stopped");
}

void install(ShutdownSteps steps) { installed().init(std::move(steps)); }

boost::asio::awaitable<void> shutdown(std::string reason, MiningSwitch mining) {
  Shutdown& daemon = installed().get();
  co_await daemon.run(std::move(reason), mining);
  // Another run asked for the exit first; the process is ending under us.
  for (;;) co_await runtime::sleep_for(*runtime::steady_clock(), std::chrono::hours(1));
}

}  // namespace dozez::autostop
