// The showing of an address's past to the node's watch wallet: every block from the Vesk's
// creation on, read by the node range after range ("rescanblockchain") for the addresses the book
// owes it, each range counted only on the node's answer for that range.
#include "chain/watch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "chain/backend_forms.hpp"
#include "chain/rpc.hpp"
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
using store::PastRead;

constexpr std::string_view kRescanBusy = "currently rescanning";
// How long the daemon waits before it asks a range again of a node busy with another rescan, or
// whose rescan was aborted.
constexpr std::chrono::seconds kRescanPoll{15};
// The blocks a block's median time is taken over. The first block of the past is found by median
// times, which never fall along the chain; it is taken this many blocks earlier, so that no block
// whose own time lies within the past is left out while the median lags behind it.
constexpr std::uint64_t kMedianSpan = 11;
// The first range, and the bounds of those after it: each aims to be answered within a tenth of
// the call's limit, grown or shrunk by at most kRangeFactor from the last.
constexpr std::uint64_t kFirstRange = 16;
constexpr std::uint64_t kLongestRange = std::uint64_t{1} << 20;
constexpr std::uint64_t kRangeFactor = 4;
// How many blocks back a reorganisation is followed before the past is read again from its start.
constexpr int kLongestFork = 1000;

// Whether an answer about a rescan says the node has pruned the blocks it needs.
bool says_pruned(std::string_view error) { return text::ascii_lower(error).find("prun") != std::string::npos; }

// The code of the node's error answer to `method`; none for any other failure.
std::optional<std::int64_t> error_code(std::string_view error, std::string_view method) {
  const auto value = node_error(error, method);
  if (!value || !value->is_object()) return std::nullopt;
  const Json code = value->value("code", Json());
  if (!code.is_number_integer()) return std::nullopt;
  return code.get<std::int64_t>();
}

// Whether `error` is the node's word that it stopped the rescan `method` asked for: another
// client's "abortrescan", or the node's shutdown.
bool rescan_aborted(std::string_view error, std::string_view method) {
  return error_code(error, method) == -1 && text::ascii_lower(error).find("rescan aborted") != std::string::npos;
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
  if (!error.starts_with(kNodeUnreachable)) return false;
  const std::string_view why = error.substr(kNodeUnreachable.size());
  return !why.starts_with("connect timed out") && why.find("Failed to connect") == std::string_view::npos &&
         why.find("Couldn't connect") == std::string_view::npos && why.find("resolve") == std::string_view::npos;
}

// Whether `error` is the node's word that it could not read a block of the rescan `method` asked
// for ("Rescan failed. Potentially corrupted data files."): one it lost or pruned meanwhile, or
// one its shutdown kept it from reading.
bool rescan_failed(std::string_view error, std::string_view method) {
  return error_code(error, method) == -1 && text::ascii_lower(error).find("rescan failed") != std::string::npos;
}

// The pauses between questions to a node that is not serving (node_not_serving): short at
// first, as a restart takes seconds, growing to about a minute for a node that stays away.
constexpr std::chrono::seconds kAwayFirst{2};
constexpr std::chrono::seconds kAwayLongest{60};

// A call's answer, or its error text.
template <class T>
using Asked = boost::asio::awaitable<std::expected<T, std::string>>;

// The hash of block `height` of the node's chain.
Asked<std::string> hash_at(const NodeConfig& config, std::uint64_t height) {
  Json params = Json::array();
  params.push_back(height);
  const auto hash = co_await rpc_call_async(config, std::nullopt, "getblockhash", std::move(params));
  if (!hash) co_return std::unexpected(hash.error());
  if (!hash->is_string()) co_return std::unexpected(std::string("getblockhash returned no hash"));
  co_return hash->get<std::string>();
}

// The header of the block of `hash`.
Asked<Json> header_of(const NodeConfig& config, const std::string& hash) {
  Json params = Json::array();
  params.push_back(hash);
  const auto header = co_await rpc_call_async(config, std::nullopt, "getblockheader", std::move(params));
  if (!header) co_return std::unexpected(header.error());
  if (!header->is_object()) co_return std::unexpected(std::string("getblockheader returned no header"));
  co_return *header;
}

