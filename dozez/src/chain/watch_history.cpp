// The showing of an address's past to the node's watch wallet: every block from the Vesk's
// creation on, rescanned for the addresses the book owes it, and what the node says of it.
#include "chain/watch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "chain/backend_forms.hpp"
#include "chain/rpc_async.hpp"
#include "chain/watch_book.hpp"
#include "json/read.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "text/text.hpp"

namespace dozez::chain {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRescanBusy = "currently rescanning";
// How long the daemon waits before it asks the node again whether its rescan still runs.
constexpr std::chrono::seconds kRescanPoll{15};
// A rescan from a time reads the blocks from two hours before it on, as the node has it.
constexpr std::int64_t kRescanLeeway = 7200;

// The daemon's calls that take the watch wallet's rescan on a node ("importmulti" with a rescan:
// the asks of a past, and the questions whether a rescan runs), across every Vesk's handle of
// that node. The node runs one rescan at a time and refuses the others while it does, so its
// refusal says that a lost ask's rescan runs only where no other call of the daemon's could be
// the one running: none under way beside the question, and no other ask lost and not yet seen
// over. A leaf lock.
class RescanCalls {
 public:
  // A call to the node at `url` about to go out: its number.
  std::uint64_t begin(const std::string& url) {
    std::lock_guard lock(mutex_);
    Node& node = nodes_[url];
    const std::uint64_t n = ++node.begun;
    const bool others = !node.open.empty();
    for (auto& [m, met] : node.open) met = true;
    node.open.emplace(n, others);
    return n;
  }
  // Call `n` has ended. An ask whose answer was lost (`lost`) may run on in the node until a
  // question finds the node free.
  void end(const std::string& url, std::uint64_t n, bool lost) {
    std::lock_guard lock(mutex_);
    Node& node = nodes_[url];
    node.open.erase(n);
    if (lost) node.lost.emplace(n, node.begun);
  }
  // Whether question `n`, still under way, has met no other call of the daemon's, and the only
  // ask lost and not seen over is `mine`.
  bool alone(const std::string& url, std::uint64_t n, std::uint64_t mine) const {
    std::lock_guard lock(mutex_);
    const auto node = nodes_.find(url);
    if (node == nodes_.end()) return false;
    const auto open = node->second.open.find(n);
    return open != node->second.open.end() && !open->second && node->second.lost.size() == 1 &&
           node->second.lost.contains(mine);
  }
  // Question `n` found the node free of any rescan: every ask lost before it went out is over.
  void found_free(const std::string& url, std::uint64_t n) {
    std::lock_guard lock(mutex_);
    std::erase_if(nodes_[url].lost, [&](const auto& lost) { return lost.second < n; });
  }
  // Whether an ask may run on in the node at `url` that no question has yet found over.
  bool any_lost(const std::string& url) {
    std::lock_guard lock(mutex_);
    return !nodes_[url].lost.empty();
  }

 private:
  struct Node {
    std::uint64_t begun = 0;
    std::map<std::uint64_t, bool> open;  // the calls under way: whether another met them
    // Lost asks: the calls begun when each was lost. Until a question finds the node free, one of
    // an earlier run of the daemon's (number 0) may run on.
    std::map<std::uint64_t, std::uint64_t> lost{{0, 0}};
  };
  mutable std::mutex mutex_;
  std::map<std::string, Node> nodes_;
};

RescanCalls& rescan_calls() {
  static RescanCalls calls;
  return calls;
}

// One rescanning call of the daemon's to a node, counted under way while this lives.
class RescanCall {
 public:
  explicit RescanCall(const std::string& url) : url_(url), n_(rescan_calls().begin(url_)) {}
  RescanCall(const RescanCall&) = delete;
  RescanCall& operator=(const RescanCall&) = delete;
  ~RescanCall() { rescan_calls().end(url_, n_, lost_); }
  std::uint64_t number() const { return n_; }
  // An ask that ended without an answer: its rescan may run on.
  void lost() { lost_ = true; }
  // Whether this question met no other call, and `mine` is the only ask lost and not seen over.
  bool alone(std::uint64_t mine) const { return rescan_calls().alone(url_, n_, mine); }
  // This question found the node free of any rescan.
  void found_free() const { rescan_calls().found_free(url_, n_); }

