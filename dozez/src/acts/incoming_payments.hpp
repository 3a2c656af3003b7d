#pragma once
// The incoming-payment watcher: every few seconds it takes the payments the mempool view saw reach
// a loaded Vesk's address, sets aside the Vesk's own change and the daemon's own broadcasts, and
// tells the Vesk of the rest: a memory line, a label, and a life event for its mind.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "node/registries.hpp"
#include "runtime/clock.hpp"
#include "world/chain_pulse.hpp"
#include "world/world.hpp"

namespace dozez::acts {

inline constexpr std::chrono::seconds kWatchPeriod{5};
inline constexpr std::size_t kInputsExamined = 8;
inline constexpr std::size_t kShortTxidChars = 12;
// A stranger's stream of tiny payments must not run up the owner's model bill: one life event
// per Vesk in this time, however many payments arrive.
inline constexpr std::chrono::minutes kPaymentEventSpacing{1};

// The loaded Worlds in their registry order; none while the vault is locked.
using LoadedWorlds = std::function<std::vector<world::WorldPtr>()>;

struct WatcherSources {
  LoadedWorlds worlds;
  node::IncomingPaymentQueue* sightings = nullptr;  // the daemon's queue when null
  std::shared_ptr<runtime::Clock> clock = runtime::steady_clock();
  world::ChainReads reads = world::system_chain_reads();
};

// "Real money just arrived …": what the mind is told of one payment.
std::string payment_life_event(std::uint64_t sats, std::string_view txid);

class IncomingPaymentWatcher {
 public:
  explicit IncomingPaymentWatcher(WatcherSources sources);

  // One pass: every queued sighting taken and handled in order. While no World is loaded the
  // queue is left as it is.
  boost::asio::awaitable<void> pass();

 private:
  enum class Kind { change, incoming };

  boost::asio::awaitable<void> handle(const node::MempoolSighting& sighting,
                                      const std::vector<world::WorldPtr>& worlds);
  boost::asio::awaitable<Kind> classify(world::World& world, const std::string& txid);
  // Whether the life event may go out now; counts it when it may.
  bool event_due(const std::string& vesk_id);

  WatcherSources sources_;
  std::unordered_map<std::string, runtime::Clock::time_point> last_event_;  // by Vesk id
};

// The task: a pass every kWatchPeriod, the first kWatchPeriod after the start. Never returns.
boost::asio::awaitable<void> incoming_payment_watcher(WatcherSources sources);

}  // namespace dozez::acts