// The median time of block `height` (kept for pruned blocks too).
Asked<std::int64_t> median_time(const NodeConfig& config, std::uint64_t height) {
  const auto hash = co_await hash_at(config, height);
  if (!hash) co_return std::unexpected(hash.error());
  const auto header = co_await header_of(config, *hash);
  if (!header) co_return std::unexpected(header.error());
  const Json time = header->value("mediantime", Json());
  if (!time.is_number_integer()) co_return std::unexpected(std::string("getblockheader gave no mediantime"));
  co_return time.get<std::int64_t>();
}

// The height of the node's tip.
Asked<std::uint64_t> tip_height(const NodeConfig& config) {
  const auto count = co_await rpc_call_async(config, std::nullopt, "getblockcount", Json::array());
  if (!count) co_return std::unexpected(count.error());
  const auto height = json::non_negative_integer(*count);
  if (!height) co_return std::unexpected(std::string("getblockcount returned no height"));
  co_return *height;
}

// The first block of a past that begins at `since`, on a chain whose tip is `tip` (its tip's
// height and one when no block is that late): the first whose median time is no earlier than
// kClockMargin before `since`, less kMedianSpan blocks. A binary search: median times never fall
// along the chain.
Asked<std::uint64_t> first_block_of(const NodeConfig& config, std::int64_t since, std::uint64_t tip) {
  std::uint64_t low = 0;
  std::uint64_t high = tip + 1;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    const auto time = co_await median_time(config, middle);
    if (!time) co_return std::unexpected(time.error());
    if (*time >= since - kClockMargin) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  co_return low > kMedianSpan ? low - kMedianSpan : 0;
}

// How much of `read` is still the node's chain: all of it while its last block is still there;
// after a reorganisation, the blocks up to the fork (followed back from its last block through
// the headers the reorganisation left behind, kLongestFork at most); none when the node does not
// know that block.
Asked<std::optional<PastRead>> still_read(const NodeConfig& config, PastRead read) {
  const auto now = co_await hash_at(config, read.height);
  if (now && *now == read.hash) co_return read;
  // Out of range: the chain is shorter now.
  if (!now && error_code(now.error(), "getblockhash") != -8) co_return std::unexpected(now.error());
  std::string hash = read.hash;
  for (int step = 0; step < kLongestFork; ++step) {
    const auto header = co_await header_of(config, hash);
    if (!header && error_code(header.error(), "getblockheader") == -5) co_return std::nullopt;
    if (!header) co_return std::unexpected(header.error());
    const Json confirmations = header->value("confirmations", Json());
    const auto height = json::non_negative_integer(header->value("height", Json()));
    if (!confirmations.is_number_integer() || !height) {
      co_return std::unexpected(std::string("getblockheader gave no confirmations or height"));
    }
    if (confirmations.get<std::int64_t>() >= 0) co_return PastRead{*height, hash};
    const Json previous = header->value("previousblockhash", Json());
    if (!previous.is_string()) co_return std::nullopt;
    hash = previous.get<std::string>();
  }
  co_return std::nullopt;
}

// The book's word on addresses the node showed, or could not show, their past.
void count_shown(WatchState& state, const std::vector<std::string>& shown,
                 const std::vector<std::pair<std::string, std::string>>& pruned) {
  if (auto book = state.book.lock_unless_poisoned()) {
    for (const auto& a : shown) {
      (*book)->history_owed.erase(a);
      (*book)->history_read.erase(a);
    }
    for (const auto& [a, why] : pruned) (*book)->history_pruned.insert(a);
  }
  tell_waiters(state);
  if (!shown.empty()) {
    console::progress("the node's watch wallet was shown the past of " + joined(shown) + " since the Vesk's creation");
  }
  if (!pruned.empty()) tell_pruned(state, pruned.front().first, pruned.front().second);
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
         std::all_of(b.history_owed.begin(), b.history_owed.end(),
                     [&](const std::string& a) { return b.history_pruned.contains(a) || imported(a); });
}

// Waits (kImportWait at most) until all_imported: one run of ranges then reads the past of every
// address owed it, not one after another.
boost::asio::awaitable<void> owed_imported(WatchState& state) {
  auto imported = state.history_done.wait_until([&] { return all_imported(state); });
  (void)co_await runtime::with_timeout(std::move(imported), kImportWait);
}