 private:
  std::string url_;
  std::uint64_t n_;
  bool lost_ = false;
};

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

// Wakes whoever waits for the book's word on a past (await_history) to look again.
void tell_waiters(WatchState& state) {
  std::lock_guard lock(state.history_done.mutex());
  state.history_done.notify_all_locked();
}

// The console line for pruned blocks, said once: every later showing on this node meets the same.
void tell_pruned(WatchState& state, const std::string& address, const std::string& why) {
  if (state.pruned_said.exchange(true)) return;
  console::failure("showing the node's watch wallet the past of " + address + " failed: " + why +
                   " — the node has pruned those blocks, so its wallet cannot list the coins a scan found in "
                   "them (they stay listed from the scan, each checked unspent with the node), and a token "
                   "whose making it cannot show is not taken for the Vesk's own");
}

// Whether `error` is a call's end that leaves the request running in the node for all the
// daemon knows: the connection was made and no answer came (a time-out, a cut). No connection
// (the client's connect limit, libcurl's words for a refused or unresolved one), or an answer
// of any kind, is none.
bool answer_lost(std::string_view error) {
  constexpr std::string_view unreachable = "node unreachable: ";
  if (!error.starts_with(unreachable)) return false;
  const std::string_view why = error.substr(unreachable.size());
  return !why.starts_with("connect timed out") && why.find("Failed to connect") == std::string_view::npos &&
         why.find("Couldn't connect") == std::string_view::npos && why.find("resolve") == std::string_view::npos;
}

// Whether `error` says the node cannot answer just now: no answer came (it is down, silent, or cut
// the call) or it is still starting (-28 while it loads its block index or its wallets).
bool node_away(std::string_view error) {
  if (error.starts_with("node unreachable: ")) return true;
  const auto colon = error.find(": ");
  if (colon == std::string_view::npos) return false;
  const auto value = node_error(error, error.substr(0, colon));
  return value && value->is_object() && value->value("code", Json()) == Json(-28);
}

// The pauses between questions to a node that does not answer: short at first, as a restart
// takes seconds, growing to about a minute for a node that stays away.
constexpr std::chrono::seconds kAwayFirst{2};
constexpr std::chrono::seconds kAwayLongest{60};

// What the node says of the watch wallet's rescan: none runs, or one does, and when the node
// tells it, `seconds` since it began and `progress` (0 to 1) of the way through. `ours`: the one
// running can only be the lost ask asked about.
struct Rescan {
  bool running = false;
  std::optional<std::uint64_t> seconds;
  std::optional<double> progress;
  bool ours = false;
};

// Asked of "getwalletinfo" where the node reports a rescan there ("scanning"). Bitcoin Cash Node
// does not: there a call that takes the wallet's rescan and scans nothing, an "importmulti" of no
// requests with a rescan, answers at once when none runs and is refused while one does. `mine`:
// the lost ask whose rescan it may be.
boost::asio::awaitable<std::expected<Rescan, std::string>> rescan_now(const NodeConfig& config,
                                                                      std::optional<std::uint64_t> mine) {
  const RescanCall question(config.url);
  const auto running = [&](std::optional<std::uint64_t> seconds, std::optional<double> progress) {
    return Rescan{true, seconds, progress, mine && question.alone(*mine)};
  };
  const auto free = [&] {
    question.found_free();
    return Rescan{};
  };
  const auto info = co_await rpc_call_async(config, std::string(kWatchWallet), "getwalletinfo", Json::array());
  if (!info) {
    forget_if_unloaded(config, info.error(), "getwalletinfo");
    co_return std::unexpected(info.error());
  }
  const Json scanning = info->is_object() ? info->value("scanning", Json()) : Json();
  if (scanning == Json(false)) co_return free();
  if (scanning.is_object()) {
    const Json progress = scanning.value("progress", Json());
    co_return running(json::non_negative_integer(scanning.value("duration", Json())),
                      progress.is_number() ? std::optional(progress.get<double>()) : std::nullopt);
  }
  Json params = Json::array();
  params.push_back(Json::array());
  params.push_back(Json{{"rescan", true}});
  const auto probe = co_await rpc_call_async(config, std::string(kWatchWallet), "importmulti", std::move(params));
  if (probe) co_return free();
  if (busy(probe.error(), "importmulti", kRescanBusy)) co_return running(std::nullopt, std::nullopt);
  forget_if_unloaded(config, probe.error(), "importmulti");
  co_return std::unexpected(probe.error());
}

// " (37% done, 12 minutes in)", or nothing where the node does not tell.
std::string rescan_words(const Rescan& rescan) {
  if (!rescan.seconds || !rescan.progress) return {};
  const auto percent = static_cast<int>(std::clamp(*rescan.progress, 0.0, 1.0) * 100.0);
  const std::uint64_t seconds = *rescan.seconds;
  const std::uint64_t minutes = seconds / 60;
  return " (" + std::to_string(percent) + "% done, " +
         (minutes > 0 ? std::to_string(minutes) + " minute" + (minutes == 1 ? "" : "s")
                      : std::to_string(seconds) + " second" + (seconds == 1 ? "" : "s")) +
         " in)";
}

// Returns once the wallet's rescan has ended (at once when none runs), asking the node again
// after each pause. `mine`: the lost ask of `addresses` whose rescan it may be; each time the
// node is seen running it, `seen` is called, and the first time it is said on the console. None:
// another's rescan, waited for in silence. The error text of a question the node did not answer.
template <class Seen>
boost::asio::awaitable<std::optional<std::string>> rescan_ended(const NodeConfig& config,
                                                                const std::vector<std::string>& addresses,
                                                                std::optional<std::uint64_t> mine, Seen seen) {
  bool said = false;
  for (;;) {
    if (watch_ended(*config.watch)) co_return std::string(kWatchEnded);
    const auto now = co_await rescan_now(config, mine);
    if (!now) co_return now.error();
    if (!now->running) co_return std::nullopt;
    if (now->ours) {
      seen();
      if (!said) {
        said = true;
        console::progress("my node is still rescanning its watch wallet for the past of " + joined(addresses) +
                          rescan_words(*now) + " — the past counts as shown once the node has ended it");
      }
    }
    co_await runtime::sleep_for(*config.watch->clock, kRescanPoll);
  }
}

// The time of block `height`, from its header (kept for pruned blocks too).
boost::asio::awaitable<std::expected<std::int64_t, std::string>> block_time(const NodeConfig& config,
                                                                            std::uint64_t height) {
  Json params = Json::array();
  params.push_back(height);
  const auto hash = co_await rpc_call_async(config, std::nullopt, "getblockhash", std::move(params));
  if (!hash) co_return std::unexpected(hash.error());
  if (!hash->is_string()) co_return std::unexpected(std::string("getblockhash returned no hash"));
  Json header_params = Json::array();
  header_params.push_back(*hash);
  const auto header = co_await rpc_call_async(config, std::nullopt, "getblockheader", std::move(header_params));
  if (!header) co_return std::unexpected(header.error());
  const Json time = header->is_object() ? header->value("time", Json()) : Json();
  if (!time.is_number_integer()) co_return std::unexpected(std::string("getblockheader gave no time"));
  co_return time.get<std::int64_t>();
}

// Why a rescan from `since` could not have read every block it needed: the node has pruned a
// block it would have read (one below its prune height that is no more than the node's two
// hours of leeway older than `since`). Nothing when it keeps them all.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> pruned_past(const NodeConfig& config,
                                                                                           std::int64_t since) {
  const auto info = co_await rpc_call_async(config, std::nullopt, "getblockchaininfo", Json::array());
  if (!info) co_return std::unexpected(info.error());
  if (!info->is_object() || info->value("pruned", Json()) != Json(true)) co_return std::nullopt;
  const auto height = json::non_negative_integer(info->value("pruneheight", Json()));
  if (!height) co_return std::unexpected(std::string("getblockchaininfo gave no pruneheight"));
  if (*height == 0) co_return std::nullopt;
  const auto last_gone = co_await block_time(config, *height - 1);
  if (!last_gone) co_return std::unexpected(last_gone.error());
  if (*last_gone < since - kRescanLeeway) co_return std::nullopt;
  co_return "the node keeps no block below height " + std::to_string(*height) +
      ", and the Vesk's past reaches below it";
}

