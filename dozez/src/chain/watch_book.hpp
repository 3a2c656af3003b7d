#pragma once
// The steps the watch wallet's imports (chain/watch.cpp), the owed file and its look-ups
// (chain/watch_owed.cpp) and the showing of an address's past (chain/watch_history.cpp) share.
// For chain/ only.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "chain/node_conf.hpp"
#include "chain/rpc_async.hpp"
#include "chain/watch.hpp"
#include "text/text.hpp"

namespace dozez::chain {

// After a failed look-up or showing of the past, none is tried again before this has passed.
inline constexpr std::chrono::minutes kLookUpRetry{10};

// Whether `error` is the node's answer that it is busy with another such call: `words` in an
// error reply to `method`.
inline bool busy(const std::string& error, std::string_view method, std::string_view words) {
  return node_error(error, method) && text::ascii_lower(error).find(words) != std::string::npos;
}

// After a restart the node has forgotten the wallet (its -18 answer to `method`); the next
// listing must load it again.
void forget_if_unloaded(const NodeConfig& config, std::string_view error, std::string_view method);

// The create-and-load step, once per NodeConfig (WatchState::ready). The flag is set only when
// the wallet is known to be there (created, loaded, or reported loaded already), so a node that
// was down or restarted gets asked again at the next use.
boost::asio::awaitable<void> ensure_watch_wallet(const NodeConfig& config);

// The import of setup_watch_wallet_checked without the showing of the past after it (chain/
// watch.cpp), asked once more when it found the node had unloaded a wallet it had loaded (a
// restart): the second attempt loads it again first. The import's error text.
boost::asio::awaitable<std::optional<std::string>> import_reloading(const NodeConfig& config, std::string address,
                                                                   std::string label);

// Whether the wallet watches `address`, as its "getaddressinfo" says now. The call's error text.
boost::asio::awaitable<std::expected<bool, std::string>> wallet_watches(const NodeConfig& config, std::string address);

// "a, b, c".
std::string joined(const std::vector<std::string>& items);

// The book's word on `addresses`, written to the owed file: an address not yet scanned is owed
// so, one with found outputs is owed with their rows, one whose past the wallet has not been
// shown is owed that (with the blocks of it the node said it read), any other leaves the file.
// The book is read under the file's lock, so the last write carries the latest word. The write's error text.
boost::asio::awaitable<std::optional<std::string>> write_owed(const NodeConfig& config,
                                                              std::vector<std::string> addresses);

// The console line for a write_owed that failed.
void tell_unwritten(const NodeConfig& config, const std::string& error);

// The outpoints of a node's rows ("txid", "vout"); rows of another shape are passed over.
std::vector<Utxo> outpoints_of(const nlohmann::json& rows);

// The locking script of `address`, hex; empty for no address.
std::string script_of(const std::string& address);

// The book's owed addresses looked up in one scan of the UTXO set, and the found outputs of an
// earlier run checked with the wallet (see setup_watch_wallet_checked).
boost::asio::awaitable<void> look_up_unscanned(const NodeConfig& config);

// The found outputs of `script` (token outputs or plain coins) that `listed` (what the wallet
// lists of the script) lacks and the node still has unspent, as rows. Those the wallet lists, or
// that were spent, leave the book.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> found_unlisted(const NodeConfig& config,
                                                                                  const std::string& script,
                                                                                  bool tokens,
                                                                                  const std::vector<Utxo>& listed);

// Reads the owed file again when it could not be read before (WatchBook::unread), taking up what
// it holds. Its error text while it still cannot be read.
boost::asio::awaitable<std::optional<std::string>> read_owed_again(const NodeConfig& config);

// Why a step of the watch did nothing: the Vesk's world has ended (end_watch).
inline constexpr std::string_view kWatchEnded = "the Vesk's world has ended";

// Whether the Vesk's world has ended (end_watch): its watch does no more.
inline bool watch_ended(const WatchState& state) { return state.ended.load(); }

// Starts the showing of the past of the addresses the book owes it, in the background, unless
// one runs or a failed one asked for a pause that has not passed (chain/watch_history.cpp).
boost::asio::awaitable<void> start_history(const NodeConfig& config);

}  // namespace dozez::chain