// The addresses a range may count for, as the book has them when it goes out: owed their past,
// imported in this run and watched by the wallet as it is loaded now, each with the blocks of its
// past read so far.
struct Round {
  std::map<std::string, std::optional<PastRead>> read;
  std::uint64_t wallets_made = 0;  // WatchBook::wallets_made then
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    for (const auto& [a, r] : read) out.push_back(a);
    return out;
  }
};

// Reads the past of the addresses the book owes it, range after range, one showing at a time:
// runs on its own copy of the node's handle, in the background.
class PastReader {
 public:
  explicit PastReader(std::shared_ptr<const NodeConfig> config)
      : config_(std::move(config)),
        state_(*config_->watch),
        since_(state_.history_since > 0 ? state_.history_since : kHistoryFloor) {}

  boost::asio::awaitable<void> run() {
    co_await owed_imported(state_);
    while (!watch_ended(state_) && co_await round() == Next::again) {
    }
    std::lock_guard lock(state_.history_done.mutex());
    state_.history_running.store(false);
    state_.history_done.notify_all_locked();
  }

 private:
  enum class Next { again, stop };

  // One step: the owed addresses imported again where the wallet was loaded anew, then the past
  // counted shown where it has been read to the tip, or else the next range asked.
  boost::asio::awaitable<Next> round() {
    co_await ensure_watch_wallet(*config_);
    if (const auto failed = co_await watch_again()) co_return co_await failed_step(*failed, "importaddress", {});
    const Round now = eligible();
    if (now.read.empty()) co_return Next::stop;
    const std::vector<std::string> addresses = now.addresses();
    const auto tip = co_await tip_height(*config_);
    if (!tip) co_return co_await failed_step(tip.error(), "getblockcount", addresses);
    const auto first = co_await first_block(*tip);
    if (!first) co_return co_await failed_step(first.error(), "getblockheader", addresses);
    if (const auto moved = co_await follow_reorgs(now)) {
      co_return co_await failed_step(*moved, "getblockheader", addresses);
    }
    const Round current = eligible();
    if (current.read.empty()) co_return Next::stop;

    std::map<std::string, std::uint64_t> need;
    std::vector<std::string> done;
    for (const auto& [a, r] : current.read) {
      need[a] = r ? r->height + 1 : *first;
      if (need[a] > *tip) done.push_back(a);
    }
    if (!done.empty()) co_return co_await read_to_tip(done);

    std::uint64_t from = *tip;
    for (const auto& [a, n] : need) from = std::min(from, n);
    const std::uint64_t to = std::min(*tip, from + size_ - 1);
    co_return co_await ask_range(current, need, from, to);
  }

  // Asks the node to read blocks `from` to `to`, and counts what it answers.
  boost::asio::awaitable<Next> ask_range(const Round& round, const std::map<std::string, std::uint64_t>& need,
                                         std::uint64_t from, std::uint64_t to) {
    const std::vector<std::string> addresses = round.addresses();
    // Asked before the range: a reorganisation while it is read leaves that hash behind, and the
    // next start reads again from below it.
    const auto last = co_await hash_at(*config_, to);
    if (!last) co_return co_await failed_step(last.error(), "getblockhash", addresses);
    // A watch that ended meanwhile asks nothing more: the range would hold the node's wallet busy
    // for a Vesk that is gone.
    if (watch_ended(state_)) co_return Next::stop;
    Json params = Json::array();
    params.push_back(from);
    params.push_back(to);
    const auto began = state_.clock->now();
    const auto answer = co_await rpc_call_async(*config_, std::string(kWatchWallet), "rescanblockchain",
                                                std::move(params), state_.history_call_limit);
    const auto took = state_.clock->now() - began;
    if (watch_ended(state_)) co_return Next::stop;
    if (!answer) co_return co_await range_failed(answer.error(), round, need, from, to);
    const auto start = json::non_negative_integer(answer->is_object() ? answer->value("start_height", Json()) : Json());
    const auto stop = json::non_negative_integer(answer->is_object() ? answer->value("stop_height", Json()) : Json());
    if (!start || !stop) {
      co_return co_await failed_step("rescanblockchain gave no heights", "rescanblockchain", addresses);
    }
    away_ = std::chrono::seconds{0};
    reloaded_ = false;
    lost_ = 0;
    height_refused_ = false;
    read_failed_ = false;
    resize(to - from + 1, took);
    // A scan that ended below the block asked (the chain moved under it) says nothing of the
    // block whose hash is on hand: the range is asked again.
    if (*stop != to) co_return Next::again;
    std::vector<std::string> counted;
    if (auto book = state_.book.lock_unless_poisoned()) {
      for (const auto& [a, before] : round.read) {
        const auto at = (*book)->history_read.find(a);
        const std::optional<PastRead> now =
            at == (*book)->history_read.end() ? std::nullopt : std::optional(at->second);
        // Still as it was when the range went out: owed, nothing read since, and watched by the
        // same wallet (loaded again since, maybe, but not made afresh).
        const bool stands =
            (*book)->history_owed.contains(a) && (*book)->wallets_made == round.wallets_made && now == before;
        const std::uint64_t next = need.at(a);
        if (!stands || next < *start || next > *stop + 1) continue;
        (*book)->history_read[a] = PastRead{*stop, *last};
        counted.push_back(a);
      }
    }
    co_await write(std::move(counted));
    co_return Next::again;
  }

