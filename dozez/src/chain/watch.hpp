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

#include "chain/chain_tip.hpp"
#include "chain/coins.hpp"
#include "chain/node_conf.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/named_mutex.hpp"
#include "runtime/wait_list.hpp"
#include "store/owed_scans.hpp"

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

// What one NodeConfig's imports learned of the wallet.
struct WatchBook {
  // Addresses the wallet watches: its "getaddressinfo" said so, or they were imported here.
  // Emptied whenever the wallet is loaded anew, as a recreated wallet watches nothing.
  std::set<std::string> watched;
  // How many times this run made the wallet afresh ("createwallet" took): a range of the past
  // read before that was another wallet's.
  std::uint64_t wallets_made = 0;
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
  // Of those, the blocks of the past the node said its wallet read (from the first through a
  // height, with that block's hash): a stop, a crash or a lost answer costs at most the range
  // under way. Dropped when an import finds the wallet does not watch the address (a wallet made
  // afresh), and moved back to below a reorganisation that replaced the block.
  std::map<std::string, store::PastRead> history_read;
  // The first block of the Vesk's past on this node, once found.
  std::optional<std::uint64_t> history_start;
  // Addresses whose past the node cannot show (its blocks are pruned): judged without it.
  std::set<std::string> history_pruned;
  // The label each address was imported under in this run: an address imported in this run is
  // the one a range of the past may count for, and is imported again under it when the wallet
  // was loaded anew meanwhile.
  std::map<std::string, std::string> labels;
  // After a showing of the past that failed, none is tried again before this moment.
  std::optional<runtime::Clock::time_point> history_retry_at;
  // The Vesk's own addresses (its operating address, its covenant's): a showing of the past waits
  // (kImportWait at most) until each has been imported in this run, so that one run of ranges
  // shows the past of all those owed it, whichever import comes first.
  std::set<std::string> own;
  // The owed file could not be read when it was taken up (the daemon was short of descriptors,
  // an I/O error): it is read again before the next import, and until then no address's past
  // counts as shown.
  bool unread = false;
};

// How long a showing of the past waits for the imports under way to end, and for the addresses
// an earlier run left owed to be imported again, so that one run of ranges shows every address
// owed.
inline constexpr std::chrono::seconds kImportWait{60};

// The longest one range of the past may take to be answered; ranges are sized to come back well
// inside it. A range whose answer does not come is asked again.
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
  // The pauses while the node is busy with another scan or rescan or does not answer, and how
  // long each range of the past took.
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
  // The chain's tip its mint saw, when it kept one: the past starts kMintedTipMargin blocks below
  // it rather than where the machine's clock at the mint puts it. Set with owed_file.
  std::optional<ChainTip> history_tip;
  // The limit of the call of one range of the past (kHistoryCallLimit). Set before the first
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

// The blocks the past starts below the tip a Vesk's mint saw: the deepest reorganisation a node
// follows (its finalization depth), so that a tip the chain replaced since is read again too.
inline constexpr std::uint64_t kMintedTipMargin = 10;

// How long before a Vesk's creation by the machine's clock its past begins, where no tip its mint
// saw was kept: a day, so that a clock kept in local time in any time zone (up to fourteen hours
// east of UTC), or one hours wrong, still puts the past before the Vesk's first transaction. About
// 150 blocks more to read on mainnet.
inline constexpr std::int64_t kClockMargin = 86400;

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
// Owed while the node has not yet read every range of it.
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
// In the background the wallet is then shown the past of every address owed it: the node reads
// every block from the Vesk's creation to its tip, range after range ("rescanblockchain" START
// STOP, each range sized to be answered well inside history_call_limit, grown or shrunk by how
// long the last took). The past begins kMintedTipMargin blocks below the tip the mint saw, when
// it kept one and the node knows its block; else at the first block whose median time is no
// earlier than kClockMargin before the creation by the machine's clock, less 11 blocks;
// the lower of the two when the node does not know the block kept. Only the node's answer
// to a range, the heights it read, is its word that those blocks were read: it counts for every
// owed address imported here before the range went out whose next block lies within it, and is
// kept in the owed file (with the hash of the last block read) at once. Anything else is no word
// and the range is asked again: an abort (another client's "abortrescan", the node's shutdown),
// a lost answer (the range then halved), a node busy with another rescan (asked again after a
// pause), one not serving (node_not_serving: down, stopping or still starting; pauses of seconds
// growing to a minute, said once on the console), a block the node could not read (asked again
// after a pause), a wallet the node unloaded (loaded again, its addresses imported again).
// A stop, a crash or a lost answer so costs at most the range under way. Before a range resumes
// from a height on record, its block is checked against the chain: after a reorganisation the
// past is read again from the fork (from the start when the node does not know the block). The
// past counts as shown once every range to the tip was answered and the wallet still watches the
// address. An address the wallet did not watch before its import here (a wallet made afresh
// since) has its past read again from the start. The showing waits (kImportWait at most) for the
// imports under way and for the addresses an earlier run left owed to be imported, so that one
// run of ranges reads the past of them all. An address stays owed in the file until it is
// scanned, its past shown and the wallet lists (or the chain spent) all the scan found. A
// showing that fails otherwise is tried again at an import some minutes later or at the next
// start. A node that has pruned the blocks of the past is said once on the console, the address
// then counted as Pruned.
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
// past held back until the last has been imported: one run of ranges shows the past of all those
// the wallet did not watch. The first failed import's error text (the rest are not tried); nothing on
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
// listed meanwhile, their past shown from where the node said that run's ranges had read it.
// `since` is the Vesk's creation (Unix seconds; 0 when unknown); `own` the Vesk's addresses,
// whose imports a showing of the past waits for (WatchBook::own); `tip` the chain's tip its mint
// saw, when it kept one. A damaged file is moved aside, and each address is then looked up (and
// its past shown) once. A file that cannot be read just now (a shortage of descriptors, an
// I/O error) is left as it is, said once on the console, and read again before the next import,
// which fails with its reason while it still cannot be read; meanwhile no address's past counts
// as shown. Nothing on the other back ends. File work; call it before the back end's first use.
void keep_owed_scans(ChainBackend& backend, std::filesystem::path file, std::int64_t since,
                     std::vector<std::string> own = {}, std::optional<ChainTip> tip = std::nullopt);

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
