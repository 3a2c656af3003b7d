/*
 * Runs the loop that decides when the daemon has lost its browser or its node for long enough to
 * stop. init stores the shutdown steps, scales the grace to the check period and calls
 * start_watchdog, which spawns the loop if a watch is on. Each round sleeps, looks at the stream
 * counters, then asks the node. Each watch keeps its own start-of-absence time, so a healthy node
 * does not reset the browser's grace, nor the reverse.
 */
#include "autostop/watchdog.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "autostop/mode.hpp"
#include "chain/node_conf.hpp"
#include "chain/rpc_async.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/env.hpp"
#include "runtime/runtime.hpp"

namespace dozez::autostop {

namespace {

using Instant = runtime::Clock::time_point;

// At least the whole grace: 24.9 s of a 25 s grace do not count.
bool gone_long_enough(Instant since, Instant now, std::chrono::milliseconds gone_for) {
  return now - since >= gone_for;
}

std::string flag(bool on) { return on ? "true" : "false"; }

}  // namespace

std::chrono::milliseconds check_period() {
  const auto value = env::get("VESKS_AUTOSTOP_PERIOD_MS");
  if (!value) return kCheckPeriod;
  unsigned ms = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), ms);
  // from_chars takes no leading space or sign and stops at the first non-digit, so " 500", "+500"
  // and "500ms" all fall back to the default; "500" gives 500 ms.
  if (error != std::errc() || end != value->data() + value->size() || ms == 0 || ms > 5000) return kCheckPeriod;
  return std::chrono::milliseconds(ms);
}

boost::asio::awaitable<bool> node_answers() {
  // Read afresh each time: a restarted node with a new cookie is found again.
  auto config = co_await runtime::run_blocking([] { return chain::node_config(chain::node_datadir()); });
  if (!config) co_return false;
  auto answer = co_await chain::rpc_call_async(*config, std::nullopt, "getblockcount", nlohmann::json::array());
  co_return answer.has_value();
}

boost::asio::awaitable<void> watchdog(bool browser, bool node, OpenStreams streams, WatchdogContext context) {
  if (!context.clock) context.clock = runtime::steady_clock();
  if (!context.node_answers) context.node_answers = [] { return node_answers(); };
  if (!context.shutdown) {
    context.shutdown = [](std::string reason) { return shutdown(std::move(reason), MiningSwitch::off); };
  }
  // The reference stays valid because the context, taken by value, lives in the coroutine's frame
  // as long as the loop.
  runtime::Clock& clock = *context.clock;

  bool seen = false;
  std::uint64_t opened_before = 0;
  std::optional<Instant> zero_since;
  std::optional<Instant> fail_since;
  for (;;) {
    co_await runtime::sleep_for(clock, context.check_period);

    if (browser) {
      // The running total is read before the open count: a stream that comes and goes between the
      // two reads still shows as a changed total at the next look.
      const std::uint64_t opened = streams->opened.load();
      const bool visited = opened != opened_before;
      opened_before = opened;
      if (streams->open.load() > 0) {
        seen = true;
        zero_since.reset();
      } else if (seen || visited) {
        seen = true;
        const Instant now = clock.now();
        // A stream came and went since the last look: the count at zero starts again here.
        if (visited || !zero_since) zero_since = now;
        // With looks 5 s apart and a 25 s grace, a first look at zero at 15 s leads to the
        // shutdown at 40 s.
        if (gone_long_enough(*zero_since, now, context.gone_for)) {
          co_await context.shutdown(std::string(kBrowserClosed));
          co_return;
        }
      }
    }

    if (node) {
      if (co_await context.node_answers()) {
        fail_since.reset();
      } else {
        const Instant now = clock.now();
        // Only the first failure in a row sets the start; one answer clears it.
        if (!fail_since) fail_since = now;
        if (gone_long_enough(*fail_since, now, context.gone_for)) {
          co_await context.shutdown(std::string(kNodeWentAway));
          co_return;
        }
      }
    }
  }
}

bool start_watchdog(const boost::asio::any_io_executor& executor, OpenStreams streams,
                    const std::filesystem::path& data_dir, WatchdogContext context) {
  const Mode watches = mode(data_dir);
  if (!watches.browser && !watches.node) return false;
  console::progress("autostop enabled (browser=" + flag(watches.browser) + ", node=" + flag(watches.node) + ")");
  runtime::spawn(executor, watchdog(watches.browser, watches.node, std::move(streams), std::move(context)),
                 "autostop watchdog");
  return true;
}

void init(const boost::asio::any_io_executor& executor, OpenStreams streams, const std::filesystem::path& data_dir,
          ShutdownSteps steps) {
  // Installed before the loop is spawned, since shutdown is fatal without the steps.
  install(std::move(steps));
  WatchdogContext context;
  context.check_period = check_period();
  // The ratio is 25 s / 5 s = 5, so a 200 ms period gives a 1000 ms grace.
  context.gone_for = context.check_period * (kGoneFor / kCheckPeriod);
  start_watchdog(executor, std::move(streams), data_dir, std::move(context));
}

}  // namespace dozez::autostop