  // A range the node did not answer with the heights it read: no word of the node's; asked again.
  boost::asio::awaitable<Next> range_failed(const std::string& error, const Round& round,
                                            const std::map<std::string, std::uint64_t>& need, std::uint64_t from,
                                            std::uint64_t to) {
    const std::vector<std::string> addresses = round.addresses();
    constexpr std::string_view method = "rescanblockchain";
    if (answer_lost(error)) {
      // The node may still read it: the next ask waits for that, and asks a shorter range; at
      // once the first time, after the pauses for a node that does not answer when it goes on.
      size_ = std::max<std::uint64_t>(1, size_ / 2);
      if (lost_++ == 0) co_return Next::again;
      co_return co_await failed_step(error, method, addresses);
    }
    if (busy(error, method, kRescanBusy)) {
      if (!std::exchange(said_busy_, true)) {
        console::progress("my node is busy rescanning its watch wallet — the past of " + joined(addresses) +
                          " is read once that rescan has ended");
      }
      co_await runtime::sleep_for(*state_.clock, kRescanPoll);
      co_return Next::again;
    }
    if (rescan_aborted(error, method)) {
      if (!std::exchange(said_aborted_, true)) {
        console::progress("my node stopped reading blocks " + std::to_string(from) + " to " + std::to_string(to) +
                          " for the past of " + joined(addresses) + " (" + error + ") — they are asked again");
      }
      co_await runtime::sleep_for(*state_.clock, kRescanPoll);
      co_return Next::again;
    }
    if (error_code(error, method) == -1 && says_pruned(error)) {
      std::vector<std::pair<std::string, std::string>> pruned;
      for (const auto& [a, n] : need) {
        if (n <= to + 1) pruned.emplace_back(a, error);
      }
      count_shown(state_, {}, pruned);
      co_return Next::again;
    }
    if (rescan_failed(error, method)) {
      // Once, it may be the node's shutdown under the scan (its next answers tell) or a block it
      // pruned meanwhile (refused as pruned next): asked again after a pause. Said again while the
      // node serves, it cannot read those blocks, and the longer retry is taken.
      if (!std::exchange(read_failed_, true)) {
        co_await runtime::sleep_for(*state_.clock, kRescanPoll);
        co_return Next::again;
      }
      co_return co_await failed_step(error + " — my node cannot read blocks " + std::to_string(from) + " to " +
                                         std::to_string(to) + " (damaged block files: -reindex rebuilds them)",
                                     method, addresses);
    }
    // An invalid height: the chain moved between the reading of its tip and the ask; asked again
    // once on the chain as it is then.
    if (error_code(error, method) == -8 && !std::exchange(height_refused_, true)) co_return Next::again;
    co_return co_await failed_step(error, method, addresses);
  }

