#pragma once
// The node's watch-only wallet "vesks-watch": the node tracks the Vesks' addresses through it,
// and coin listings on the node read it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "chain/coins.hpp"
#include "chain/node_conf.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/named_mutex.hpp"
#include "runtime/wait_list.hpp"

namespace dozez::chain {

inline constexpr std::string_view kWatchWallet = "vesks-watch";
// The second half of the label of a Vesk's own address in the watch wallet.
inline constexpr std::string_view kOperatingRole = "operating";

// An output that a scan of the UTXO set found for an address the wallet had just begun to watch,
// and that the wallet did not list: the wallet sees no block from before an import until it
// rescans, so the listings add it themselves until the wallet lists it or it is spent.
struct FoundOutput {
  std::string script;  // its locking script, hex
  std::string txid;
  std::uint32_t vout = 0;
  nlohmann::json row;   // as the scan gave it
  std::string address;  // the address looked up
};

// When the node started, as its "uptime" (whole seconds, on the machine's calendar clock) puts it
// on WatchState::clock: after `earliest`, no later than `latest`. Two readings that do not meet
// tell of a restart, or of a clock that stepped, between them.
struct NodeStart {
  runtime::Clock::time_point earliest{};
  runtime::Clock::time_point latest{};
};

// An ask of addresses' past whose call ended without the node's answer (its limit passed, or its
// connection went): the node may still run its rescan, may have run it, or never have had it.
struct LostAsk {
  std::uint64_t call = 0;             // its number among the daemon's rescanning calls to the node
  runtime::Clock::time_point sent{};  // on WatchState::clock, just before it went out
  std::optional<NodeStart> start;     // read just before it went out; none when the node did not say
  // The node was seen rescanning after it went out, while no other call of the daemon's could be
  // the one running.
  bool seen_running = false;
};

// What one NodeConfig's imports learned of the wallet.
struct WatchBook {
  // Addresses the wallet watches: its "getaddressinfo" said so, or they were imported here.
  // Emptied whenever the wallet is loaded anew, as a recreated wallet watches nothing.
  std::set<std::string> watched;
  // Imported while the wallet did not watch them, or owed a look-up from an earlier run, and not
  // yet looked up in the UTXO set.
  std::set<std::string> unscanned;
  std::vector<FoundOutput> found;
  // Found outputs taken over from an earlier run: the wallet is asked whether it lists them now,
  // and rescans if not, at the next look-up.
  bool resume = false;
  // The owed file did not read: any address may be owed, so each is looked up once, whatever
  // the wallet says it watches.
  bool doubt_watched = false;
  // After a look-up that failed, none is tried again before this moment.
  std::optional<runtime::Clock::time_point> retry_at;
  // Addresses whose past (every block from the Vesk's creation on) the wallet has not been shown
  // yet: they came into a wallet that did not watch them, or an earlier run left them owed.
  std::set<std::string> history_owed;
  // Addresses whose past the node cannot show (its blocks are pruned): judged without it.
  std::set<std::string> history_pruned;
  // The label each address was imported under in this run: the import that shows the past
  // names it again, as the node would otherwise set it blank.
  std::map<std::string, std::string> labels;
  // Addresses whose showing was asked of the node in this run and never answered: the node is
  // asked whether its rescan runs, and the past counts as shown only once the node was seen
  // running that rescan and then free of it, with no restart between. Never kept in the owed
  // file: a later run believes no ask it did not see answered, and asks again.
  std::map<std::string, LostAsk> history_asked;
  // After a showing of the past that failed, none is tried again before this moment.
  std::optional<runtime::Clock::time_point> history_retry_at;
  // The Vesk's own addresses (its operating address, its covenant's): a showing of the past waits
  // (kImportWait at most) until each has been imported in this run, so that one rescan shows the
  // past of all those owed it, whichever import comes first.
  std::set<std::string> own;
  // The owed file could not be read when it was taken up (the daemon was short of descriptors,
  // an I/O error): it is read again before the next import, and until then no address's past
  // counts as shown.
  bool unread = false;
};

// How long a showing of the past waits for the imports under way to end, and for the addresses
// an earlier run left owed to be imported again, so that one rescan shows every address owed.
inline constexpr std::chrono::seconds kImportWait{60};

// The longest the call that shows the wallet a past may take. The node's rescan may run on past
// it, and is then waited for.
inline constexpr std::chrono::minutes kHistoryCallLimit{10};

struct WatchState {
  // Serializes the create-and-load step of one NodeConfig; held across those two node calls
  // only, so concurrent first listings create the wallet once. Lock order: taken with no other
  // lock held, and no other lock is taken under it.
  runtime::AsyncMutex setup;
  // True once the wallet was created or loaded through this NodeConfig; cleared when the node
  // says the wallet is not loaded (a node restart), so the next listing loads it again.
  std::atomic<bool> ready{false};
  // The first half of import labels. A leaf lock, held only to copy the text.
  runtime::NamedMutex<std::string> label_prefix{"the watch label prefix", "vesk"};
  // One look-up of new addresses at a time, held across its scan of the UTXO set (the node runs
  // one at a time anyway); the listings that find addresses waiting for one wait for it. Lock
  // order: taken with no other lock held; `book` is taken under it.
  runtime::AsyncMutex look_up;
  // A leaf lock, held only to read or change the book.
  runtime::NamedMutex<WatchBook> book{"the watch wallet's book"};
  // The pauses while the node is busy with another scan or rescan, and the time since an ask that
  // the node's uptime is set against.
  std::shared_ptr<runtime::Clock> clock = runtime::steady_clock();
  // Whether the console was told that the node's pruned blocks keep the wallet from listing what
  // a scan found; it is told once.
  std::atomic<bool> pruned_said{false};
  // Where the owed look-ups are kept (store/owed_scans.hpp); empty: in memory only. Set before
  // the first import, never changed after.
  std::filesystem::path owed_file;
  // The Vesk's creation (Unix seconds), from which the wallet is shown the past of an address
  // it did not watch; 0 when unknown (then from kHistoryFloor). Set with owed_file.
  std::int64_t history_since = 0;
  // The limit of the call that shows the wallet a past (kHistoryCallLimit). Set before the first
  // import, never changed after.
  std::chrono::milliseconds history_call_limit = kHistoryCallLimit;
  // Whether a showing of the past runs now: one at a time. Cleared under history_done's mutex,
  // which also wakes whoever waits for the showing to end, or for the book to change its word
  // on the past of an address. Lock order: the book's lock may be taken under that mutex, never
  // the other way round.
  std::atomic<bool> history_running{false};
  runtime::WaitList history_done;
  // The imports under way (setup_watch_wallet_checked, watch_addresses); a showing of the past
  // waits for them to end (kImportWait at most). Changed under history_done's mutex, which is
  // notified when one ends.
  int importing = 0;
  // Set once the Vesk's world has ended (end_watch): the owed file is written no more, and the
  // watch's tasks end at their next step. Set under `writing`, which every write of the owed file
  // holds, so that no write lands after end_watch has returned. Lock order: `writing`, then the
  // owed file's lock, then the book's.
  std::atomic<bool> ended{false};
  std::mutex writing;
};

// The earliest moment a Vesk can have been made: the activation of CashTokens on the network
// (2023-05-15 12:00 UTC), before which no covenant of one could be. The past of a Vesk whose
// creation is unknown is shown from there.
inline constexpr std::int64_t kHistoryFloor = 1684152000;

// What the node's watch wallet holds of an address's past.
enum class WatchHistory {
  Shown,   // every transaction that touched it since the Vesk's creation (always, off a node)
  Owed,    // not yet: it is being shown, or will be at the next import
  Pruned,  // the node cannot show it: its blocks are pruned
};

class ChainBackend;

// A listing that tells failure from an empty wallet.
using CoinList = std::expected<std::vector<Utxo>, std::string>;

// What the watch wallet of `backend` holds of `address`'s past. Shown on an Electrum server and
// the simulated chain, which know every transaction. On a node, Owed until this run imported
// the address and the wallet was shown its past (or watched it before, and so saw it happen).
WatchHistory watch_history(ChainBackend& backend, const std::string& address);

// How long await_history waits for the node to finish showing its wallet a past.
inline constexpr std::chrono::seconds kHistoryWait{60};

// watch_history, after waiting (kHistoryWait at most) for a showing of the past that is due or
// under way to end, or to settle the past of `address`: for a decision that the past may change.
// Owed while the node still rescans.
// The caller keeps `address` alive until the call returns (awaiting at once does).
boost::asio::awaitable<WatchHistory> await_history(ChainBackend& backend, const std::string& address);

// "{prefix} · {role}".
std::string watch_label(const NodeConfig& config, std::string_view role);

// Creates or loads the watch wallet once per NodeConfig, then imports `address` under `label`
// without a rescan: the import's error text (an answer naming "already" counts as done), nothing
// when it took. An address (not a script in hex) the wallet did not watch yet, as its
// "getaddressinfo" tells before the import, is owed a look-up and its past: written down in the
// owed file before the import (a failed write is the setup's error, and nothing is imported).
// Then every address owed a look-up, this one's and those an earlier run left owed whatever the
// wallet says now, is looked up in the UTXO set in one "scantxoutset" (kUtxoScanTimeout; asked
// again while the node is busy with another scan): the outputs the wallet does not list become
// the book's found outputs, which the listings add while the node has them unspent. A failed
// look-up writes a console line and is tried again at a later import, no sooner than some
// minutes after, or at the next start. A failed "getaddressinfo" is the setup's error.
// In the background the wallet is then shown the past of every address owed it, every block
// from the Vesk's creation on ("importmulti" of those addresses with that timestamp, each under
// its label, rescanning, within history_call_limit; asked again once a rescan of another request
// has ended): it then holds every transaction that ever touched them, and lists what the scan
// found. The showing waits (kImportWait at most) for the imports under way and for the addresses
// an earlier run left owed to be imported, so that one rescan shows them all. The past counts as
// shown only on the node's own word: its answer to the ask, or, for an ask whose answer was lost
// (the call's limit passed, its connection went), the node seen rescanning after the ask went out
// while no other rescanning call of the daemon's to that node could be the one running (its
// refusal of an "importmulti" of no requests with a rescan; "getwalletinfo" where it tells), said
// once on the console, then seen free of it with no restart between ("uptime" longer than the
// time since the ask). An ask never seen running, or cut short by a restart, is asked again; so
// is one whose wallet no longer watches the address; a node that pruned blocks the rescan needed
// counts it Pruned. Nothing of an ask is kept past the run: the owed file says only what the
// node said, and a later start asks again what no answer settled. An ask on record for an
// address the wallet did not watch before its import here, whatever else the address owes, was
// never this wallet's (a wallet made afresh since): it is asked anew. An
// address stays owed in the file until it is scanned, its past shown and the wallet lists (or the
// chain spent) all the scan found. A showing that meets the node down, silent or still starting
// is asked again at pauses of seconds growing to a minute, said once on the console; one that
// fails otherwise is tried again at an import some minutes later or at the next start. A node
// that has pruned those blocks is said once on the console, the address then counted as Pruned.
boost::asio::awaitable<std::optional<std::string>> setup_watch_wallet_checked(const NodeConfig& config,
                                                                             std::string address, std::string label);
// The same on a local node, for a step that must not go on unless the node watches `address`;
// nothing on an Electrum server or the simulated chain, which keep no watch wallet.
boost::asio::awaitable<std::optional<std::string>> setup_watch_wallet_checked(ChainBackend& backend,
                                                                             std::string address, std::string label);

// An address (or a locking script in hex) to import, under `label`; when that is empty, under
// watch_label(config, kOperatingRole).
struct ToWatch {
  std::string address;
  std::string label;
};

// setup_watch_wallet_checked of each of `addresses` in turn, on a local node, the showing of the
// past held back until the last has been imported: one rescan shows the past of all those the
// wallet did not watch. The first failed import's error text (the rest are not tried); nothing on
// an Electrum server or the simulated chain.
boost::asio::awaitable<std::optional<std::string>> watch_addresses(ChainBackend& backend,
                                                                  std::vector<ToWatch> addresses);

// Ends the watch of `backend` for good, when the Vesk's world ends (the daemon's exit, a burial):
// once it has returned nothing more is written to the owed file, a write under way having
// ended, and the showing of the past and the look-ups end at their next step. Nothing on the
// other back ends.
boost::asio::awaitable<void> end_watch(ChainBackend& backend);

// setup_watch_wallet_checked on a local node with the label watch_label(config, role); nothing
// on the other back ends.
boost::asio::awaitable<std::optional<std::string>> watch_address(ChainBackend& backend, std::string address,
                                                                std::string_view role);

// On a local node, keeps the owed look-ups in `file` from now on and takes up those it holds from
// an earlier run: their addresses are looked up again at the next import, their found outputs
// listed meanwhile, their past shown (asked again, whatever that run asked and never heard
// answered). `since` is the Vesk's creation (Unix
// seconds; 0 when unknown); `own` the Vesk's addresses, whose imports a showing of the past waits
// for (WatchBook::own). A damaged file is moved aside, and each address is then looked up
// (and its past shown) once. A file that cannot be read just now (a shortage of descriptors, an
// I/O error) is left as it is, said once on the console, and read again before the next import,
// which fails with its reason while it still cannot be read; meanwhile no address's past counts
// as shown. Nothing on the other back ends. File work; call it before the back end's first use.
void keep_owed_scans(ChainBackend& backend, std::filesystem::path file, std::int64_t since,
                     std::vector<std::string> own = {});

// On a local node, makes `prefix` the first half of its import labels from now on ("{name}
// {id}" for a named Vesk). Nothing on the other back ends; a poisoned prefix lock keeps the old
// prefix.
void set_watch_prefix(ChainBackend& backend, std::string prefix);

// The coins of `address` in the watch wallet (unconfirmed ones included) and those of the book's
// found outputs the wallet does not list and the node still has unspent ("gettxout"); when
// there are none, unspent outputs paying the address in the mempool. Failures give an error
// text: a failed import ("watch-wallet setup failed: {error}", also written to the console), a
// failed or malformed listing or look-up, an unreachable node during the mempool search.
boost::asio::awaitable<CoinList> node_list_coins_checked(const NodeConfig& config, std::string address);

// The same with every failure as an empty list.
boost::asio::awaitable<std::vector<Utxo>> node_list_coins(const NodeConfig& config, std::string address);

// The watch wallet's token outputs paying `address`, unconfirmed ones included: the rows of
// "listunspent" [0, 9999999, [address], true, {"tokensOnly": true}]. The node leaves every
// token output out of a listing that does not ask for them. Then the rows of the book's found
// token outputs of `script` (hex; when empty, the script of `address`) that the wallet does not
// list and the node still has unspent. The call's error text, or "listunspent returned no list".
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> wallet_token_rows(const NodeConfig& config,
                                                                                     std::string address,
                                                                                     std::string script = {});

}  // namespace dozez::chain