// When the node started, from its "uptime" read now. The call's error text.
boost::asio::awaitable<std::expected<NodeStart, std::string>> node_start(const NodeConfig& config) {
  runtime::Clock& clock = *config.watch->clock;
  const auto asked = clock.now();
  const auto uptime = co_await rpc_call_async(config, std::nullopt, "uptime", Json::array());
  const auto answered = clock.now();
  if (!uptime) co_return std::unexpected(uptime.error());
  if (!uptime->is_number_integer()) co_return std::unexpected(std::string("uptime gave no number of seconds"));
  // The node counts whole seconds of its calendar clock, which a step moves, back too.
  const std::chrono::seconds up(uptime->get<std::int64_t>());
  co_return NodeStart{asked - up - std::chrono::seconds(1), answered - up};
}

// Whether the node read at `later` is the process read at `before`, on a clock that did not step,
// and was already up at `sent`.
bool up_throughout(const NodeStart& before, runtime::Clock::time_point sent, const NodeStart& later) {
  return before.earliest < later.latest && later.earliest < before.latest && later.latest <= sent;
}

// What became of a showing the node was asked for and never answered, once its rescan ended.
struct Settled {
  std::vector<std::string> shown;
  std::vector<std::pair<std::string, std::string>> pruned;     // with why
  std::vector<std::pair<std::string, std::string>> ask_again;  // with why
};