  // A step that failed: the watch's end stops the showing; a wallet the node unloaded is loaded
  // again (once until a range is answered); a node that is not serving (node_not_serving: down,
  // stopping, starting) is asked again after a pause; only what the node answers while it serves
  // is tried again in a few minutes, the console saying why.
  boost::asio::awaitable<Next> failed_step(const std::string& error, std::string_view method,
                                           const std::vector<std::string>& addresses) {
    if (watch_ended(state_)) co_return Next::stop;
    forget_if_unloaded(*config_, error, method);
    if (!reloaded_ && !state_.ready.load()) {
      reloaded_ = true;
      co_return Next::again;
    }
    const std::string which = addresses.empty() ? std::string("its addresses") : joined(addresses);
    if (node_not_serving(error)) {
      read_failed_ = false;
      if (away_ == std::chrono::seconds{0}) {
        console::progress("my node does not answer just now (" + error + ") — the past of " + which +
                          " is asked of it again as soon as it does");
        away_ = kAwayFirst;
      } else {
        away_ = std::min(away_ * 2, kAwayLongest);
      }
      co_await runtime::sleep_for(*state_.clock, away_);
      reloaded_ = false;
      co_return Next::again;
    }
    console::failure("showing the node's watch wallet the past of " + which + " failed: " + error +
                     " — tried again in a few minutes");
    if (auto book = state_.book.lock_unless_poisoned()) {
      (*book)->history_retry_at = state_.clock->now() + kLookUpRetry;
    }
    co_return Next::stop;
  }

  // The addresses owed their past that were imported in this run but that the wallet, loaded
  // anew since, has not been found watching: imported again, which finds out whether this wallet
  // watches them (a wallet made afresh reads their past again from the start). The first error.
  boost::asio::awaitable<std::optional<std::string>> watch_again() {
    std::vector<std::pair<std::string, std::string>> again;
    if (auto book = state_.book.lock_unless_poisoned()) {
      for (const auto& a : (*book)->history_owed) {
        const auto label = (*book)->labels.find(a);
        if (label != (*book)->labels.end() && !(*book)->watched.contains(a) && !(*book)->history_pruned.contains(a)) {
          again.emplace_back(a, label->second);
        }
      }
    }
    for (auto& [address, label] : again) {
      if (auto failed = co_await import_reloading(*config_, address, label)) co_return failed;
    }
    co_return std::nullopt;
  }

  Round eligible() const {
    Round out;
    auto book = state_.book.lock_unless_poisoned();
    if (!book) return out;
    out.wallets_made = (*book)->wallets_made;
    for (const auto& a : (*book)->history_owed) {
      if ((*book)->history_pruned.contains(a) || !(*book)->labels.contains(a) || !(*book)->watched.contains(a)) {
        continue;
      }
      const auto read = (*book)->history_read.find(a);
      out.read.emplace(a, read == (*book)->history_read.end() ? std::nullopt : std::optional(read->second));
    }
    return out;
  }

  // The first block of the Vesk's past, found once: below the tip its mint saw, where the node
  // knows that block (on its chain, or replaced since); else by the machine's clock at the mint,
  // or below the tip kept where that is lower (a block of another chain, a clock that ran ahead).
  Asked<std::uint64_t> first_block(std::uint64_t tip) {
    if (auto book = state_.book.lock_unless_poisoned(); book && (*book)->history_start) {
      co_return *(*book)->history_start;
    }
    const std::optional<ChainTip>& minted = state_.history_tip;
    const std::uint64_t below_minted =
        minted ? minted->height - std::min(minted->height, kMintedTipMargin) : std::uint64_t{0};
    std::optional<std::uint64_t> first;
    if (minted) {
      const auto known = co_await header_of(*config_, minted->hash);
      if (known) {
        first = below_minted;
      } else if (node_not_serving(known.error())) {
        co_return std::unexpected(known.error());
      }
    }
    if (!first) {
      const auto by_clock = co_await first_block_of(*config_, since_, tip);
      if (!by_clock) co_return by_clock;
      first = minted ? std::min(*by_clock, below_minted) : *by_clock;
    }
    if (auto book = state_.book.lock_unless_poisoned()) (*book)->history_start = *first;
    co_return *first;
  }

