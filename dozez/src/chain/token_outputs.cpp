#include <nlohmann/json.hpp>

#include "chain/amount.hpp"
#include "chain/backend.hpp"
#include "chain/backend_forms.hpp"
#include "chain/rpc_async.hpp"
#include "chain/watch.hpp"

namespace dozez::chain {

namespace {

using Json = nlohmann::json;

// The rows of `rows` that carry an NFT of `category`; rows of any other shape are passed over.
void token_rows(const Json& rows, const std::string& category, std::vector<TokenUtxo>& out) {
  if (!rows.is_array()) return;
  for (const auto& row : rows) {
    if (!row.is_object() || !row.contains("tokenData")) continue;
    const auto& token = row["tokenData"];
    if (!token.is_object() || token.value("category", "") != category || !token.contains("nft")) continue;
    if (!row.value("txid", Json()).is_string() || !row.value("vout", Json()).is_number_unsigned()) continue;
    TokenUtxo utxo;
    utxo.txid = row["txid"].get<std::string>();
    utxo.vout = row["vout"].get<std::uint32_t>();
    utxo.value = bch_to_sats(row.value("amount", Json(0)));
    utxo.category = category;
    if (row.value("scriptPubKey", Json()).is_string()) utxo.script = row["scriptPubKey"].get<std::string>();
    const auto& nft = token["nft"];
    if (nft.is_object() && nft.value("commitment", Json()).is_string()) utxo.commitment = nft["commitment"].get<std::string>();
    bool known = false;
    for (const auto& seen : out) known = known || (seen.txid == utxo.txid && seen.vout == utxo.vout);
    if (!known) out.push_back(std::move(utxo));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<bool, std::string>> output_unspent(ChainBackend& backend, std::string txid,
                                                                        std::uint32_t vout) {
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (!node) co_return true;
  Json params = Json::array({std::move(txid), vout, true});
  const auto out = co_await rpc_call_async(node->config, std::nullopt, "gettxout", std::move(params));
  if (!out) co_return std::unexpected(out.error());
  co_return !out->is_null();
}

boost::asio::awaitable<std::expected<std::vector<TokenUtxo>, std::string>> token_outputs(ChainBackend& backend,
                                                                                        std::string address,
                                                                                        std::string category) {
  std::vector<TokenUtxo> found;
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (!node) co_return found;
  Json scan = Json::array({"start", Json::array({"tok(" + category + ")"})});
  const auto confirmed = co_await rpc_call_async(node->config, std::nullopt, "scantxoutset", std::move(scan));
  if (!confirmed) co_return std::unexpected(confirmed.error());
  if (confirmed->is_object()) token_rows(confirmed->value("unspents", Json::array()), category, found);
  Json list = Json::array({0, 9999999, Json::array({std::move(address)})});
  const auto unconfirmed = co_await rpc_call_async(node->config, std::string(kWatchWallet), "listunspent", std::move(list));
  if (!unconfirmed) co_return std::unexpected(unconfirmed.error());
  token_rows(*unconfirmed, category, found);
  co_return found;
}

}  // namespace dozez::chain
