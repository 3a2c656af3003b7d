/*
 * Keeps the node side's in-memory records, each in a class with its data behind one named lock, a
 * process-wide instance made on first use and free functions that forward to it. Labels, broadcast
 * txids and waiting sightings go in and out through these. With a poisoned lock they drop the
 * write or answer as if empty, while the process check throws. Plain helpers recognise the node's
 * process and add up output values.
 */
#include "node/registries.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "platform/processes.hpp"
#include "runtime/fatal.hpp"
#include "text/text.hpp"

namespace dozez::node {

// ---- own transactions ----

OwnTxRegistry::OwnTxRegistry(ClockFn clock)
    : clock_(std::move(clock)), entries_("own-transaction registry") {}

// Whole seconds, cut down: an age of 7199.9 s gives 7199 and is kept by label, 7200 s is dropped.
// A negative difference gives 0 instead of a huge unsigned number.
std::uint64_t OwnTxRegistry::age_secs(Clock::time_point now, const Entry& entry) const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - entry.recorded_at);
  return secs.count() > 0 ? static_cast<std::uint64_t>(secs.count()) : 0;
}

void OwnTxRegistry::label(std::string_view label, std::string_view txid) {
  auto entries = entries_.lock_unless_poisoned();
  if (!entries) return;
  const auto now = clock_();
  std::erase_if(**entries,
                [&](const auto& item) { return age_secs(now, item.second) >= kExpirySecs; });
  (**entries)[std::string(txid)] = Entry{std::string(label), now};
}

std::optional<std::string> OwnTxRegistry::find(std::string_view txid) {
  auto entries = entries_.lock_unless_poisoned();
  if (!entries) return std::nullopt;
  auto it = (*entries)->find(std::string(txid));
  if (it == (*entries)->end()) return std::nullopt;
  return it->second.label;
}

std::vector<OwnTxRow> OwnTxRegistry::rows() {
  std::vector<OwnTxRow> rows;
  {
    auto entries = entries_.lock_unless_poisoned();
    if (!entries) return rows;
    const auto now = clock_();
    rows.reserve((*entries)->size());
    for (const auto& [txid, entry] : **entries) {
      rows.push_back(OwnTxRow{txid, entry.label, age_secs(now, entry)});
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const OwnTxRow& a, const OwnTxRow& b) { return a.age_secs < b.age_secs; });
  return rows;
}

OwnTxRegistry& own_tx_registry() {
  static OwnTxRegistry registry;
  return registry;
}

void label_tx(std::string_view label, std::string_view txid) {
  own_tx_registry().label(label, txid);
}

std::optional<std::string> tx_label(std::string_view txid) {
  return own_tx_registry().find(txid);
}

std::vector<OwnTxRow> own_txs() { return own_tx_registry().rows(); }

// ---- own broadcasts ----

OwnBroadcasts::OwnBroadcasts() : kept_("own broadcasts") {}

// Each call appends to `order` and moves the txid's stamp on, so an earlier note of the same txid
// turns stale in place and need not be searched for. Noting a, b, a gives order (a,0), (b,1),
// (a,2) and stamps a=2, b=1, which makes (a,0) stale.
void OwnBroadcasts::note(std::string_view txid) {
  auto kept = kept_.lock_unless_poisoned();
  if (!kept) return;
  Kept& k = **kept;
  const std::uint64_t stamp = k.next++;
  k.stamps[std::string(txid)] = stamp;
  k.order.emplace_back(txid, stamp);
  const auto live = [&](const std::pair<std::string, std::uint64_t>& note) {
    const auto found = k.stamps.find(note.first);
    return found != k.stamps.end() && found->second == note.second;
  };
  // Counts distinct txids, not notes. A stale front note is popped without touching `stamps`,
  // because a later note still stands for its txid. Each stamped txid has a live note in `order`,
  // so the queue cannot run empty here.
  while (k.stamps.size() > kCapacity) {
    if (live(k.order.front())) k.stamps.erase(k.order.front().first);
    k.order.pop_front();
  }
  // A txid noted over and over leaves stale notes behind: drop them before they pile up.
  if (k.order.size() > 2 * kCapacity) std::erase_if(k.order, [&](const auto& note) { return !live(note); });
}

