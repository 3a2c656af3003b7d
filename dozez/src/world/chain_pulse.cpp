/*
 * Turns what the local node reports into short texts for a Vesk's mind. Node calls funnel through
 * node_call, which does the blocking work off the coroutine and returns either JSON or a ready
 * refusal text. Above it, chain_pulse builds one status line, while ground_truth picks ids with
 * find_txids and hands each to explain_tx, which reads the transaction and, for the fee, the
 * transactions its inputs spend. JSON is read defensively: a missing or mistyped field drops a
 * part of the text or ends the read. The coroutines hold the World and ChainReads by reference, so
 * both must outlive the await.
 */
#include "world/chain_pulse.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "chain/amount.hpp"
#include "chain/backend.hpp"
#include "chain/rpc.hpp"
#include "chain/watch.hpp"
#include "json/read.hpp"
#include "node/address.hpp"
#include "runtime/blocking.hpp"
#include "text/text.hpp"
#include "world/tool_ops.hpp"

namespace dozez::world {

namespace {

using nlohmann::json;

// Ids explained per owner line, and inputs traced per transaction: a turn never fans out into an
// unbounded number of node calls.
constexpr std::size_t kGroundTruthIds = 3;
// With more inputs than this, explain_tx leaves the fee out, since each input costs its own
// lookup.
constexpr std::size_t kMaxTracedInputs = 15;
constexpr std::size_t kShortIdChars = 12;
// A transaction id is a 32-byte hash, hence 64 hex digits.
constexpr std::size_t kTxidDigits = 64;

// Null when `value` is no object or lacks the key, but a key holding JSON null still gives a
// pointer. The pointer reaches into `value`, which must stay alive and unchanged while it is used.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A count field: a non-negative integer, else absent.
std::optional<std::uint64_t> count_field(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m != nullptr ? dozez::json::non_negative_integer(*m) : std::nullopt;
}

// Null and non-arrays count as empty, so a size above zero also proves the pointer can be
// dereferenced; explain_tx relies on that for its first input.
std::size_t array_size(const json* value) { return value != nullptr && value->is_array() ? value->size() : 0; }

// Only exactly one takes the singular: "1 input", but "0 inputs" and "2 inputs".
std::string plural(std::uint64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// Pads the smaller unit in age_text: 125 seconds give "2m 05s", and 3725 seconds give "1h 02m",
// with the 5 left-over seconds dropped.
std::string two_digits(std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// "7s", "2m 05s", "1h 02m".
std::string age_text(std::uint64_t age) {
  if (age < 60) return std::to_string(age) + "s";
  if (age < 3600) return std::to_string(age / 60) + "m " + two_digits(age % 60) + "s";
  return std::to_string(age / 3600) + "h " + two_digits(age % 3600 / 60) + "m";
}

// snprintf returns the length it wanted to write, so a result of 64 or more means the text was
// cut. Such a value becomes "?" rather than a number missing its last digits.
std::string fixed(double value, int decimals) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<std::size_t>(n))
                                                              : std::string("?");
}

// Starts with "; " because chain_pulse appends it straight to its line. A hashrate of 2.5e9 prints
// as "2.50 GH/s" and an intensity of 0.5 as "50%".
std::string rig_text(const mining::MiningStatus& status) {
  if (!status.enabled) return "; your own rig is on STANDBY — not mining at this moment";
  return "; YOUR OWN RIG is MINING right now at " + fixed(status.hashrate / 1e9, 2) + " GH/s (intensity " +
         fixed(status.intensity * 100.0, 0) + "%, " + std::to_string(status.session_tickets) +
         " header attempts this session, best share " + std::to_string(status.best_bits) +
         " bits, blocks found: " + std::to_string(status.blocks_found) + ")";
}

// The satoshis of every output's value, each turned into satoshis before adding, so that sums of
// BCH floats never drift by a satoshi.
std::uint64_t output_sats(const json* outputs) {
  // For outputs of 0.1 and 0.2 BCH this adds 10000000 and 20000000 satoshis, whereas adding the
  // doubles first would give 0.30000000000000004. Missing or non-array outputs total 0.
  std::uint64_t sum = 0;
  if (outputs == nullptr || !outputs->is_array()) return sum;
  for (const json& output : *outputs) {
    if (const json* value = member(output, "value")) sum = chain::add_sats(sum, chain::bch_to_sats(*value));
  }
  return sum;
}

// The second parameter asks getrawtransaction for the decoded object instead of raw hex.
json tx_params(std::string txid) {
  json params = json::array();
  params.push_back(std::move(txid));
  params.push_back(true);
  return params;
}

// The value of every input's spent output, fetched one after another; nothing as soon as one
// input cannot be traced.
boost::asio::awaitable<std::optional<std::uint64_t>> input_sats(World& world, const json& inputs,
                                                                const ChainReads& reads) {
  // An input names only the transaction and output index it spends, not an amount, so each value
  // has to be looked up in the earlier transaction. A partial sum would give a wrong fee, which is
  // why one failed lookup discards the whole result.
  std::uint64_t sum = 0;
  for (const json& input : inputs) {
    const json* txid = member(input, "txid");
    const std::optional<std::uint64_t> index = count_field(input, "vout");
    if (txid == nullptr || !txid->is_string() || !index) co_return std::nullopt;
    const NodeRead previous = co_await transaction_for_tools(world, txid->get<std::string>(), reads);
    if (!previous) co_return std::nullopt;
    const json* outputs = member(*previous, "vout");
    // The index comes from one transaction and the array from another, so it is checked against
    // the size before use.
    if (outputs == nullptr || !outputs->is_array() || *index >= outputs->size()) co_return std::nullopt;
    const json* value = member((*outputs)[*index], "value");
    if (value == nullptr || !value->is_number()) co_return std::nullopt;
    sum = chain::add_sats(sum, chain::bch_to_sats(*value));
  }
  co_return sum;
}

// Adds up the outputs that pay the Vesk's address, so two outputs of 1000 and 500 sats are told as
// 1500. The address is normalized once, before the loop, for the comparison with each output.
// Empty when there is no address or nothing of value is paid to it, which lets the caller append
// the result unconditionally.
std::string own_payment_text(World& world, const json* outputs) {
  const std::optional<std::string> address = tool_address(world);
  if (!address || address->empty() || outputs == nullptr || !outputs->is_array()) return {};
  const std::string own = node::normalized_address(*address);
  std::uint64_t sum = 0;
  for (const json& output : *outputs) {
    const json* value = member(output, "value");
    if (value != nullptr && value->is_number() && node::pays_address(output, own)) {
      sum = chain::add_sats(sum, chain::bch_to_sats(*value));
    }
  }
  if (sum == 0) return {};
  return " IMPORTANT: one of the outputs pays MY OWN address — this transaction pays ME " + std::to_string(sum) +
         " sats. Recognize it as money arriving to me.";
}

}  // namespace

// Built on first use and kept until the program ends, so a coroutine may hold the reference across
// its suspensions.
const ChainReads& system_chain_reads() {
  static const ChainReads reads;
  return reads;
}

namespace {

// `method` and `params` are taken by value so that they live in this coroutine's frame. The lambda
// captures them by reference, which holds only because the blocking call is awaited before the
// frame goes away. Without a `wallet` the call is not directed at a particular one.
boost::asio::awaitable<NodeRead> node_call(std::optional<std::string_view> wallet, std::string method, json params,
                                           const ChainReads& reads) {
  // Finding the node reads files and may run a registry query: blocking work, like the call.
  co_return co_await runtime::run_blocking([&]() -> NodeRead {
    auto config = chain::node_config(chain::node_datadir(reads.node_dir), reads.node_client);
    if (!config) return std::unexpected(std::string(kNodeLessText));
    auto result = chain::rpc_call(*config, wallet, method, params);
    if (!result) return std::unexpected(std::string(kNodeSilentPrefix) + result.error());
    return result;
  });
}

}  // namespace

boost::asio::awaitable<NodeRead> node_for_tools(World& /*world*/, std::string method, json params,
                                                const ChainReads& reads) {
  co_return co_await node_call(std::nullopt, std::move(method), std::move(params), reads);
}

boost::asio::awaitable<NodeRead> transaction_for_tools(World& world, std::string txid, const ChainReads& reads) {
  // Held for the call: the back end is shared with the World's tasks.
  const std::shared_ptr<chain::ChainBackend> backend = world.chain();
  // Books that lack the id are no failure: control falls through to the node. For that reason
  // `txid` is passed on unmoved here and moved only in the last call.
  if (backend && chain::is_simulated(*backend)) {
    auto found = co_await chain::verbose_transaction(*backend, txid);
    if (found) co_return std::move(*found);
  }
  co_return co_await node_for_tools(world, "getrawtransaction", tx_params(std::move(txid)), reads);
}

boost::asio::awaitable<NodeRead> watch_wallet_for_tools(World& /*world*/, std::string method, json params,
                                                        const ChainReads& reads) {
  co_return co_await node_call(chain::kWatchWallet, std::move(method), std::move(params), reads);
}

// The block count and the tip's time are required, and without either there is no pulse at all.
// The mempool part is optional and is simply left out when its call fails.
boost::asio::awaitable<std::optional<std::string>> chain_pulse(World& world, const ChainReads& reads) {
  const NodeRead info = co_await node_for_tools(world, "getblockchaininfo", json::array(), reads);
  if (!info) co_return std::nullopt;
  const std::optional<std::uint64_t> blocks = count_field(*info, "blocks");
  if (!blocks) co_return std::nullopt;
  // When the first answer carries no time, it is taken from the block header instead. The header
  // is asked for by the hash from that same answer, so height and time describe the same tip even
  // if a new block arrives in between.
  std::optional<std::uint64_t> tip_time = count_field(*info, "time");
  if (!tip_time) {
    const json* best = member(*info, "bestblockhash");
    if (best == nullptr || !best->is_string()) co_return std::nullopt;
    json params = json::array();
    params.push_back(*best);
    const NodeRead header = co_await node_for_tools(world, "getblockheader", std::move(params), reads);
    if (!header) co_return std::nullopt;
    tip_time = count_field(*header, "time");
    if (!tip_time) co_return std::nullopt;
  }
  const std::optional<std::uint64_t> now = runtime::unix_seconds(*reads.clock);
  if (!now) co_return std::nullopt;
  // A tip stamped ahead of this machine's clock is simply fresh.
  const std::uint64_t age = *now > *tip_time ? *now - *tip_time : 0;

  std::string mempool;
  const NodeRead pool = co_await node_for_tools(world, "getmempoolinfo", json::array(), reads);
  if (pool) {
    if (const auto size = count_field(*pool, "size")) {
      mempool = "; " + std::to_string(*size) + " transactions waiting in the mempool";
    }
  }
  co_return "tip block " + std::to_string(*blocks) + ", sealed " + age_text(age) + " ago" + mempool +
      rig_text(reads.miner());
}

// Reads the transaction first and then builds the sentence from parts that may each be empty: fee,
// token note and own payment. Only the transaction itself is required; an input that cannot be
// traced merely costs the fee.
boost::asio::awaitable<std::string> explain_tx(World& world, std::string id, const ChainReads& reads) {
  const std::string clean = dozez::text::repair_utf8(id);
  const std::string txid(dozez::text::trim_white_space(clean));
  if (txid.empty()) co_return "Give me a transaction id to decode.";
  const std::string short_id(dozez::text::first_chars(txid, kShortIdChars));

  const NodeRead tx = co_await transaction_for_tools(world, txid, reads);
  // A result that is no transaction object is no record of one either.
  if (!tx || !tx->is_object()) {
    co_return "I don't see a transaction " + short_id +
        "… — my node has no record of it (wrong id, or not on-chain / in the mempool).";
  }
  // Both pointers reach into `tx`, which stays in the coroutine frame while the inputs are traced
  // below.
  const json* inputs = member(*tx, "vin");
  const json* outputs = member(*tx, "vout");
  const std::size_t input_count = array_size(inputs);
  const std::size_t output_count = array_size(outputs);
  // An absent size reads as 0 bytes, and absent confirmations as 0, which is told as unconfirmed.
  const std::uint64_t size = count_field(*tx, "size").value_or(0);
  const std::uint64_t confirmations = count_field(*tx, "confirmations").value_or(0);
  const std::uint64_t total = output_sats(outputs);
  std::uint64_t tokens = 0;
  if (outputs != nullptr && outputs->is_array()) {
    for (const json& output : *outputs) tokens += member(output, "tokenData") != nullptr ? 1 : 0;
  }
  // Settled before the fee, because a coinbase input spends no earlier output and so has nothing
  // to trace.
  const bool coinbase = input_count > 0 && member((*inputs)[0], "coinbase") != nullptr;

  const std::string confirmation = confirmations > 0 ? "confirmed with " + plural(confirmations, "confirmation")
                                                     : std::string("unconfirmed (still in the mempool)");
  std::string fee;
  if (coinbase) {
    fee = " It's a coinbase — a miner's block reward, so there's no fee.";
  } else if (input_count >= 1 && input_count <= kMaxTracedInputs && outputs != nullptr && outputs->is_array()) {
    if (const std::optional<std::uint64_t> in = co_await input_sats(world, *inputs, reads)) {
      // The fee is what the inputs hold beyond the outputs: 100000 sats in and 99774 out leave
      // 226. The comparison keeps the unsigned subtraction from wrapping round.
      fee = " Fee: " + std::to_string(*in > total ? *in - total : 0) + " sats.";
    }
  }
  std::string token_text;
  if (tokens > 0) {
    token_text =
        " It carries CashTokens on " + std::to_string(tokens) + " output(s) — use token_info for the details.";
  }
  co_return "Transaction " + short_id + "…: " + plural(input_count, "input") + " → " +
      plural(output_count, "output") + ", moving " + chain::sats_to_bch_text(total) + " BCH total, " +
      std::to_string(size) + " bytes, " + confirmation + "." + fee + token_text + own_payment_text(world, outputs) +
      " (Explain it to your owner in plain words.)";
}

// Takes each run of hex digits whole and only then looks at its length, so 65 digits in a row
// yield no id rather than their first 64. In "0x" followed by 64 digits, the "x" ends the run "0"
// and the id after it is still found.
std::vector<std::string> find_txids(std::string_view text) {
  std::vector<std::string> ids;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i - start != kTxidDigits) continue;
    std::string id = text::ascii_lower(text.substr(start, kTxidDigits));
    // Compared after lowercasing, so the same id written in capitals counts as a repeat.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

// Walks back to the latest user turn and stops there, even if it names no id. Repeats are already
// gone when the list is cut, so the limit counts distinct ids.
boost::asio::awaitable<std::string> ground_truth(World& world, std::span<const llm::ChatTurn> turns,
                                                 const ChainReads& reads) {
  std::vector<std::string> ids;
  for (auto turn = turns.rbegin(); turn != turns.rend(); ++turn) {
    if (turn->role == "user") {
      ids = find_txids(turn->content);
      break;
    }
  }
  if (ids.size() > kGroundTruthIds) ids.resize(kGroundTruthIds);
  std::string out;
  for (std::string& id : ids) {
    out += "\n\nGROUND TRUTH — ";
    out += co_await explain_tx(world, std::move(id), reads);
  }
  co_return out;
}

std::vector<std::string> tx_status_lines(std::span<const electrum::ElectrumHistoryEntry> entries,
                                         std::size_t maximum) {
  std::vector<std::string> lines;
  // The history is oldest first, so walking it backwards puts the newest first and lets the limit
  // drop the oldest.
  for (auto entry = entries.rbegin(); entry != entries.rend() && lines.size() < maximum; ++entry) {
    // Electrum reports height 0 or -1 for transactions still in the mempool, so only heights from
    // 1 up name a block.
    const std::string status =
        entry->height >= 1 ? "block " + std::to_string(entry->height) : std::string("unconfirmed");
    lines.push_back(std::string(dozez::text::first_chars(entry->tx_hash, kShortIdChars)) + "… (" + status + ")");
  }
  return lines;
}

}  // namespace dozez::world
