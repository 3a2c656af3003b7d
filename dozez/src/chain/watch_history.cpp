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
#include "runtime/wall_clock.hpp"
#include "text/text.hpp"

namespace dozez::chain {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRescanBusy = "currently rescanning";
// How long the daemon waits before it asks the node again whether its rescan still runs.
constexpr std::chrono::seconds kRescanPoll{15};
// A rescan from a time reads the blocks from two hours before it on, as the node has it.
constexpr std::int64_t kRescanLeeway = 7200;
// How far this machine's clock, less the node's whole seconds of uptime and a call's delay, may
// put the node's start after a moment it was already up.
constexpr std::int64_t kClockLeeway = 5;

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

std::int64_t unix_now(const WatchState& state) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(runtime::unix_seconds(*state.wall).value_or(0), INT64_MAX));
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
// tells it, `seconds` since it began and `progress` (0 to 1) of the way through.
struct Rescan {
  bool running = false;
  std::optional<std::uint64_t> seconds;
  std::optional<double> progress;
};

// Asked of "getwalletinfo" where the node reports a rescan there ("scanning"). Bitcoin Cash Node
// does not: there a call that takes the wallet's rescan and scans nothing, an "importmulti" of no
// requests with a rescan, answers at once when none runs and is refused while one does.
boost::asio::awaitable<std::expected<Rescan, std::string>> rescan_now(const NodeConfig& config) {
  const auto info = co_await rpc_call_async(config, std::string(kWatchWallet), "getwalletinfo", Json::array());
  if (!info) {
    forget_if_unloaded(config, info.error(), "getwalletinfo");
    co_return std::unexpected(info.error());
  }
  const Json scanning = info->is_object() ? info->value("scanning", Json()) : Json();
  if (scanning == Json(false)) co_return Rescan{};
  if (scanning.is_object()) {
    const Json progress = scanning.value("progress", Json());
    co_return Rescan{true, json::non_negative_integer(scanning.value("duration", Json())),
                     progress.is_number() ? std::optional(progress.get<double>()) : std::nullopt};
  }
  Json params = Json::array();
  params.push_back(Json::array());
  params.push_back(Json{{"rescan", true}});
  const auto probe = co_await rpc_call_async(config, std::string(kWatchWallet), "importmulti", std::move(params));
  if (probe) co_return Rescan{};
  if (busy(probe.error(), "importmulti", kRescanBusy)) co_return Rescan{true, std::nullopt, std::nullopt};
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
// after each pause. `addresses` are those whose rescan it is, said once on the console; empty:
// another's, waited for in silence. The error text of a question the node did not answer.
boost::asio::awaitable<std::optional<std::string>> rescan_ended(const NodeConfig& config,
                                                                const std::vector<std::string>& addresses) {
  bool said = addresses.empty();
  for (;;) {
    if (watch_ended(*config.watch)) co_return std::string(kWatchEnded);
    const auto now = co_await rescan_now(config);
    if (!now) co_return now.error();
    if (!now->running) co_return std::nullopt;
    if (!said) {
      said = true;
      console::progress("my node is still rescanning its watch wallet for the past of " + joined(addresses) +
                        rescan_words(*now) + " — the past counts as shown once the node has ended it");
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

// What became of a showing the node was asked for and never answered, once its rescan ended.
struct Settled {
  std::vector<std::string> shown;
  std::vector<std::pair<std::string, std::string>> pruned;     // with why
  std::vector<std::pair<std::string, std::string>> ask_again;  // with why
};

// Waits for the node's rescan of `asked` (address, when asked) to end, then judges from the
// node what it did: a node started since the ask may have cut the rescan short, a wallet that
// does not watch the address did not take the request, and a node that pruned blocks the
// rescan needed could not show the past; otherwise the rescan went over every block from
// `since` on, so the past is shown. The first unanswered question's error text.
boost::asio::awaitable<std::expected<Settled, std::string>> settle(const NodeConfig& config,
                                                                   const std::map<std::string, std::int64_t>& asked,
                                                                   std::int64_t since) {
  std::vector<std::string> addresses;
  for (const auto& [address, at] : asked) addresses.push_back(address);
  if (auto unanswered = co_await rescan_ended(config, addresses)) co_return std::unexpected(std::move(*unanswered));

  const auto uptime = co_await rpc_call_async(config, std::nullopt, "uptime", Json::array());
  if (!uptime) co_return std::unexpected(uptime.error());
  const auto up = json::non_negative_integer(*uptime);
  if (!up) co_return std::unexpected(std::string("uptime gave no number of seconds"));
  const std::int64_t started =
      unix_now(*config.watch) - static_cast<std::int64_t>(std::min<std::uint64_t>(*up, INT64_MAX));

  Settled out;
  std::vector<std::string> done;
  for (const auto& [address, at] : asked) {
    if (started > at + kClockLeeway) {
      out.ask_again.emplace_back(address, "the node restarted since it was asked to rescan its watch wallet for the "
                                          "past of " +
                                              address + ", so that rescan may have been cut short");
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
// run: one "importmulti" with the Vesk's creation as the timestamp, rescanning. The ask is noted
// in the book and the owed file before it is sent; while the node rescans another's request the
// rescan is waited for and the showing asked again. A call that ends without an answer leaves
// the node rescanning, maybe: the node is asked whether its rescan runs, and once it has ended,
// what it did (settle) — the same rescan is never asked for while it may run, nor again once
// it ran. Each address the node says it showed leaves the book and the owed file; one whose
// blocks are pruned is counted so (said once); any other failure is tried again at an import
// some minutes later. Runs on its own copy of the node's handle, one at a time: the import that
// started it does not wait for it.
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
  for (;;) {
    co_await owed_imported(*state);
    if (watch_ended(*state)) break;
    co_await ensure_watch_wallet(*config);
    std::map<std::string, std::int64_t> asked;  // asked before, never answered
    std::vector<std::string> addresses;         // to ask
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
      for (const auto& [a, at] : asked) noted.push_back(a);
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
        return at != book.history_asked.end() && at->second == asked.at(a);
      };
      if (auto book = state->book.lock_unless_poisoned()) {
        for (const auto& [a, why] : settled->ask_again) {
          if (stands(**book, a)) (*book)->history_asked.erase(a);
        }
      }
      for (const auto& [a, why] : settled->ask_again) console::progress(why + " — asked again");
      count_shown(*state, settled->shown, settled->pruned, stands);
      co_await write(std::move(noted));
      continue;
    }
    if (addresses.empty()) break;

    // Noted before it is sent: a stop while the node rescans leaves the next start asking the
    // node about this rescan rather than asking for another.
    const std::int64_t now = unix_now(*state);
    if (auto book = state->book.lock_unless_poisoned()) {
      for (const auto& a : addresses) (*book)->history_asked[a] = now;
    }
    co_await write(addresses);
    Json params = Json::array();
    params.push_back(requests);
    params.push_back(Json{{"rescan", true}});
    const auto answer = co_await rpc_call_async(*config, std::string(kWatchWallet), "importmulti", std::move(params),
                                                state->history_call_limit);
    // Settled at the next round: the node is asked what became of it.
    if (!answer && answer_lost(answer.error())) continue;

    // Answered: nothing of this request runs on in the node.
    if (auto book = state->book.lock_unless_poisoned()) {
      for (const auto& a : addresses) (*book)->history_asked.erase(a);
    }
    if (watch_ended(*state)) break;
    if (!answer && busy(answer.error(), "importmulti", kRescanBusy)) {
      // Another request's rescan: asked again once it has ended.
      co_await write(addresses);
      const std::vector<std::string> anothers;
      if (const auto unanswered = co_await rescan_ended(*config, anothers)) {
        if (watch_ended(*state)) break;
        if (reload()) continue;
        if (co_await waited_for_node(addresses, *unanswered)) continue;
        console::failure("showing the node's watch wallet the past of " + joined(addresses) +
                         " waits for another rescan, and the node did not say whether it has ended: " + *unanswered +
                         " — tried again in a few minutes");
        retry_later();
        break;
      }
      continue;
    }
    if (!answer) {
      forget_if_unloaded(*config, answer.error(), "importmulti");
      if (reload()) {
        co_await write(std::move(addresses));
        continue;
      }
      if (co_await waited_for_node(addresses, answer.error())) {
        co_await write(std::move(addresses));
        continue;
      }
      console::failure("showing the node's watch wallet the past of " + joined(addresses) + " failed: " +
                       answer.error() + " — tried again in a few minutes");
      retry_later();
      co_await write(std::move(addresses));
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
