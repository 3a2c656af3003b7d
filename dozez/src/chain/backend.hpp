#pragma once
// A Vesk's way to the chain: the local node, an Electrum server, or the simulated chain, chosen
// when its world opens and kept for the world's life. The operations here work alike on all
// three.
//
// The world holds its ChainBackend through a shared_ptr and the tasks it starts share it; the
// coroutines below take it by reference, so a caller keeps it alive until the call returns
// (awaiting at once does). Apart from the locks inside NodeConfig and SimChain, a ChainBackend
// never changes after it is built.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <vesk/bytes.hpp>

#include "chain/coins.hpp"
#include "chain/node_conf.hpp"
#include "chain/watch.hpp"

namespace dozez::runtime {
class Clock;
}

namespace dozez::chain {

// Opaque outside chain/: the rest of the daemon calls the operations below and never looks at
// which back end it holds. Its forms are chain/backend_forms.hpp's.
class ChainBackend;
// The books of a simulated chain (chain/sim.hpp), shared by the Worlds of one data folder.
struct SimLedger;

std::shared_ptr<ChainBackend> make_local_node(NodeConfig config);
std::shared_ptr<ChainBackend> make_electrum(std::string server);
// Its sync ramp runs from `started`, a moment of the steady clock the World's tasks sleep on. It
// keeps its books in `ledger`; without one, in books of its own.
std::shared_ptr<ChainBackend> make_sim(bool synced,
                                       std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now(),
                                       std::shared_ptr<SimLedger> ledger = nullptr);

// "LocalNode", "Electrum" or "Sim".
std::string_view backend_name(const ChainBackend& backend);
// Whether this is the built-in simulation rather than a real chain (a node or Electrum server).
bool is_simulated(const ChainBackend& backend);

// Hands every transaction the simulated chain takes in from now on to `observer` (empty: none);
// false, and nothing installed, on a real chain.
bool observe_simulated(ChainBackend& backend, std::function<void(vesk::ByteView)> observer);

// Pays `sats` to `address` on the simulated chain and gives true; a real chain is not touched
// (false). Writes the simulated chain's ledger file (file work): when that fails nothing is paid
// and the reason comes back.
std::expected<bool, std::string> fund_if_simulated(ChainBackend& backend, const std::string& address,
                                                   std::uint64_t sats);

// The spendable coins of `address`. Every failure gives an empty or shorter list: fine for
// showing, not for deciding.
boost::asio::awaitable<std::vector<Utxo>> list_coins(ChainBackend& backend, std::string address);
// The same, telling a failed listing from an empty one. Acts that move money or delete data
// use this and refuse on failure.
boost::asio::awaitable<CoinList> list_coins_checked(ChainBackend& backend, std::string address);

// How long one scan of the node's whole UTXO set may take.
inline constexpr std::chrono::minutes kUtxoScanTimeout{10};

// The sum of list_coins (0 on failure), and its checked form.
boost::asio::awaitable<std::uint64_t> balance(ChainBackend& backend, std::string address);
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> balance_checked(ChainBackend& backend,
                                                                                  std::string address);

// Nothing when the node's mempool would take the transaction (Electrum and the simulated chain
// take everything untested), or the reason it would not.
boost::asio::awaitable<std::optional<std::string>> test_accept(ChainBackend& backend, vesk::Bytes raw);

// The txid the back end reports for the broadcast transaction, or its error text. A reported txid
// must be the transaction's own (the double SHA-256 of `raw`): an answer that names another
// transaction, or none, is an error that no answer came (see broadcast_refused).
boost::asio::awaitable<std::expected<std::string, std::string>> broadcast(ChainBackend& backend, vesk::Bytes raw);

// Whether `error`, a broadcast's error text, is the chain's own refusal: the node's error reply
// to "sendrawtransaction" (but for its "transaction already in block chain"), the Electrum
// server's error reply relaying its node's refusal of the transaction
// (electrum::is_transaction_refusal), or the simulated chain's refusal. False for a
// broadcast that got no answer it can stand on (no connection, a time-out, a cut connection, an
// unreadable reply, a reply with no txid or another transaction's, a server's error reply about
// its own trouble or saying its node knows the transaction already): the request may have
// reached the chain, and the chain may take the transaction a moment later.
bool broadcast_refused(const ChainBackend& backend, std::string_view error);

// Whether the chain knows transaction `raw` (in its mempool or a block): asked when a broadcast
// gave an error, since an answer lost after the chain took the transaction (a time-out, a
// dropped connection) looks the same as a refusal. Needs no transaction index. On a node:
// "getmempoolentry", then the watch wallet's "gettransaction" (every transaction of a Vesk
// spends coins of an address the wallet watches). On an Electrum server:
// "blockchain.transaction.get", known only when its answer hashes to the txid asked; else the
// history of a script the transaction touches (its last spendable output's, else `spender`, the
// script of the coins it spends): one without the txid is "not known", one that lists it is no
// word either way (an error, as the server did not give the bytes); looked at again after
// kElectrumIndexPause on `clock`, as a server indexes what its node took a moment later. On the
// simulated chain, whether it took the transaction in. The lookup's error text when the chain
// could not be asked.
boost::asio::awaitable<std::expected<bool, std::string>> transaction_known(ChainBackend& backend,
                                                                           runtime::Clock& clock, vesk::Bytes raw,
                                                                           vesk::Bytes spender = {});

inline constexpr std::chrono::milliseconds kElectrumIndexPause{2000};

// Why own_transaction gave no transaction.
struct TxUnread {
  // The chain answered that it has no such transaction where it looks; false when it could not
  // be asked or gave no answer to stand on.
  bool absent = false;
  std::string text;
};

// The serialized transaction `txid` (display hex), as the chain shows it without a transaction
// index: the node's watch wallet ("gettransaction" [txid, true], its "hex"), then its
// "getrawtransaction" [txid, false] (the mempool, a transaction with an output still unspent,
// or any with an index); the Electrum server's "blockchain.transaction.get" [txid]; the
// simulated chain's books. Only bytes that hash to `txid` count ("the transaction came back
// unreadable", not absent). Absent when each place the chain looks answers it has none (the
// node's -5 errors, the server's error reply saying so, kSimNoSuchTransaction); on a node, whose
// wallet holds only what touched the addresses it watches, that proves nothing unless the
// wallet was shown their past (watch_history).
boost::asio::awaitable<std::expected<vesk::Bytes, TxUnread>> own_transaction(ChainBackend& backend, std::string txid);

// The transactions (display hex txids, each once) the chain shows paying `script`, a locking
// script in hex, spent or not, and maybe others: on a node, those its watch wallet holds
// ("listsinceblock" of every block, watch-only ones included) but those whose every entry names
// the address of another script, which is all that paid it only once the wallet was shown the
// past of the script's address (watch_history); on an Electrum server the script's history
// ("blockchain.scripthash.get_history"), which holds those that spent from it too; on the
// simulated chain those of its books (sim_paying). The call's error text, or the words for an
// answer of another shape.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> paying_transactions(
    ChainBackend& backend, std::string script);