// Waits for the node's rescan of `asked` (lost asks, by address) to end, then judges what the
// node said of it. Only an ask the node was seen running, alone, and that the node (its uptime)
// did not restart since, ran to its end; anything else is asked again: an ask that never reached
// the node, one another rescan hid, one a restart cut short. A wallet that does not watch the
// address after it did not take the request; a node that pruned blocks the rescan needed could
// not show the past. The first unanswered question's error text.
boost::asio::awaitable<std::expected<Settled, std::string>> settle(const NodeConfig& config,
                                                                   const std::map<std::string, LostAsk>& asked,
                                                                   std::int64_t since) {
  WatchState& state = *config.watch;
  std::vector<std::string> addresses;
  std::optional<std::uint64_t> mine;  // none when several asks are lost: no refusal tells them apart
  for (const auto& [address, ask] : asked) {
    addresses.push_back(address);
    mine = addresses.size() == 1 || mine == ask.call ? std::optional(ask.call) : std::nullopt;
  }
  const auto seen = [&] {
    if (auto book = state.book.lock_unless_poisoned()) {
      for (auto& [address, ask] : (*book)->history_asked) {
        if (ask.call == mine) ask.seen_running = true;
      }
    }
  };
  if (auto unanswered = co_await rescan_ended(config, addresses, mine, seen)) {
    co_return std::unexpected(std::move(*unanswered));
  }
  std::map<std::string, LostAsk> now;
  if (auto book = state.book.lock_unless_poisoned()) {
    for (const auto& [address, ask] : asked) {
      const auto at = (*book)->history_asked.find(address);
      if (at != (*book)->history_asked.end() && at->second.call == ask.call) now.emplace(address, at->second);
    }
  }

  // The node up, on a clock that did not step, from before the ask to its end.
  std::optional<NodeStart> started;
  if (std::any_of(now.begin(), now.end(), [](const auto& a) { return a.second.seen_running && a.second.start; })) {
    auto read = co_await node_start(config);
    if (!read) co_return std::unexpected(std::move(read.error()));
    started = *read;
  }

  Settled out;
  std::vector<std::string> done;
  for (const auto& [address, ask] : now) {
    if (!ask.seen_running) {
      out.ask_again.emplace_back(address, "the node never said it ran the rescan of its watch wallet asked for the "
                                          "past of " +
                                              address + " (its answer was lost)");
      continue;
    }
    if (!ask.start || !up_throughout(*ask.start, ask.sent, *started)) {
      out.ask_again.emplace_back(address, "the node restarted since it was asked to rescan its watch wallet for the "
                                          "past of " +
                                              address + " (or it did not say, or the clock stepped), so that rescan "
                                                        "may have been cut short");
      continue;
    }
    const auto watches = co_await wallet_watches(config, address);
    if (!watches) co_return std::unexpected(watches.error());
    if (!*watches) {
      out.ask_again.emplace_back(
          address, "the node's watch wallet does not watch " + address + " after the rescan it was asked for");
      continue;
    }
    done.push_back(address);
  }
  if (done.empty()) co_return out;
  const auto pruned = co_await pruned_past(config, since);
  if (!pruned) co_return std::unexpected(pruned.error());
  for (auto& address : done) {
    if (*pruned) {
      out.pruned.emplace_back(std::move(address), **pruned);
    } else {
      out.shown.push_back(std::move(address));
    }
  }
  co_return out;
}

