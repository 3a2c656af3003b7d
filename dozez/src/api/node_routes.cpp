/*
 * Reads the chain for the dashboard from one of two peers and shapes it into JSON. node_summary
 * picks the peer from the current chain mode: node_reading makes a series of RPC calls,
 * electrum_reading makes one request and works out the rest from the tip's raw header.
 * recent_blocks walks back from the node's tip, one call per block. Node calls go through
 * dashboard_node_call, which keeps the blocking client off the connection's thread. Failures leave
 * default values or fewer rows in place, so callers must read `reachable` before trusting the
 * summary's zeros.
 */
#include "api/node_routes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <expected>
#include <utility>

#include <vesk/crypto.hpp>

#include "announcer/pool_tags.hpp"
#include "api/answer.hpp"
#include "api/default_world.hpp"
#include "api/requests.hpp"
#include "chain/chain_window.hpp"
#include "chain/halving.hpp"
#include "chain/node_conf.hpp"
#include "json/read.hpp"
#include "node/call.hpp"
#include "node/hex.hpp"
#include "node/rows.hpp"
#include "runtime/blocking.hpp"
#include "text/text.hpp"
#include "world/view_ops.hpp"

namespace dozez::api {

namespace {

using Json = nlohmann::json;
using NodeResult = std::expected<Json, std::string>;

// ---- reading the peers' fields: what does not fit reads as 0 or "" ----

const Json* member(const Json& value, std::string_view key) {
  // A peer may answer with any JSON shape, so a value that is not an object counts as having no
  // members. The pointer returned points into `value` and must not outlive it.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Only a JSON integer that is not negative counts.
std::uint64_t integer_field(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m == nullptr ? 0 : json::non_negative_integer(*m).value_or(0);
}

// Any JSON number, integers too.
double number_field(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m != nullptr && m->is_number() ? m->get<double>() : 0.0;
}

std::string string_field(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// ---- the node ----

boost::asio::awaitable<NodeResult> ask_node(const NodeDashboardOptions& options, std::string method, Json params) {
  return dashboard_node_call(options, std::move(method), std::move(params));
}

// Starts a process listing: blocking, and cached for a minute by the check itself.
boost::asio::awaitable<bool> node_process_running(const NodeDashboardOptions& options) {
  // A check that throws counts as not running, so it cannot spoil a summary the node has already
  // begun to answer.
  try {
    co_return co_await runtime::run_blocking(
        [&] { return options.node_running ? options.node_running() : node::process_running(); });
  } catch (const std::exception&) {
    co_return false;
  }
}

// Works from summary.height alone, so the height must be set first.
void set_halving(NodeSummary& summary) {
  const chain::HalvingFigures figures = chain::halving_figures(summary.height);
  summary.subsidy_bch = figures.subsidy_bch;
  summary.next_halving = figures.next_halving;
  summary.blocks_to_halving = figures.blocks_to_halving;
  summary.days_to_halving = figures.days_to_halving;
}

// getblockchaininfo decides whether the node is reachable. If it fails, the summary goes back with
// only its mode set and no further calls are made, so a silent node costs one time limit and not
// five or more.
boost::asio::awaitable<NodeSummary> node_reading(std::string mode, const NodeDashboardOptions& options) {
  NodeSummary summary;
  summary.mode = std::move(mode);
  const NodeResult info = co_await ask_node(options, "getblockchaininfo", Json::array());
  if (!info) co_return summary;
  summary.reachable = true;
  // `dirty` carries whether the node's process was found running.
  summary.dirty = co_await node_process_running(options);

  summary.chain = string_field(*info, "chain");
  summary.height = integer_field(*info, "blocks");
  // Without a headers field the height stands in for it, which leaves the sync test below to the
  // progress alone.
  summary.headers = member(*info, "headers") != nullptr ? integer_field(*info, "headers") : summary.height;
  summary.difficulty = number_field(*info, "difficulty");
  summary.tip_hash = string_field(*info, "bestblockhash");
  // The node's fraction creeps towards 1 and may never reach it at the tip.
  const double progress = number_field(*info, "verificationprogress");
  // From 0.9999 up the display jumps to 100, so 0.99995 shows 100 and not 99.995, while 0.5 shows
  // 50. `synced` also needs the blocks to have caught up with the headers: at 0.99995 with height
  // 800000 and headers 800002 the percentage is 100 but `synced` is false.
  summary.sync_percent = progress >= 0.9999 ? 100.0 : std::clamp(progress * 100.0, 0.0, 100.0);
  summary.synced = progress > 0.9999 && summary.height >= summary.headers;
  set_halving(summary);

  // Each of the rest fails on its own, leaving its fields as they are.
  if (const NodeResult network = co_await ask_node(options, "getnetworkinfo", Json::array())) {
    summary.peers = integer_field(*network, "connections");
    summary.subversion = string_field(*network, "subversion");
  }
  // This call answers with a bare number, not an object, so the result itself is tested and read.
  if (const NodeResult rate = co_await ask_node(options, "getnetworkhashps", Json::array());
      rate && rate->is_number()) {
    summary.network_hashps = rate->get<double>();
  }
  if (const NodeResult pool = co_await ask_node(options, "getmempoolinfo", Json::array())) {
    summary.mempool_count = integer_field(*pool, "size");
    summary.mempool_bytes = integer_field(*pool, "bytes");
  }
  // The tip's time is not taken from getblockchaininfo but from the header of the hash it named;
  // without a hash there is nothing to ask for and the time stays 0.
  if (!summary.tip_hash.empty()) {
    Json params = Json::array();
    params.push_back(summary.tip_hash);
    // Asks for the decoded header as an object; otherwise the node would send hex, in which no
    // "time" could be found.
    params.push_back(true);
    if (const NodeResult header = co_await ask_node(options, "getblockheader", std::move(params))) {
      summary.tip_time = integer_field(*header, "time");
    }
  }
  co_return summary;
}

// ---- an Electrum server ----

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // Little-endian: the bytes ff ff 00 1d give 0x1d00ffff. There is no bounds check, so the caller
  // must ensure that at + 3 lies inside. Each byte is widened to unsigned before the shift, which
  // keeps a high top byte out of a signed int's sign bit.
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The tip's time, difficulty, hash rate and hash from its 80-byte header; a shorter one leaves them.
void read_tip_header(NodeSummary& summary, std::string_view hex) {
  constexpr std::size_t kHeaderBytes = 80;
  const std::vector<std::uint8_t> header = node::hex_bytes(hex, 0, hex.size() / 2);
  // Must come before the le32 calls, which read as far as byte 75.
  if (header.size() < kHeaderBytes) return;
  summary.tip_time = le32(header, 68);
  const std::uint32_t bits = le32(header, 72);
  // The compact target: the low three bytes are the mantissa and the top byte a base-256 exponent,
  // offset by 3. For 0x1d00ffff that is 65535 × 256^26, equal to 65535 × 2^208, so the difficulty
  // below comes out as 1.
  const double target = static_cast<double>(bits & 0xFFFFFF) * std::pow(256.0, static_cast<int>(bits >> 24) - 3);
  // A zero mantissa would mean dividing by zero; difficulty and hash rate then stay 0.
  if (target > 0) {
    summary.difficulty = std::ldexp(65535.0, 208) / target;
    // A block takes about difficulty × 2^32 hashes and is due every 600 seconds, so difficulty 1
    // means roughly 7.16 million hashes a second. This is an estimate from the tip's target, not a
    // measurement over recent blocks.
    summary.network_hashps = summary.difficulty * std::ldexp(1.0, 32) / 600.0;
  }
  // The block hash is the double SHA-256 of exactly these 80 bytes, so any bytes after them are
  // left out. Reversing gives the order in which hashes are displayed.
  summary.tip_hash = node::hex_reversed(vesk::crypto::sha256d({header.data(), kHeaderBytes}));
}

// The chain, server and mode are filled in before connecting, so a failed summary still names the
// server it tried. Each early return below leaves `reachable` false.
boost::asio::awaitable<NodeSummary> electrum_reading(std::string server, const electrum::ElectrumLimits& limits) {
  NodeSummary summary;
  summary.chain = "main";
  // The server's name takes the place of a node's version string. It is repaired because
  // nlohmann's dump by default throws on invalid UTF-8, and it is copied here before the move into
  // connect.
  summary.subversion = text::repair_utf8(server);
  summary.mode = "electrum";
  auto client = co_await electrum::connect(std::move(server), limits);
  if (!client) co_return summary;
  const auto tip = co_await electrum::request(*client, "blockchain.headers.subscribe", Json::array());
  if (!tip) co_return summary;
  const Json* height_value = member(*tip, "height");
  const std::optional<std::uint64_t> height =
      height_value != nullptr ? json::non_negative_integer(*height_value) : std::nullopt;
  // A tip without a usable height counts as no answer, since the halving figures and both counts
  // rest on it.
  if (!height) co_return summary;

  summary.reachable = true;
  summary.height = *height;
  // Only the server's own tip is known, so headers equal the height and the chain is reported as
  // fully synced.
  summary.headers = *height;
  summary.sync_percent = 100.0;
  summary.synced = true;
  if (const Json* hex = member(*tip, "hex"); hex != nullptr && hex->is_string()) {
    read_tip_header(summary, hex->get_ref<const std::string&>());
  }
  set_halving(summary);
  co_return summary;
}

// ---- blocks ----

// The coinbase's output values summed; 0 without transactions or outputs.
double coinbase_reward(const Json& block) {
  const Json* txs = member(block, "tx");
  // The coinbase is a block's first transaction, so front() is enough once the array is known not
  // to be empty.
  if (txs == nullptr || !txs->is_array() || txs->empty()) return 0.0;
  const Json* outputs = member(txs->front(), "vout");
  return outputs == nullptr ? 0.0 : node::sum_output_values(*outputs);
}

}  // namespace

// The pool's lambda refers to `method` and `params` in this coroutine's frame, but to the caller's
// own `options`; those must stay alive until the call has been awaited.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> dashboard_node_call(const NodeDashboardOptions& options,
                                                                                      std::string method,
                                                                                      nlohmann::json params) {
  co_return co_await runtime::run_blocking(
      [&] { return node::call(method, params, chain::system_node_dir_sources(), options.node_client); });
}

http_client::ClientOptions dashboard_node_client_options() {
  http_client::ClientOptions options = chain::node_client_options();
  options.timeouts.total = kDashboardNodeCallLimit;
  // A shorter connect limit is kept; a longer one is cut so that it does not exceed the whole
  // exchange.
  options.timeouts.connect = std::min<http_client::Millis>(options.timeouts.connect, kDashboardNodeCallLimit);
  return options;
}

// ordered_json writes keys in the order they are inserted, so moving a line here changes the
// answer's key order.
nlohmann::ordered_json NodeSummary::to_json() const {
  nlohmann::ordered_json out;
  out["reachable"] = reachable;
  out["chain"] = chain;
  out["subversion"] = subversion;
  out["dirty"] = dirty;
  out["height"] = height;
  out["headers"] = headers;
  out["syncPercent"] = sync_percent;
  out["synced"] = synced;
  out["tipHash"] = tip_hash;
  out["tipTime"] = tip_time;
  out["peers"] = peers;
  out["difficulty"] = difficulty;
  out["networkHashps"] = network_hashps;
  out["subsidyBch"] = subsidy_bch;
  out["nextHalving"] = next_halving;
  out["blocksToHalving"] = blocks_to_halving;
  out["daysToHalving"] = days_to_halving;
  out["mempoolCount"] = mempool_count;
  out["mempoolBytes"] = mempool_bytes;
  out["mode"] = mode;
  return out;
}

nlohmann::ordered_json BlockRow::to_json() const {
  nlohmann::ordered_json out;
  out["height"] = height;
  out["hash"] = hash;
  out["time"] = time;
  out["miner"] = miner;
  out["rewardBch"] = reward_bch;
  return out;
}

// Examples: "+5" gives 5, "0" gives 1, "500" gives 30, and "5x", "-3" or an empty text give 12.
std::size_t blocks_wanted(const std::optional<std::string>& n) {
  std::uint64_t count = kDefaultBlockCount;
  if (n) {
    std::string_view digits = *n;
    // from_chars accepts no plus sign, so a single one is removed here; "++5" still fails and
    // gives the default.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    // Unsigned: a sign, a blank or a number past the range does not read.
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    // The count changes only if the whole text was a number; `stop == end` turns away trailing
    // characters.
    if (!digits.empty() && error == std::errc() && stop == end) count = value;
  }
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(count, 1, kMaxBlockCount));
}

boost::asio::awaitable<NodeSummary> node_summary(std::filesystem::path data_dir, NodeDashboardOptions options) {
  // Read afresh on every request: the owner may have switched the chain window since the last.
  std::string mode = co_await runtime::run_blocking([&] { return chain_window::mode(data_dir); });
  if (chain_window::parse_mode(mode) != chain_window::ChainMode::Electrum) {
    // The mode is parsed as it was read and repaired only for the answer, where it becomes JSON
    // text.
    co_return co_await node_reading(text::repair_utf8(mode), options);
  }
  std::string server = co_await runtime::run_blocking([&] { return chain_window::electrum_server(data_dir); });
  co_return co_await electrum_reading(std::move(server), options.electrum);
}

// Each block names its predecessor, so the calls must run one after another: 30 blocks take 31
// calls. A failure midway keeps the rows already read.
boost::asio::awaitable<std::vector<BlockRow>> recent_blocks(std::size_t count, NodeDashboardOptions options) {
  std::vector<BlockRow> rows;
  const NodeResult best = co_await ask_node(options, "getbestblockhash", Json::array());
  if (!best || !best->is_string()) co_return rows;
  std::string hash = best->get<std::string>();
  while (rows.size() < count && !hash.empty()) {
    Json params = Json::array();
    params.push_back(hash);
    // Verbosity 2 includes the decoded transactions; without them coinbase_reward would find no
    // outputs and give 0.
    params.push_back(2);
    const NodeResult block = co_await ask_node(options, "getblock", std::move(params));
    if (!block) break;
    BlockRow row;
    row.height = integer_field(*block, "height");
    // The hash can be moved because `params` took its own copy, and the end of the loop assigns a
    // new one before it is read again.
    row.hash = std::move(hash);
    row.time = integer_field(*block, "time");
    row.miner = announcer::identify_miner(*block);
    row.reward_bch = coinbase_reward(*block);
    rows.push_back(std::move(row));
    // Genesis has no previous hash, so this gives "" and ends the loop.
    hash = string_field(*block, "previousblockhash");
  }
  co_return rows;
}

Endpoint get_own_txs(NodeDashboardOptions options) {
  return {http::sync_handler([options = std::move(options)](http::Request&) {
    const std::vector<node::OwnTxRow> rows = options.own_txs ? options.own_txs->rows() : node::own_txs();
    return json_answer(Json(node::own_tx_row_values(rows)));
  })};
}

Endpoint get_node_summary(std::shared_ptr<AppState> state, NodeDashboardOptions options) {
  return {[state = std::move(state), options = std::move(options)](http::Request&) -> boost::asio::awaitable<http::Response> {
    const NodeSummary summary = co_await node_summary(state->data_dir(), options);
    co_return json_answer(summary.to_json());
  }};
}

Endpoint get_node_blocks(NodeDashboardOptions options) {
  return {with_query<NodeBlocksQuery>(
              [options = std::move(options)](http::Request&, NodeBlocksQuery query) -> boost::asio::awaitable<http::Response> {
                // The count is brought within its limits before the walk, which bounds the number
                // of node calls a single request can cause.
                const std::vector<BlockRow> rows = co_await recent_blocks(blocks_wanted(query.n), options);
                nlohmann::ordered_json out = nlohmann::ordered_json::array();
                for (const BlockRow& row : rows) out.push_back(row.to_json());
                co_return json_answer(out);
              }),
          Input::query};
}

Endpoint get_node_status(std::shared_ptr<AppState> state) {
  return {[state = std::move(state)](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return co_await on_default_world(*state, [](const world::WorldPtr& world) {
      const std::optional<world::NodeSync> sync = world::sync_view(*world);
      if (!sync) return http::Response::bare(500);
      return json_answer(nlohmann::ordered_json(*sync));
    });
  }};
}

}  // namespace dozez::api
