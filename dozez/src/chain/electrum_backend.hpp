#pragma once
// The chain operations on an Electrum server. Every operation opens its own connection and
// drops it at the end, so concurrent operations never share one.
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chain/coins.hpp"
#include "electrum/client.hpp"
#include "chain/watch.hpp"

namespace dozez::chain {

// electrum::connect for the server: its client after the handshake, or its error text unchanged.
boost::asio::awaitable<electrum::Result<electrum::ElectrumClient>> electrum_connect(std::string server);

// "blockchain.scripthash.listunspent" of `scripthash` (display hex), with the token filter
// "include_tokens" when `with_tokens`: the rows, the connection's or the request's error text, or
// "The Electrum server sent no list of coins." for an answer that is no list.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> electrum_listunspent(std::string server,
                                                                                        std::string scripthash,
                                                                                        bool with_tokens);
// The plain coins among listunspent rows; token rows and rows of another shape are passed over.
std::vector<Utxo> electrum_coin_rows(const nlohmann::json& rows);

// The coins of `address` (token rows left out), or why they could not be listed: an address that
// does not decode (no connection is made), the connection's or the request's error text, or an
// answer that is no list.
boost::asio::awaitable<CoinList> electrum_list_coins_checked(std::string server, std::string address);
// The same with every failure as an empty list.
boost::asio::awaitable<std::vector<Utxo>> electrum_list_coins(std::string server, std::string address);

// "blockchain.transaction.broadcast": the txid the server reports, its error text, or
// "the Electrum server returned no txid".
boost::asio::awaitable<std::expected<std::string, std::string>> electrum_broadcast(std::string server,
                                                                                   std::string raw_hex);

// "blockchain.transaction.get" with [txid, true]: the server's answer, or the connection's or
// the request's error text.
boost::asio::awaitable<electrum::Result<nlohmann::json>> electrum_verbose_transaction(std::string server,
                                                                                      std::string txid);

// 100 % and one peer when the server reports a tip height; zeros otherwise.
boost::asio::awaitable<SyncStatus> electrum_sync_status(std::string server);

}  // namespace dozez::chain