bool OwnBroadcasts::contains(std::string_view txid) {
  auto kept = kept_.lock_unless_poisoned();
  if (!kept) return false;
  return (*kept)->stamps.contains(std::string(txid));
}

OwnBroadcasts& own_broadcasts() {
  static OwnBroadcasts broadcasts;
  return broadcasts;
}

void note_own_broadcast(std::string_view txid) { own_broadcasts().note(txid); }
bool is_own_broadcast(std::string_view txid) { return own_broadcasts().contains(txid); }

// ---- mempool sightings ----

IncomingPaymentQueue::IncomingPaymentQueue() : items_("incoming-payment queue") {}

Push IncomingPaymentQueue::push(MempoolSighting sighting) {
  auto items = items_.lock_unless_poisoned();
  if (!items) return Push::poisoned;
  // mempool_listing takes Push::full as a reason to leave the payment unlabelled, so that a later
  // request offers it again.
  if ((*items)->size() >= kCapacity) return Push::full;
  (*items)->push_back(std::move(sighting));
  return Push::queued;
}

std::vector<MempoolSighting> IncomingPaymentQueue::take() {
  auto items = items_.lock_unless_poisoned();
  if (!items) return {};
  return std::exchange(**items, {});
}

IncomingPaymentQueue& incoming_payment_queue() {
  static IncomingPaymentQueue queue;
  return queue;
}

Push push_mempool_sighting(MempoolSighting sighting) {
  return incoming_payment_queue().push(std::move(sighting));
}

std::vector<MempoolSighting> take_mempool_sightings() { return incoming_payment_queue().take(); }

// ---- node process check ----

bool mentions_node_image(std::string_view text) {
  // Only `text` is lowered, so the stem must itself be lower-case or nothing would match.
  return text::ascii_lower(text).find(kNodeImageStem) != std::string::npos;
}

bool lists_node(const std::vector<platform::ProcessInfo>& processes) {
  for (const auto& process : processes) {
    // Of the image path only the file name counts, so a program run from a folder named like the
    // node is no match.
    if (mentions_node_image(process.name) ||
        mentions_node_image(std::filesystem::path(process.image).filename().string())) {
      return true;
    }
  }
  return false;
}

bool node_process_listed() { return lists_node(platform::list_processes()); }

ProcessCheck::ProcessCheck(std::function<bool()> probe, ClockFn clock)
    : probe_(std::move(probe)), clock_(std::move(clock)), cache_("node process cache") {}

bool ProcessCheck::running() {
  auto cache = cache_.lock_unless_poisoned();
  // The failure ends the caller's request; its text leaves the lock unnamed.
  if (!cache) throw runtime::FatalError("the node process check failed earlier and is unusable");
  const auto now = clock_();
  // At 59 s the kept answer is returned, at 60 s a new probe runs. `last_check` is empty until a
  // probe has answered, so the first call probes.
  if ((*cache)->last_check && now - *(*cache)->last_check < kCacheFor) return (*cache)->running;
  const bool answer = probe_();
  (*cache)->last_check = now;
  (*cache)->running = answer;
  return answer;
}

ProcessCheck& node_process_check() {
  static ProcessCheck check;
  return check;
}

bool process_running() { return node_process_check().running(); }

// ---- transaction explanation ----

double sum_output_values(const nlohmann::json& values) {
  double sum = 0.0;
  if (!values.is_array()) return sum;
  for (const auto& output : values) {
    if (!output.is_object()) continue;
    auto value = output.find("value");
    // A "value" written as text adds nothing: 1.5, "2" and 0.25 give 1.75.
    if (value != output.end() && value->is_number()) sum += value->get<double>();
  }
  return sum;
}

}  // namespace dozez::node