  // Moves the blocks read of `round`'s addresses back below a reorganisation that replaced the
  // last of them. The first unanswered call's error text.
  boost::asio::awaitable<std::optional<std::string>> follow_reorgs(const Round& round) {
    std::map<std::pair<std::uint64_t, std::string>, std::vector<std::string>> reads;
    for (const auto& [a, r] : round.read) {
      if (r) reads[{r->height, r->hash}].push_back(a);
    }
    for (const auto& [key, addresses] : reads) {
      const PastRead read{key.first, key.second};
      const auto still = co_await still_read(*config_, read);
      if (!still) co_return still.error();
      if (*still == read) continue;
      if (auto book = state_.book.lock_unless_poisoned()) {
        for (const auto& a : addresses) {
          const auto at = (*book)->history_read.find(a);
          if (at == (*book)->history_read.end() || at->second != read) continue;
          if (*still) {
            at->second = **still;
          } else {
            (*book)->history_read.erase(at);
          }
        }
      }
      console::progress("the chain was reorganised below block " + std::to_string(read.height) +
                        ", which my node had read for the past of " + joined(addresses) +
                        " — read again from block " + std::to_string(*still ? (*still)->height + 1 : 0) + " on");
      co_await write(addresses);
    }
    co_return std::nullopt;
  }

  // The past of `done` read to the tip: shown where the wallet still watches the address; where it
  // does not (a wallet made afresh), read again from the start once imported again.
  boost::asio::awaitable<Next> read_to_tip(const std::vector<std::string>& done) {
    std::vector<std::string> shown;
    for (const auto& a : done) {
      const auto watches = co_await wallet_watches(*config_, a);
      if (!watches) co_return co_await failed_step(watches.error(), "getaddressinfo", done);
      if (*watches) {
        shown.push_back(a);
        continue;
      }
      // A node whose wallet never keeps what it imports would be read without end.
      if (!unwatched_.insert(a).second) {
        co_return co_await failed_step("the node's watch wallet does not watch " + a + " after importing it",
                                       "getaddressinfo", done);
      }
      if (auto book = state_.book.lock_unless_poisoned()) {
        (*book)->history_read.erase(a);
        (*book)->watched.erase(a);
      }
    }
    count_shown(state_, shown, {});
    co_await write(done);
    co_return Next::again;
  }

  // The next range's size after one of `blocks` blocks was answered in `took`: a tenth of the
  // call's limit at the pace it showed, within kRangeFactor of the last.
  void resize(std::uint64_t blocks, runtime::Clock::duration took) {
    const auto aim = std::chrono::duration_cast<runtime::Clock::duration>(state_.history_call_limit) / 10;
    std::uint64_t next = size_ * kRangeFactor;
    if (took.count() > 0) {
      const double paced = static_cast<double>(blocks) * static_cast<double>(aim.count()) /
                           static_cast<double>(took.count());
      next = static_cast<std::uint64_t>(std::clamp(paced, static_cast<double>(size_ / kRangeFactor),
                                                   static_cast<double>(size_ * kRangeFactor)));
    }
    size_ = std::clamp<std::uint64_t>(next, 1, kLongestRange);
  }

  boost::asio::awaitable<void> write(std::vector<std::string> addresses) {
    if (const auto unwritten = co_await write_owed(*config_, std::move(addresses))) {
      tell_unwritten(*config_, *unwritten);
    }
  }

  std::shared_ptr<const NodeConfig> config_;
  WatchState& state_;
  std::int64_t since_;
  std::uint64_t size_ = kFirstRange;
  // The pause before the node is asked again while it does not answer; 0 while it does.
  std::chrono::seconds away_{0};
  // The wallet was loaded again since the last range was answered.
  bool reloaded_ = false;
  bool said_busy_ = false;
  bool said_aborted_ = false;
  // A range was refused for its heights since the last one answered.
  bool height_refused_ = false;
  // The node said it could not read a block of a range, since a range was last answered or the
  // node last away.
  bool read_failed_ = false;
  // Ranges whose answers were lost since the last one answered.
  int lost_ = 0;
  // Addresses found unwatched once their past was read to the tip.
  std::set<std::string> unwatched_;
};

boost::asio::awaitable<void> show_history(std::shared_ptr<const NodeConfig> config) {
  PastReader reader(std::move(config));
  co_await reader.run();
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
