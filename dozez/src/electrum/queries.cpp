/*
 * Turns an address into its script hash, asks an Electrum server about it and reads the JSON
 * answers into plain structs. Both queries check the address before connecting, pass on the first
 * connection or request error, and drop the client on return. Odd content in an answer is not an
 * error: missing or unusable numbers become 0 and history rows without a hash are left out.
 * unspent_row is stricter and refuses the whole row, since it describes a coin.
 */
#include "electrum/queries.hpp"

#include <limits>

#include "json/read.hpp"
#include "vesk/identity.hpp"

namespace dozez::electrum {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::optional<std::int64_t> as_i64(const json& v) {
  // is_number_integer is also true for unsigned values, so this test comes first;
  // 9223372036854775808, one past the largest int64, gives nothing instead of turning negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Null means the key is absent or the value is no object; a key holding JSON null still gives a
// pointer. The pointer refers into object and must not outlive it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

json scripthash_params(const vesk::identity::ScriptHash& scripthash) {
  json params = json::array();
  params.push_back(scripthash.hex());
  return params;
}

}  // namespace

asio::awaitable<Result<ElectrumBalance>> get_balance(std::string server, std::string address,
                                                     ElectrumLimits limits) {
  const auto scripthash = vesk::identity::address_scripthash(address);
  if (!scripthash) co_return std::unexpected(kInvalidAddress);
  auto client = co_await connect(server, limits);
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto balance = co_await request(*client, "blockchain.scripthash.get_balance",
                                  scripthash_params(*scripthash));
  if (!balance) co_return std::unexpected(std::move(balance.error()));
  ElectrumBalance out;
  // An answer that is no object leaves the figure at 0, as a missing key does.
  if (const json* confirmed = member(*balance, "confirmed"))
    out.confirmed = dozez::json::non_negative_integer(*confirmed).value_or(0);
  if (const json* unconfirmed = member(*balance, "unconfirmed"))
    out.unconfirmed = as_i64(*unconfirmed).value_or(0);

  // Sent only after the first reply is in, since the client carries one request at a time.
  auto unspent = co_await request(*client, "blockchain.scripthash.listunspent",
                                  scripthash_params(*scripthash));
  if (!unspent) co_return std::unexpected(std::move(unspent.error()));
  // Counts the rows as they come, without the filter of unspent_row.
  out.utxos = unspent->is_array() ? unspent->size() : 0;
  co_return out;
}

asio::awaitable<Result<std::vector<ElectrumHistoryEntry>>> get_history(std::string server,
                                                                       std::string address,
                                                                       ElectrumLimits limits) {
  const auto scripthash = vesk::identity::address_scripthash(address);
  if (!scripthash) co_return std::unexpected(kInvalidAddress);
  auto client = co_await connect(server, limits);
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto history = co_await request(*client, "blockchain.scripthash.get_history",
                                  scripthash_params(*scripthash));
  if (!history) co_return std::unexpected(std::move(history.error()));
  std::vector<ElectrumHistoryEntry> out;
  // An answer of another shape reads as an empty history.
  if (!history->is_array()) co_return out;
  for (const json& row : *history) {
    const json* tx_hash = member(row, "tx_hash");
    if (tx_hash == nullptr || !tx_hash->is_string()) continue;
    const json* height = member(row, "height");
    // A row without a usable height is kept with 0, the same figure an unconfirmed transaction can
    // have.
    out.push_back({tx_hash->get<std::string>(), height ? as_i64(*height).value_or(0) : 0});
  }
  co_return out;
}

std::optional<ElectrumUnspent> unspent_row(const json& row) {
  // The presence of the key decides, so even "token_data": null rules the row out and a token
  // output is not taken for a plain coin.
  if (member(row, "token_data") != nullptr || member(row, "tokenData") != nullptr)
    return std::nullopt;
  const json* tx_hash = member(row, "tx_hash");
  const json* tx_pos = member(row, "tx_pos");
  const json* value = member(row, "value");
  if (tx_hash == nullptr || !tx_hash->is_string() || tx_pos == nullptr || value == nullptr)
    return std::nullopt;
  const auto pos = dozez::json::non_negative_integer(*tx_pos);
  const auto sats = dozez::json::non_negative_integer(*value);
  if (!pos || !sats) return std::nullopt;
  // The values follow the struct's field order, with the amount before the position.
  return ElectrumUnspent{tx_hash->get<std::string>(), *sats, static_cast<std::uint32_t>(*pos)};
}

}  // namespace dozez::electrum
