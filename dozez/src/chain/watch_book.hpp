#pragma once
// The steps the watch wallet's imports (chain/watch.cpp) and the showing of an address's past
// (chain/watch_history.cpp) share. For chain/ only.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

// Whether the wallet watches `address`, as its "getaddressinfo" says now. The call's error text.
boost::asio::awaitable<std::expected<bool, std::string>> wallet_watches(const NodeConfig& config, std::string address);

// "a, b, c".
std::string joined(const std::vector<std::string>& items);

// The book's word on `addresses`, written to the owed file: an address not yet scanned is owed
// so, one with found outputs is owed with their rows, one whose past the wallet has not been
// shown is owed that (with the moment a showing was asked and not answered, when it was), any
// other leaves the file. The book is read under the file's lock, so the last write carries the
// latest word. The write's error text.
boost::asio::awaitable<std::optional<std::string>> write_owed(const NodeConfig& config,
                                                              std::vector<std::string> addresses);

// The console line for a write_owed that failed.
void tell_unwritten(const NodeConfig& config, const std::string& error);

// Starts the showing of the past of the addresses the book owes it, in the background, unless
// one runs or a failed one asked for a pause that has not passed (chain/watch_history.cpp).
boost::asio::awaitable<void> start_history(const NodeConfig& config);

}  // namespace dozez::chain
