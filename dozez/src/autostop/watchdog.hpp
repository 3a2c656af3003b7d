#pragma once
// The autostop watchdog: every 5 s it looks at the event streams (the browser watch) and asks
// the node for its block count (the node watch), and shuts the daemon down once either has been
// gone for 25 whole seconds. A stream opened since the last look counts as seen however short it
// was, and the grace then runs from that look. A daemon whose UI was never opened is never
// stopped by the browser watch; the node watch needs no earlier success.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "autostop/shutdown.hpp"
#include "runtime/clock.hpp"
#include "runtime/open_count.hpp"

namespace dozez::autostop {

inline constexpr std::chrono::seconds kCheckPeriod{5};
inline constexpr std::chrono::seconds kGoneFor{25};

inline constexpr std::string_view kBrowserClosed = "the browser closed";
inline constexpr std::string_view kNodeWentAway = "the node went away";

using OpenStreams = std::shared_ptr<const runtime::OpenCount>;

struct WatchdogContext {
  std::shared_ptr<runtime::Clock> clock = runtime::steady_clock();
  // How often the watches look, and how long a watch must miss its peer before the shutdown.
  std::chrono::milliseconds check_period = kCheckPeriod;
  std::chrono::milliseconds gone_for = kGoneFor;
  // Whether the node answers now; node_answers() when unset.
  std::function<boost::asio::awaitable<bool>()> node_answers;
  // autostop::shutdown with mining switched off when unset.
  std::function<boost::asio::awaitable<void>(std::string reason)> shutdown;
};

// VESKS_AUTOSTOP_PERIOD_MS, whole milliseconds from 1 to 5000, shortens the check period so that
// the process tests need not wait the real grace; the boot step keeps the grace at five periods.
// Unset or anything else: kCheckPeriod.
std::chrono::milliseconds check_period();

// The node found afresh (its bitcoin.conf, then its credentials) answers "getblockcount" with a
// result. Any failure on the way is false.
boost::asio::awaitable<bool> node_answers();

// The loop; it ends only where the shutdown it asks for returns (tests).
boost::asio::awaitable<void> watchdog(bool browser, bool node, OpenStreams streams, WatchdogContext context = {});

// With the watches VESKS_AUTOSTOP asks for (autostop::mode on `data_dir`): none gives false and
// nothing else; otherwise the "autostop enabled" line and the watchdog spawned on `executor`.
bool start_watchdog(const boost::asio::any_io_executor& executor, OpenStreams streams,
                    const std::filesystem::path& data_dir, WatchdogContext context = {});

// The boot step: the daemon's shutdown steps installed (self-update needs them with no watch
// too), then start_watchdog with the daemon's own clock, node and shutdown, and check_period().
void init(const boost::asio::any_io_executor& executor, OpenStreams streams, const std::filesystem::path& data_dir,
          ShutdownSteps steps);

}  // namespace dozez::autostop