// Sync figures; any failure gives zeros. The simulated ramp is read at `now`, on the clock its
// start was taken from (the system's steady clock in the first form).
boost::asio::awaitable<SyncStatus> sync_status(ChainBackend& backend);
boost::asio::awaitable<SyncStatus> sync_status(ChainBackend& backend, std::chrono::steady_clock::time_point now);

inline constexpr std::string_view kSimNoSuchTransaction = "the simulated chain has no such transaction";

// The verbose form of transaction `txid` (display hex): the node's "getrawtransaction" or the
// Electrum server's "blockchain.transaction.get", both with [txid, true], or the node's form
// made from the simulated chain's books (without confirmations: it has no blocks). The call's
// error text, or kSimNoSuchTransaction.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> verbose_transaction(
    ChainBackend& backend, std::string txid);

}  // namespace dozez::chain

namespace dozez::chain {

// An NFT output as the chain lists it.
struct TokenUtxo {
  std::string txid;  // display hex
  std::uint32_t vout = 0;
  std::uint64_t value = 0;
  std::string category;  // display hex
  vesk::tx::NftCapability capability = vesk::tx::NftCapability::None;
  std::string commitment;  // hex, may be empty
  std::string script;      // the locking script, hex
  friend bool operator==(const TokenUtxo&, const TokenUtxo&) = default;
};

// Whether output `vout` of `txid` is still unspent, the mempool counted: the node's "gettxout",
// or on an Electrum server whether the unspent list of `script` (its locking script, hex; token
// outputs asked for) holds it, or on the simulated chain whether its books hold it unspent. An
// Electrum server without `script` is not asked (true). The call's error text.
boost::asio::awaitable<std::expected<bool, std::string>> output_unspent(ChainBackend& backend, std::string txid,
                                                                        std::uint32_t vout, std::string script = {});

// The NFT outputs locked by `script` (hex), `address` being the same lock as an address, of
// `category` or, when it is empty, of any category, the mempool counted, read from the chain
// itself rather than from what a wallet saw. On a node: the watch wallet's token outputs of
// `address` (unconfirmed ones among them), joined with the confirmed ones of a scan of the UTXO
// set ("scantxoutset" of tok(category), or raw(script) without a category; kUtxoScanTimeout)
// that pay `script` and that no unconfirmed transaction has spent; no scan once the wallet was
// shown the address's whole past (watch_history Shown), as it then lists all. On an Electrum server: the
// token rows of the script's "blockchain.scripthash.listunspent", mempool included. On the
// simulated chain: its books (sim_token_outputs). The first failed call's error text.
boost::asio::awaitable<std::expected<std::vector<TokenUtxo>, std::string>> locked_token_outputs(
    ChainBackend& backend, std::string script, std::string address, std::string category);

// Everything an address holds: its plain coins and its NFT outputs.
struct Holdings {
  std::vector<Utxo> coins;
  std::vector<TokenUtxo> tokens;
};

// Everything `address` holds, for an act that must leave nothing behind, as the chain has it
// with the mempool counted. On a node the watch wallet imports without a rescan and misses what
// arrived before the import, so the confirmed outputs come from the UTXO set ("scantxoutset" of
// addr(address), kUtxoScanTimeout), joined with the wallet's listings of coins and of token
// outputs (one row per outpoint); a scanned output the wallet does not list is kept only while
// "gettxout" finds it unspent, as a scan still lists what an unconfirmed transaction spent. On an
// Electrum server the address's unspent list with its token rows; on the simulated chain its
// coins. A failed scan (the node's "Scan already in progress" among them), listing or look-up
// gives its error text.
boost::asio::awaitable<std::expected<Holdings, std::string>> holdings_checked(ChainBackend& backend,
                                                                              std::string address);

}  // namespace dozez::chain