// The book's word on addresses the node showed, or could not show, their past; `still` says
// which of them count: those whose ask stands.
template <class Still>
void count_shown(WatchState& state, std::vector<std::string> shown, std::vector<std::pair<std::string, std::string>> pruned,
                 Still still) {
  if (auto book = state.book.lock_unless_poisoned()) {
    std::erase_if(shown, [&](const std::string& a) { return !still(**book, a); });
    std::erase_if(pruned, [&](const auto& p) { return !still(**book, p.first); });
    for (const auto& a : shown) {
      (*book)->history_owed.erase(a);
      (*book)->history_asked.erase(a);
      // Imported with its past (or found watched once the rescan ended): a wallet loaded again
      // since need not be asked.
      (*book)->watched.insert(a);
    }
    for (const auto& [a, why] : pruned) {
      (*book)->history_pruned.insert(a);
      (*book)->history_asked.erase(a);
    }
  }
  tell_waiters(state);
  if (!shown.empty()) {
    console::progress("the node's watch wallet was shown the past of " + joined(shown) + " since the Vesk's creation");
  }
  if (!pruned.empty()) tell_pruned(state, pruned.front().first, pruned.front().second);
}

void count_shown(WatchState& state, std::vector<std::string> shown,
                 std::vector<std::pair<std::string, std::string>> pruned) {
  count_shown(state, std::move(shown), std::move(pruned), [](const WatchBook&, const std::string&) { return true; });
}

// Whether every address owed a showing of its past, and each of the Vesk's own, has been
// imported in this run (an address owed from an earlier run waits for its import, which names its
// label) and no import is under way. Under history_done's mutex.
bool all_imported(WatchState& state) {
  if (watch_ended(state)) return true;
  if (state.importing > 0) return false;
  auto book = state.book.lock_unless_poisoned();
  if (!book) return true;
  const WatchBook& b = **book;
  const auto imported = [&](const std::string& a) { return b.labels.contains(a); };
  return std::all_of(b.own.begin(), b.own.end(), imported) &&
         std::all_of(b.history_owed.begin(), b.history_owed.end(), [&](const std::string& a) {
           return b.history_pruned.contains(a) || b.history_asked.contains(a) || imported(a);
         });
}

// Waits (kImportWait at most) until all_imported: one rescan then shows the past of every
// address owed it, not one after another.
boost::asio::awaitable<void> owed_imported(WatchState& state) {
  auto imported = state.history_done.wait_until([&] { return all_imported(state); });
  (void)co_await runtime::with_timeout(std::move(imported), kImportWait);
}

