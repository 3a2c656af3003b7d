/*
 * Puts each chain question to an Electrum server over a connection opened for that call alone:
 * connect, send one request, check the answer's type, return. No state is shared between calls, so
 * they can run in any order. Most operations pass the error text on, while the plain coin list and
 * the sync status replace a failure with an empty result.
 */
#include "chain/electrum_backend.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include <vesk/identity.hpp>

#include "electrum/queries.hpp"

namespace dozez::chain {

namespace {
using Json = nlohmann::json;
}  // namespace

boost::asio::awaitable<electrum::Result<electrum::ElectrumClient>> electrum_connect(std::string server) {
  co_return co_await electrum::connect(std::move(server));
}

boost::asio::awaitable<std::expected<Json, std::string>> electrum_listunspent(std::string server,
                                                                              std::string scripthash,
                                                                              bool with_tokens) {
  auto client = co_await electrum_connect(std::move(server));
  if (!client) co_return std::unexpected(std::move(client.error()));
  Json params = Json::array();
  params.push_back(std::move(scripthash));
  // The filter is an optional second parameter: the request carries the scripthash alone, or the
  // scripthash followed by "include_tokens".
  if (with_tokens) params.push_back("include_tokens");
  auto rows = co_await electrum::request(*client, "blockchain.scripthash.listunspent", std::move(params));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Checked here so that callers can loop over the rows as list elements; an empty list is a valid
  // answer and means no coins.
  if (!rows->is_array()) co_return std::unexpected(std::string("The Electrum server sent no list of coins."));
  co_return std::move(*rows);
}

std::vector<Utxo> electrum_coin_rows(const Json& rows) {
  std::vector<Utxo> coins;
  for (const auto& row : rows) {
    // A row that unspent_row does not accept is dropped silently, and the order of the others is
    // kept.
    if (auto unspent = electrum::unspent_row(row)) {
      coins.push_back(Utxo{std::move(unspent->tx_hash), unspent->tx_pos, unspent->value});
    }
  }
  return coins;
}

boost::asio::awaitable<CoinList> electrum_list_coins_checked(std::string server, std::string address) {
  // The server is asked by script hash, not by address. The conversion comes before connecting, so
  // an invalid address fails without network traffic.
  const auto scripthash = vesk::identity::address_scripthash(address);
  if (!scripthash) co_return std::unexpected(std::string(electrum::kInvalidAddress));
  const auto rows = co_await electrum_listunspent(std::move(server), scripthash->hex(), false);
  if (!rows) co_return std::unexpected(rows.error());
  co_return electrum_coin_rows(*rows);
}

boost::asio::awaitable<std::vector<Utxo>> electrum_list_coins(std::string server, std::string address) {
  auto coins = co_await electrum_list_coins_checked(std::move(server), std::move(address));
  // Here a failed query looks the same as an address without coins. Code that must tell them apart
  // needs the checked form above.
  if (!coins) co_return std::vector<Utxo>{};
  co_return std::move(*coins);
}

boost::asio::awaitable<std::expected<std::string, std::string>> electrum_broadcast(std::string server,
                                                                                   std::string raw_hex) {
  auto client = co_await electrum_connect(std::move(server));
  if (!client) co_return std::unexpected(std::move(client.error()));
  Json params = Json::array();
  params.push_back(std::move(raw_hex));
  const auto answer = co_await electrum::request(*client, "blockchain.transaction.broadcast", std::move(params));
  if (!answer) co_return std::unexpected(answer.error());
  // Only the type is checked: the string is returned as the server's word for the txid and is not
  // compared with the transaction sent.
  if (!answer->is_string()) co_return std::unexpected(std::string("the Electrum server returned no txid"));
  co_return answer->get<std::string>();
}

boost::asio::awaitable<electrum::Result<Json>> electrum_verbose_transaction(std::string server,
                                                                           std::string txid) {
  auto client = co_await electrum_connect(std::move(server));
  if (!client) co_return std::unexpected(std::move(client.error()));
  Json params = Json::array();
  params.push_back(std::move(txid));
  // Asks for the decoded transaction as JSON; without it the server would answer with the raw hex.
  params.push_back(true);
  co_return co_await electrum::request(*client, "blockchain.transaction.get", std::move(params));
}

boost::asio::awaitable<SyncStatus> electrum_sync_status(std::string server) {
  auto client = co_await electrum_connect(std::move(server));
  if (!client) co_return SyncStatus{};
  const auto tip = co_await electrum::request(*client, "blockchain.headers.subscribe", Json::array());
  if (!tip || !tip->is_object()) co_return SyncStatus{};
  const auto height = tip->find("height");
  if (height == tip->end()) co_return SyncStatus{};
  // The JSON library keeps unsigned and signed integers as separate kinds, so both are tested. A
  // height of 0 or 800000 passes; -1, 1.5 and "5" do not.
  const bool known = height->is_number_unsigned() || (height->is_number_integer() && height->get<std::int64_t>() >= 0);
  if (!known) co_return SyncStatus{};
  // The height serves only as proof of a working server and is then discarded. Progress is thus
  // either 100 or 0, never between, and the one peer is the server itself.
  co_return SyncStatus{100.0, 1};
}

}  // namespace dozez::chain
