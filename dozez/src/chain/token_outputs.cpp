/*
 * Finds the NFT outputs held under a locking script, and tells whether a given output is still
 * unspent, on an Electrum server, a local node or the simulated chain. JSON rows from the first
 * two become TokenUtxo records through one reader per row format; both readers judge the token
 * with nft_of and skip a row they cannot use instead of failing. For a node, locked_token_outputs
 * starts from the wallet's listing and may add a scan of the UTXO set, merged by outpoint. Nothing
 * is kept here between calls, and a failed request comes back as error text.
 */
#include <nlohmann/json.hpp>

#include <vesk/hex.hpp>
#include <vesk/identity.hpp>

#include "chain/amount.hpp"
#include "chain/backend.hpp"
#include "chain/backend_forms.hpp"
#include "chain/electrum_backend.hpp"
#include "chain/rpc_async.hpp"
#include "chain/token_rows.hpp"
#include "chain/watch.hpp"
#include "json/read.hpp"

namespace dozez::chain {

namespace {

using Json = nlohmann::json;

// The token part of a row once nft_of has accepted it; an empty commitment also stands for a row
// that gave none.
struct Nft {
  std::string category;
  vesk::tx::NftCapability capability = vesk::tx::NftCapability::None;
  std::string commitment;
};

struct CapabilityName {
  vesk::tx::NftCapability capability;
  std::string_view name;
};
// Read in both directions, by capability_name and capability_named. "none" is a capability an NFT
// can have, not the absence of an NFT.
constexpr CapabilityName kCapabilityNames[] = {
    {vesk::tx::NftCapability::None, "none"},
    {vesk::tx::NftCapability::Mutable, "mutable"},
    {vesk::tx::NftCapability::Minting, "minting"},
};

// The NFT of a token member when it is of `category` (any when empty). Fungible tokens, alone or
// beside an NFT, and other shapes give none: nothing here spends or rebuilds them.
std::optional<Nft> nft_of(const Json& token, const std::string& category) {
  // The object test comes first because value() throws on anything else. A missing category reads
  // as null and so fails the string test.
  if (!token.is_object() || !token.contains("nft") || !token.value("category", Json()).is_string()) return std::nullopt;
  // The amount may be text or a number, and a missing one counts as "0". An NFT with "amount": "5"
  // beside it is refused here.
  if (const auto amount = token.value("amount", Json("0")); amount != "0" && amount != 0) return std::nullopt;
  Nft out;
  out.category = token["category"].get<std::string>();
  // Compared as text, so the caller's hex must have the same letter case as the row's.
  if (!category.empty() && out.category != category) return std::nullopt;
  const auto& nft = token["nft"];
  if (!nft.is_object()) return std::nullopt;
  const Json name = nft.value("capability", Json());
  const auto capability = name.is_string() ? capability_named(name.get<std::string>()) : std::nullopt;
  // A missing or unknown capability refuses the token; taking it for "none" would misstate what
  // the NFT may do.
  if (!capability) return std::nullopt;
  out.capability = *capability;
  if (nft.value("commitment", Json()).is_string()) out.commitment = nft["commitment"].get<std::string>();
  return out;
}

// The Electrum name of the locking script `script` (hex); none when it is no hex.
std::optional<std::string> scripthash_of(const std::string& script) {
  const auto bytes = vesk::hex::decode(script);
  if (!bytes) return std::nullopt;
  return vesk::identity::script_scripthash(*bytes).hex();
}

}  // namespace

// A value outside the table also gives "none".
std::string_view capability_name(vesk::tx::NftCapability capability) {
  for (const auto& entry : kCapabilityNames) {
    if (entry.capability == capability) return entry.name;
  }
  return "none";
}

// The match is exact and case-sensitive. No match gives nullopt, which makes nft_of refuse the
// token.
std::optional<vesk::tx::NftCapability> capability_named(std::string_view name) {
  for (const auto& entry : kCapabilityNames) {
    if (entry.name == name) return entry.capability;
  }
  return std::nullopt;
}

// Appends to `out` without clearing it. It reads both the wallet's rows and those of a UTXO scan,
// which share these member names.
void node_token_rows(const Json& rows, const std::string& category, const std::string& script,
                     std::vector<TokenUtxo>& out) {
  if (!rows.is_array()) return;
  for (const auto& row : rows) {
    if (!row.is_object() || !row.contains("tokenData")) continue;
    auto nft = nft_of(row["tokenData"], category);
    if (!nft) continue;
    if (!row.value("txid", Json()).is_string() || !row.contains("vout")) continue;
    const auto vout = json::non_negative_integer(row["vout"]);
    // Checked before the cast below: 4294967296 would otherwise wrap to 0 and name another output
    // of the same transaction.
    if (!vout || *vout > UINT32_MAX) continue;
    TokenUtxo utxo;
    utxo.txid = row["txid"].get<std::string>();
    utxo.vout = static_cast<std::uint32_t>(*vout);
    // The node gives amounts in BCH, so they are converted here; a missing amount is converted as
    // 0.
    utxo.value = bch_to_sats(row.value("amount", Json(0)));
    utxo.category = std::move(nft->category);
    utxo.capability = nft->capability;
    utxo.commitment = std::move(nft->commitment);
    if (row.value("scriptPubKey", Json()).is_string()) utxo.script = row["scriptPubKey"].get<std::string>();
    // Needed after a scan by category, which finds that category under other scripts too. A row
    // that gives no script passes, and its `script` stays empty.
    if (!script.empty() && !utxo.script.empty() && utxo.script != script) continue;
    if (!holds_outpoint(out, utxo.txid, utxo.vout)) out.push_back(std::move(utxo));
  }
}

// Unlike the node's rows, these carry the value as an integer that is taken over unconverted, and
// a row without one is skipped. The script comes from the argument, as the rows were asked for by
// its hash.
void electrum_token_rows(const Json& rows, const std::string& category, const std::string& script,
                         std::vector<TokenUtxo>& out) {
  if (!rows.is_array()) return;
  for (const auto& row : rows) {
    if (!row.is_object() || !row.contains("token_data")) continue;
    auto nft = nft_of(row["token_data"], category);
    if (!nft || !row.value("tx_hash", Json()).is_string() || !row.contains("tx_pos")) continue;
    const auto vout = json::non_negative_integer(row["tx_pos"]);
    const auto value = row.contains("value") ? json::non_negative_integer(row["value"]) : std::nullopt;
    if (!vout || *vout > UINT32_MAX || !value) continue;
    TokenUtxo utxo{row["tx_hash"].get<std::string>(), static_cast<std::uint32_t>(*vout), *value,
                   std::move(nft->category), nft->capability, std::move(nft->commitment), script};
    if (!holds_outpoint(out, utxo.txid, utxo.vout)) out.push_back(std::move(utxo));
  }
}

// A script that is not hex fails here, before the server is contacted.
boost::asio::awaitable<std::expected<Json, std::string>> electrum_unspent_rows(const std::string& server,
                                                                              const std::string& script) {
  const auto scripthash = scripthash_of(script);
  if (!scripthash) co_return std::unexpected(std::string("the locking script is no hex"));
  co_return co_await electrum_listunspent(server, *scripthash, true);
}

// Passing a vector picks the overload below, so this does not call itself.
boost::asio::awaitable<std::expected<Json, std::string>> node_scan(const NodeConfig& config, std::string descriptor) {
  std::vector<std::string> descriptors;
  descriptors.push_back(std::move(descriptor));
  co_return co_await node_scan(config, std::move(descriptors));
}

boost::asio::awaitable<std::expected<Json, std::string>> node_scan(const NodeConfig& config,
                                                                  std::vector<std::string> descriptors) {
  Json objects = Json::array();
  for (auto& d : descriptors) objects.push_back(std::move(d));
  Json scan = Json::array();
  scan.push_back("start");
  // Pushing the array nests it, which gives the call its two parameters, for example ["start",
  // ["raw(51)"]].
  scan.push_back(std::move(objects));
  // The scan walks the whole UTXO set, so it is given a timeout of its own.
  auto answer = co_await rpc_call_async(config, std::nullopt, "scantxoutset", std::move(scan),
                                        std::chrono::duration_cast<std::chrono::milliseconds>(kUtxoScanTimeout));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A reply without "success" counts as complete. One that says false becomes an error, since a
  // partial list would make outputs look absent.
  if (!answer->is_object() || !answer->value("success", true)) {
    co_return std::unexpected(std::string("scantxoutset did not complete"));
  }
  co_return std::move(*answer);
}

// Answers in the order of `outpoints`, asking for one after another. The first failed call ends it
// with an error and drops the answers already gathered.
boost::asio::awaitable<std::expected<std::vector<bool>, std::string>> node_spent_outputs(const NodeConfig& config,
                                                                                        Outpoints outpoints) {
  std::vector<bool> spent;
  spent.reserve(outpoints.size());
  for (auto& [txid, vout] : outpoints) {
    Json params = Json::array();
    params.push_back(std::move(txid));
    params.push_back(vout);
    // Includes the mempool, so an output spent by an unconfirmed transaction already counts as
    // spent.
    params.push_back(true);
    const auto out = co_await rpc_call_async(config, std::nullopt, "gettxout", std::move(params));
    if (!out) co_return std::unexpected(out.error());
    // gettxout answers null for an output it does not find unspent, so one that never existed
    // reads as spent too.
    spent.push_back(out->is_null());
  }
  co_return spent;
}

// The strings are taken by value so that they live in the coroutine across its suspensions;
// `backend` is a reference and must outlive the call.
boost::asio::awaitable<std::expected<bool, std::string>> output_unspent(ChainBackend& backend, std::string txid,
                                                                        std::uint32_t vout, std::string script) {
  if (auto* electrum = std::get_if<Electrum>(&backend.form())) {
    // The server is asked by script hash, so without a script there is nothing to ask and the
    // output is reported as unspent.
    if (script.empty()) co_return true;
    const auto rows = co_await electrum_unspent_rows(electrum->server, script);
    if (!rows) co_return std::unexpected(rows.error());
    for (const auto& row : *rows) {
      if (!row.is_object() || row.value("tx_hash", Json()) != txid || !row.contains("tx_pos")) continue;
      // Compared without narrowing, so an oversized position cannot match by wrapping; an
      // unreadable one gives nullopt, which equals no index.
      if (json::non_negative_integer(row["tx_pos"]) == vout) co_return true;
    }
    co_return false;
  }
  auto* node = std::get_if<LocalNode>(&backend.form());
  // Whatever is neither Electrum nor LocalNode is taken to be Sim; std::get would throw for a
  // further form of backend, so adding one means changing this function and locked_token_outputs.
  if (!node) co_return sim_output_unspent(std::get<Sim>(backend.form()).chain, txid, vout);
  // gettxout answers token outputs with their token data; it hides none.
  Outpoints outpoint;
  outpoint.emplace_back(std::move(txid), vout);
  const auto spent = co_await node_spent_outputs(node->config, std::move(outpoint));
  if (!spent) co_return std::unexpected(spent.error());
  // One outpoint went in, so a successful answer has exactly one entry.
  co_return !spent->front();
}

boost::asio::awaitable<std::expected<std::vector<TokenUtxo>, std::string>> locked_token_outputs(
    ChainBackend& backend, std::string script, std::string address, std::string category) {
  std::vector<TokenUtxo> found;
  if (auto* electrum = std::get_if<Electrum>(&backend.form())) {
    // An empty script gives an empty list here, not an error.
    if (script.empty()) co_return found;
    const auto rows = co_await electrum_unspent_rows(electrum->server, script);
    if (!rows) co_return std::unexpected(rows.error());
    electrum_token_rows(*rows, category, script, found);
    co_return found;
  }
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (!node) {
    const auto bytes = vesk::hex::decode(script);
    if (!bytes) co_return found;
    for (auto& out : sim_token_outputs(std::get<Sim>(backend.form()).chain, *bytes, category)) {
      found.push_back(TokenUtxo{out.txid, out.vout, out.value, out.token.category.hex(), out.token.capability,
                                vesk::hex::encode(out.token.commitment), script});
    }
    co_return found;
  }
  // Asked before the listing: a past counted shown while the listing runs may hold what it missed.
  const WatchHistory history = watch_history(backend, address);
  const auto listed = co_await wallet_token_rows(node->config, address, script);
  if (!listed) co_return std::unexpected(listed.error());
  // These rows go in first and win over scanned ones for the same outpoint, because later rows are
  // added only when holds_outpoint does not find them.
  node_token_rows(*listed, category, script, found);
  // A wallet shown the address's whole past lists all it holds; the scan below is for one that
  // was not (a wallet that watched the script only lately, a fresh one, a pruned node).
  if (history == WatchHistory::Shown) co_return found;
  // The UTXO set holds what the wallet never saw, and needs neither the wallet nor an index: by
  // category, or by the script.
  // Named: GCC 12 destroys a temporary made inside co_await twice.
  std::string descriptor = category.empty() ? "raw(" + script + ")" : "tok(" + category + ")";
  // With a category the scan covers that category under any script, and node_token_rows narrows it
  // afterwards; without one, it covers the script and lets any category through.
  const auto confirmed = co_await node_scan(node->config, std::move(descriptor));
  if (!confirmed) co_return std::unexpected(confirmed.error());
  // Kept apart from `found` because the scan reads the confirmed set: an output already spent in
  // the mempool can still appear in it, so these rows pass through drop_spent_unlisted before they
  // are merged.
  std::vector<TokenUtxo> scanned;
  node_token_rows(confirmed->value("unspents", Json::array()), category, script, scanned);
  const auto kept = co_await drop_spent_unlisted(node->config, scanned, found);
  if (!kept) co_return std::unexpected(kept.error());
  for (auto& u : scanned) {
    if (!holds_outpoint(found, u.txid, u.vout)) found.push_back(std::move(u));
  }
  co_return found;
}

}  // namespace dozez::chain