// Shows the watch wallet the past of every address the book owes it that was imported in this
// run: one "importmulti" with the Vesk's creation as the timestamp, rescanning; while the node
// rescans another's request the rescan is waited for and the showing asked again. A call that
// ends without an answer leaves the node rescanning, maybe: the ask is noted in the book (never
// in the file), the node is asked whether its rescan runs, and once it has ended, what it did
// (settle) — the same rescan is never asked for while it may run, and asked again unless the
// node said it ran. Each address the node says it showed leaves the book and the owed file; one
// whose blocks are pruned is counted so (said once); any other failure is tried again at an
// import some minutes later. Runs on its own copy of the node's handle, one at a time: the
// import that started it does not wait for it.
boost::asio::awaitable<void> show_history(std::shared_ptr<const NodeConfig> config) {
  const std::shared_ptr<WatchState> state = config->watch;
  runtime::Clock& clock = *state->clock;
  const std::int64_t since = state->history_since > 0 ? state->history_since : kHistoryFloor;
  const auto write = [&](std::vector<std::string> addresses) -> boost::asio::awaitable<void> {
    if (const auto unwritten = co_await write_owed(*config, std::move(addresses))) tell_unwritten(*config, *unwritten);
  };
  const auto retry_later = [&] {
    if (auto book = state->book.lock_unless_poisoned()) (*book)->history_retry_at = clock.now() + kLookUpRetry;
  };
  // A node that restarted has its wallet unloaded: loaded again once, and the round asked again.
  bool reloaded = false;
  const auto reload = [&] {
    if (reloaded || state->ready.load()) return false;
    reloaded = true;
    return true;
  };
  // A node that does not answer (down, silent, still starting) is asked again after a pause, said
  // once a time it is away: the round then goes on where it stood, its wallet loaded again if the
  // node forgot it meanwhile.
  std::chrono::seconds away{0};
  const auto waited_for_node = [&](const std::vector<std::string>& addresses,
                                   const std::string& why) -> boost::asio::awaitable<bool> {
    if (!node_away(why) || watch_ended(*state)) co_return false;
    if (away == std::chrono::seconds{0}) {
      console::progress("my node does not answer just now (" + why + ") — the past of " + joined(addresses) +
                        " is asked of it again as soon as it does");
      away = kAwayFirst;
    } else {
      away = std::min(away * 2, kAwayLongest);
    }
    co_await runtime::sleep_for(clock, away);
    reloaded = false;
    co_return true;
  };
  // Waits for a rescan that is not this round's to end: the round goes on, is begun again, or
  // stops (the node did not say, tried again in a few minutes; or the watch ended).
  enum class Next { go_on, again, stop };
  const auto others_ended = [&](const std::vector<std::string>& addresses) -> boost::asio::awaitable<Next> {
    const std::vector<std::string> anothers;
    const auto unanswered = co_await rescan_ended(*config, anothers, std::nullopt, [] {});
    if (!unanswered) co_return Next::go_on;
    if (watch_ended(*state)) co_return Next::stop;
    if (reload()) co_return Next::again;
    if (co_await waited_for_node(addresses, *unanswered)) co_return Next::again;
    console::failure("showing the node's watch wallet the past of " + joined(addresses) +
                     " waits for another rescan, and the node did not say whether it has ended: " + *unanswered +
                     " — tried again in a few minutes");
    retry_later();
    co_return Next::stop;
  };
  for (;;) {
    co_await owed_imported(*state);
    if (watch_ended(*state)) break;
    co_await ensure_watch_wallet(*config);
    std::map<std::string, LostAsk> asked;  // asked before, never answered
    std::vector<std::string> addresses;    // to ask
    Json requests = Json::array();
    if (auto book = state->book.lock_unless_poisoned()) {
      for (const auto& address : (*book)->history_owed) {
        if ((*book)->history_pruned.contains(address)) continue;
        if (const auto at = (*book)->history_asked.find(address); at != (*book)->history_asked.end()) {
          asked.insert(*at);
          continue;
        }
        const auto label = (*book)->labels.find(address);
        if (label == (*book)->labels.end()) continue;
        addresses.push_back(address);
        requests.push_back(history_request(address, label->second, since));
      }
    }

    if (!asked.empty()) {
      const auto settled = co_await settle(*config, asked, since);
      std::vector<std::string> noted;
      for (const auto& [a, ask] : asked) noted.push_back(a);
      if (watch_ended(*state)) break;
      if (!settled && reload()) continue;
      if (!settled && co_await waited_for_node(noted, settled.error())) continue;
      if (!settled) {
        console::failure("cannot tell whether the node has ended the rescan of its watch wallet for the past of " +
                         joined(noted) + ": " + settled.error() + " — the node is asked again in a few minutes");
        retry_later();
        break;
      }
      away = std::chrono::seconds{0};
      // An ask dropped meanwhile (an import found the wallet had never taken it) is not this
      // rescan's to settle: it is asked anew.
      const auto stands = [&](const WatchBook& book, const std::string& a) {
        const auto at = book.history_asked.find(a);
        return at != book.history_asked.end() && at->second.call == asked.at(a).call;
      };
      if (auto book = state->book.lock_unless_poisoned()) {
        for (const auto& [a, why] : settled->ask_again) {
          if (stands(**book, a)) (*book)->history_asked.erase(a);
        }
      }
      for (const auto& [a, why] : settled->ask_again) console::progress(why + " — asked again");
      if (!settled->shown.empty() || !settled->pruned.empty()) {
        count_shown(*state, settled->shown, settled->pruned, stands);
        co_await write(std::move(noted));
      } else {
        tell_waiters(*state);
      }
      continue;
    }
    if (addresses.empty()) break;

    // An ask lost before (another Vesk's, or an earlier run's) may still run: it is waited for, so
    // that should this ask's answer be lost, the node's refusal can only be this ask's rescan.
    if (rescan_calls().any_lost(config->url)) {
      const Next next = co_await others_ended(addresses);
      if (next == Next::stop) break;
      if (next == Next::again) continue;
    }
    // Should the answer be lost, whether the node stayed up from here on is asked of its uptime.
    const auto start = co_await node_start(*config);
    const auto sent = clock.now();
    RpcResult answer;
    {
      RescanCall ask(config->url);
      Json params = Json::array();
      params.push_back(requests);
      params.push_back(Json{{"rescan", true}});
      answer = co_await rpc_call_async(*config, std::string(kWatchWallet), "importmulti", std::move(params),
                                       state->history_call_limit);
      if (!answer && answer_lost(answer.error())) {
        ask.lost();
        // Settled at the next round: the node is asked what became of it.
        if (auto book = state->book.lock_unless_poisoned()) {
          const LostAsk lost{ask.number(), sent, start ? std::optional(*start) : std::nullopt};
          for (const auto& a : addresses) (*book)->history_asked[a] = lost;
        }
      }
    }
    if (!answer && answer_lost(answer.error())) continue;
    if (watch_ended(*state)) break;
    if (!answer && busy(answer.error(), "importmulti", kRescanBusy)) {
      // Another request's rescan: asked again once it has ended.
      if (co_await others_ended(addresses) == Next::stop) break;
      continue;
    }
    if (!answer) {
      forget_if_unloaded(*config, answer.error(), "importmulti");
      if (reload()) continue;
      if (co_await waited_for_node(addresses, answer.error())) continue;
      console::failure("showing the node's watch wallet the past of " + joined(addresses) + " failed: " +
                       answer.error() + " — tried again in a few minutes");
      retry_later();
      break;
    }
    away = std::chrono::seconds{0};
    const Showing showing = read_showing(*answer, addresses);
    if (!showing.failed.empty()) retry_later();
    count_shown(*state, showing.shown, showing.pruned);
    for (const auto& [a, why] : showing.failed) {
      console::failure("showing the node's watch wallet the past of " + a + " failed: " + why +
                       " — tried again in a few minutes");
    }
    co_await write(std::move(addresses));
    if (!showing.failed.empty()) break;
  }
  std::lock_guard lock(state->history_done.mutex());
  state->history_running.store(false);
  state->history_done.notify_all_locked();
}

}  // namespace

boost::asio::awaitable<void> start_history(const NodeConfig& config) {
  const std::shared_ptr<WatchState> state = config.watch;
  if (!state || watch_ended(*state)) co_return;
  (void)co_await read_owed_again(config);
  bool due = false;
  if (auto book = state->book.lock_unless_poisoned()) {
    const auto& b = **book;
    due = !b.unread && !b.history_owed.empty() &&
          (!b.history_retry_at || state->clock->now() >= *b.history_retry_at);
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
  if (!book || (*book)->unread) return WatchHistory::Owed;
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
  // Until the showing ends, or the book has its word on this address (read under the wait's
  // mutex, then the book's lock).
  auto told = state->history_done.wait_until([&] {
    return !state->history_running.load() || watch_history(backend, address) != WatchHistory::Owed;
  });
  (void)co_await runtime::with_timeout(std::move(told), kHistoryWait);
  co_return watch_history(backend, address);
}

}  // namespace dozez::chain
