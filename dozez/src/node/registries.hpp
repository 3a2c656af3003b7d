#pragma once
// Small process-wide records shared by the node-facing parts of the daemon: the transactions
// the daemon itself produced (labelled for two hours), the mempool sightings waiting for the
// incoming-payment watcher, and whether the node's process is running. None is persisted.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/processes.hpp"
#include "runtime/named_mutex.hpp"

namespace dozez::node {

using Clock = std::chrono::steady_clock;
using ClockFn = std::function<Clock::time_point()>;

// ---- own transactions ----

struct OwnTxRow {
  std::string txid;
  std::string label;
  std::uint64_t age_secs = 0;
};

class OwnTxRegistry {
 public:
  static constexpr std::uint64_t kExpirySecs = 7200;

  explicit OwnTxRegistry(ClockFn clock = Clock::now);

  // Records (or re-records, with a fresh age) txid's label; entries two hours old are dropped
  // first. Does nothing when the registry's lock is poisoned.
  void label(std::string_view label, std::string_view txid);
  // The label, also of an entry past its age that no write has dropped yet.
  std::optional<std::string> find(std::string_view txid);
  // Every entry, youngest first. Removes nothing.
  std::vector<OwnTxRow> rows();

 private:
  struct Entry {
    std::string label;
    Clock::time_point recorded_at;
  };
  std::uint64_t age_secs(Clock::time_point now, const Entry& entry) const;

  ClockFn clock_;
  runtime::NamedMutex<std::unordered_map<std::string, Entry>> entries_;
};

// The daemon's registry (created on first use).
OwnTxRegistry& own_tx_registry();
void label_tx(std::string_view label, std::string_view txid);
std::optional<std::string> tx_label(std::string_view txid);
std::vector<OwnTxRow> own_txs();

// ---- own broadcasts ----

// The txids the daemon itself broadcast, newest kept: unlike the labels they do not expire, so
// the incoming-payment watcher never takes a Vesk's own coin for money received.
class OwnBroadcasts {
 public:
  static constexpr std::size_t kCapacity = 4096;

  OwnBroadcasts();
  // Adds txid as the newest (an entry already there is moved up); past kCapacity the oldest
  // goes. Does nothing when the lock is poisoned.
  void note(std::string_view txid);
  bool contains(std::string_view txid);

 private:
  struct Kept {
    // Every note, oldest first, with its stamp; a note older than its txid's stamp is stale.
    std::deque<std::pair<std::string, std::uint64_t>> order;
    std::unordered_map<std::string, std::uint64_t> stamps;  // txid → the stamp of its newest note
    std::uint64_t next = 0;
  };
  runtime::NamedMutex<Kept> kept_;
};

OwnBroadcasts& own_broadcasts();
void note_own_broadcast(std::string_view txid);
bool is_own_broadcast(std::string_view txid);

// ---- mempool sightings ----

struct MempoolSighting {
  std::string address;
  std::uint64_t sats = 0;
  std::string txid;
};

// What became of a pushed sighting.
enum class Push { queued, full, poisoned };

class IncomingPaymentQueue {
 public:
  static constexpr std::size_t kCapacity = 32;

  IncomingPaymentQueue();
  // Appends in arrival order; a sighting that finds the queue full (or its lock poisoned) is
  // dropped, and the caller is told which.
  Push push(MempoolSighting sighting);
  // Everything waiting, in arrival order, leaving the queue empty.
  std::vector<MempoolSighting> take();

 private:
  runtime::NamedMutex<std::vector<MempoolSighting>> items_;
};

IncomingPaymentQueue& incoming_payment_queue();
Push push_mempool_sighting(MempoolSighting sighting);
std::vector<MempoolSighting> take_mempool_sightings();

// ---- node process check ----

// The executable the node runs as; the check looks for its stem.
inline constexpr std::string_view kNodeImage = "bchn_morly.exe";
inline constexpr std::string_view kNodeImageStem = "bchn_morly";

// Whether a text naming processes (a process listing, an image name) mentions the node's
// image, in any letter case.
bool mentions_node_image(std::string_view text);

// Whether one of these processes is the node (by process name or executable name).
bool lists_node(const std::vector<platform::ProcessInfo>& processes);

// Looks through the machine's process list for the node. Blocks while /proc is read.
bool node_process_listed();

// Remembers the answer of a probe for a minute, so callers that ask often cost one look per
// minute. The probe runs under the lock: concurrent askers wait for that one look.
class ProcessCheck {
 public:
  static constexpr std::chrono::seconds kCacheFor{60};

  explicit ProcessCheck(std::function<bool()> probe = node_process_listed,
                        ClockFn clock = Clock::now);

  // A probe that failed while the cache was held leaves it unusable: every later call ends
  // with runtime::FatalError (the calling request fails; the daemon keeps running).
  bool running();

 private:
  struct Cache {
    std::optional<Clock::time_point> last_check;
    bool running = false;
  };
  std::function<bool()> probe_;
  ClockFn clock_;
  runtime::NamedMutex<Cache> cache_;
};

ProcessCheck& node_process_check();
// Whether the node is running, looked at most once a minute. Blocks; call it where blocking
// is allowed.
bool process_running();

// ---- transaction explanation ----

// The sum of the numeric `value` members of the objects in `values` (a verbose transaction's
// `vout` array gives its output total in coins); anything else is skipped, and a value that
// is not an array gives zero.
double sum_output_values(const nlohmann::json& values);

}  // namespace dozez::node
