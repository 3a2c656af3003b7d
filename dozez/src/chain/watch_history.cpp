// The showing of an address's past to the node's watch wallet: every block from the Vesk's
// creation on, rescanned for the addresses the book owes it, and what the node says of it.
#include "chain/watch.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "chain/backend_forms.hpp"
#include "chain/rpc_async.hpp"
#include "chain/watch_book.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "text/text.hpp"

namespace dozez::chain {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRescanBusy = "currently rescanning";

// Whether an answer about a rescan says the node has pruned the blocks it needs.
bool says_pruned(std::string_view error) { return text::ascii_lower(error).find("prun") != std::string::npos; }

// One "importmulti" request: `address` watched under `label`, its past from `since` on.
Json history_request(const std::string& address, const std::string& label, std::int64_t since) {
  return Json{{"scriptPubKey", Json{{"address", address}}}, {"timestamp", since}, {"watchonly", true},
              {"label", label}};
}

// What one request's answer says: shown, pruned (the error's text), or failed (its text).
struct Showing {
  std::vector<std::string> shown;
  std::vector<std::pair<std::string, std::string>> pruned;
  std::vector<std::pair<std::string, std::string>> failed;
};

Showing read_showing(const Json& answer, const std::vector<std::string>& addresses) {
  Showing out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const Json row = answer.is_array() && i < answer.size() ? answer[i] : Json();
    if (row.is_object() && row.value("success", Json()) == Json(true)) {
      out.shown.push_back(addresses[i]);
      continue;
    }
    const Json error = row.is_object() ? row.value("error", Json()) : Json();
    const Json message = error.is_object() ? error.value("message", Json()) : Json();
    std::string why = message.is_string() ? message.get<std::string>() : std::string("importmulti gave no answer for it");
    (says_pruned(why) ? out.pruned : out.failed).emplace_back(addresses[i], std::move(why));
  }
  return out;
}

// Shows the watch wallet the past of every address the book owes it that was imported in this
// run: one "importmulti" with the Vesk's creation as the timestamp, rescanning, asked again while
// the wallet rescans already. Each address the node says it showed leaves the book and the
// owed file; one whose blocks are pruned is counted so (said once); any other failure is tried
// again at an import some minutes later. Runs on its own copy of the node's handle, one at a
// time: the import that started it does not wait for it.
boost::asio::awaitable<void> show_history(std::shared_ptr<const NodeConfig> config) {
  const std::shared_ptr<WatchState> state = config->watch;
  runtime::Clock& clock = *state->clock;
  const std::int64_t since = state->history_since > 0 ? state->history_since : kHistoryFloor;
  for (;;) {
    std::vector<std::string> addresses;
    Json requests = Json::array();
    if (auto book = state->book.lock_unless_poisoned()) {
      for (const auto& address : (*book)->history_owed) {
        const auto label = (*book)->labels.find(address);
        if (label == (*book)->labels.end() || (*book)->history_pruned.contains(address)) continue;
        addresses.push_back(address);
        requests.push_back(history_request(address, label->second, since));
      }
    }
    if (addresses.empty()) break;
    const auto answer = co_await when_free(clock, "importmulti", kRescanBusy, [&] {
      Json params = Json::array();
      params.push_back(requests);
      params.push_back(Json{{"rescan", true}});
      return rpc_call_async(*config, std::string(kWatchWallet), "importmulti", std::move(params),
                            std::chrono::duration_cast<std::chrono::milliseconds>(kUtxoScanTimeout));
    });
    if (!answer) {
      forget_if_unloaded(*config, answer.error(), "importmulti");
      console::failure("showing the node's watch wallet the past of " + joined(addresses) + " failed: " +
                       answer.error() + " — tried again in a few minutes");
      if (auto book = state->book.lock_unless_poisoned()) (*book)->history_retry_at = clock.now() + kLookUpRetry;
      break;
    }
    const Showing showing = read_showing(*answer, addresses);
    if (auto book = state->book.lock_unless_poisoned()) {
      for (const auto& a : showing.shown) (*book)->history_owed.erase(a);
      for (const auto& [a, why] : showing.pruned) (*book)->history_pruned.insert(a);
      if (!showing.failed.empty()) (*book)->history_retry_at = clock.now() + kLookUpRetry;
    }
    if (!showing.shown.empty()) {
      console::progress("the node's watch wallet was shown the past of " + joined(showing.shown) +
                        " since the Vesk's creation");
      if (const auto unwritten = co_await write_owed(*config, showing.shown)) tell_unwritten(*config, *unwritten);
    }
    if (!showing.pruned.empty() && !state->pruned_said.exchange(true)) {
      // Said once: every later showing on this node meets the same pruned blocks.
      console::failure("showing the node's watch wallet the past of " + showing.pruned.front().first + " failed: " +
                       showing.pruned.front().second +
                       " — the node has pruned those blocks, so its wallet cannot list the coins a scan found in "
                       "them (they stay listed from the scan, each checked unspent with the node), and a token "
                       "whose making it cannot show is not taken for the Vesk's own");
    }
    for (const auto& [a, why] : showing.failed) {
      console::failure("showing the node's watch wallet the past of " + a + " failed: " + why +
                       " — tried again in a few minutes");
    }
    if (!showing.failed.empty()) break;
  }
  std::lock_guard lock(state->history_done.mutex());
  state->history_running.store(false);
  state->history_done.notify_all_locked();
}

}  // namespace

boost::asio::awaitable<void> start_history(const NodeConfig& config) {
  const std::shared_ptr<WatchState> state = config.watch;
  bool due = false;
  if (auto book = state->book.lock_unless_poisoned()) {
    const auto& b = **book;
    due = !b.history_owed.empty() && (!b.history_retry_at || state->clock->now() >= *b.history_retry_at);
  }
  if (!due || state->history_running.exchange(true)) co_return;
  if (auto book = state->book.lock_unless_poisoned()) (*book)->history_retry_at.reset();
  auto copy = std::make_shared<const NodeConfig>(
      NodeConfig{config.url, config.credentials, http_client::Client(config.client.options()), state});
  const auto executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(runtime::without_strand(executor), show_history(std::move(copy)), "the watch wallet's past");
}

WatchHistory watch_history(ChainBackend& backend, const std::string& address) {
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (node == nullptr) return WatchHistory::Shown;
  if (!node->config.watch) return WatchHistory::Owed;
  auto book = node->config.watch->book.lock_unless_poisoned();
  if (!book) return WatchHistory::Owed;
  if ((*book)->history_pruned.contains(address)) return WatchHistory::Pruned;
  if ((*book)->history_owed.contains(address) || !(*book)->watched.contains(address)) return WatchHistory::Owed;
  return WatchHistory::Shown;
}

boost::asio::awaitable<WatchHistory> await_history(ChainBackend& backend, const std::string& address) {
  const WatchHistory now = watch_history(backend, address);
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (now != WatchHistory::Owed || node == nullptr || !node->config.watch) co_return now;
  const std::shared_ptr<WatchState> state = node->config.watch;
  co_await start_history(node->config);
  (void)co_await runtime::with_timeout(state->history_done.wait_until([&] { return !state->history_running.load(); }),
                                       kHistoryWait);
  co_return watch_history(backend, address);
}

}  // namespace dozez::chain
