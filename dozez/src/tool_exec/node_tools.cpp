// The tools that read the node: its health, the network, its peers, a block and a transaction.
#include <algorithm>
#include <string>
#include <utility>

#include "announcer/pool_tags.hpp"
#include "chain/amount.hpp"
#include "chain/halving.hpp"
#include "tool_exec/bodies.hpp"
#include "tool_exec/conventions.hpp"

namespace dozez::tool_exec {

namespace {

using nlohmann::json;
using world::NodeRead;

// Hashes per second in one unit, used both as the threshold for choosing the unit and as its
// divisor.
constexpr double kExa = 1e18;
constexpr double kPeta = 1e15;
constexpr double kTera = 1e12;

// Takes the method and parameters by value so that they live in this coroutine's frame while the
// node call is pending.
boost::asio::awaitable<NodeRead> read(world::World& world, std::string method, json params,
                                      const ToolOptions& options) {
  co_return co_await world::node_for_tools(world, std::move(method), std::move(params), options.chain);
}

// A failed secondary read counts as an answer in which every value takes its default.
json or_empty(NodeRead answer) { return answer ? std::move(*answer) : json::object(); }

// The unit is chosen before rounding: 2.5e18 gives "2.50 EH/s", while 9.99999e17 is still under
// the first threshold and gives "1000.00 PH/s". Anything below 1e15 is told in TH/s, so 0 gives
// "0.00 TH/s".
std::string hashrate_text(double hashps) {
  if (hashps >= kExa) return fixed(hashps / kExa, 2) + " EH/s";
  if (hashps >= kPeta) return fixed(hashps / kPeta, 2) + " PH/s";
  return fixed(hashps / kTera, 2) + " TH/s";
}

// Every "/" at either end goes, however many there are.
std::string agent_of(std::string_view subversion) {
  while (subversion.starts_with('/')) subversion.remove_prefix(1);
  while (subversion.ends_with('/')) subversion.remove_suffix(1);
  // "//abc/" becomes "abc", and a text of slashes alone becomes empty, which peers() still counts
  // as an agent.
  return std::string(subversion);
}

// Built with push_back because compilers differ on whether a brace list holding one json value
// makes an array or a copy of that value.
json one_param(json value) {
  json params = json::array();
  params.push_back(std::move(value));
  return params;
}

// The parameters are positional, so the order of the arguments is the order the node reads them
// in.
json two_params(json first, json second) {
  json params = json::array();
  params.push_back(std::move(first));
  params.push_back(std::move(second));
  return params;
}

}  // namespace

boost::asio::awaitable<std::string> node_status(world::World& world, const ToolOptions& options) {
  // Only this read is decisive: its failure is the whole answer. The two after it fall back to an
  // empty object, so a failure there shows as 0 peers, an empty mempool or a blank software name.
  const NodeRead info = co_await read(world, "getblockchaininfo", json::array(), options);
  if (!info) co_return info.error();
  const json network = or_empty(co_await read(world, "getnetworkinfo", json::array(), options));
  const json mempool = or_empty(co_await read(world, "getmempoolinfo", json::array(), options));

  const std::uint64_t blocks = unsigned_field(*info, "blocks").value_or(0);
  // Without a header count the node's own block count stands in, so the comparison below passes
  // and the progress alone decides.
  const std::uint64_t headers = unsigned_field(*info, "headers").value_or(blocks);
  const double progress = number_field(*info, "verificationprogress").value_or(0);
  const std::string chain = text_field(*info, "chain").value_or("?");
  const std::uint64_t connections = unsigned_field(network, "connections").value_or(0);
  const std::string subversion = text_field(network, "subversion").value_or("");
  const std::uint64_t mempool_txs = unsigned_field(mempool, "size").value_or(0);
  const std::uint64_t mempool_bytes = unsigned_field(mempool, "bytes").value_or(0);
  // Both tests are needed: a node with 100 blocks and 100 headers but a progress of 0.5 has not
  // caught up and reads "syncing 50.00%". A missing progress counts as 0 and so as syncing.
  const bool synced = blocks >= headers && progress > 0.9999;

  const std::optional<std::string> pulse = co_await world::chain_pulse(world, options.chain);

  const std::string sync = synced ? std::string("fully synced") : "syncing " + fixed(progress * 100, 2) + "%";
  const std::string of_headers = blocks < headers ? " of " + std::to_string(headers) : std::string();
  // The kilobytes are a whole-number division, so 1023 bytes show as 0 KB. The pulse sentence is
  // left out when there is no pulse.
  co_return "Node (" + chain + "): " + sync + ", block " + std::to_string(blocks) + of_headers + ". " +
      std::to_string(connections) + " peer" + std::string(plural_s(connections)) + " connected. Mempool holds " +
      std::to_string(mempool_txs) + " transaction" + std::string(plural_s(mempool_txs)) + " (~" +
      std::to_string(mempool_bytes / 1024) + " KB). Software: " + subversion + "." +
      (pulse ? " Pulse: " + *pulse + "." : std::string()) + " (Report this to your owner in your own voice.)";
}

boost::asio::awaitable<std::string> network_stats(world::World& world, const ToolOptions& options) {
  const NodeRead info = co_await read(world, "getblockchaininfo", json::array(), options);
  if (!info) co_return info.error();
  const std::uint64_t blocks = unsigned_field(*info, "blocks").value_or(0);
  const double difficulty = number_field(*info, "difficulty").value_or(0);
  const NodeRead rate = co_await read(world, "getnetworkhashps", json::array(), options);
  // This answer is a bare number and not an object, so it is tested directly and not through
  // number_field. A failed read or another kind gives 0, and the rest of the answer is still told.
  const double hashps = rate && rate->is_number() ? rate->get<double>() : 0;

  // Subsidy, next halving and distance all come from this one height, so they agree with each
  // other. A missing block count gives the figures for height 0.
  const chain::HalvingFigures halving = chain::halving_figures(blocks);
  co_return "BCH network at block " + std::to_string(blocks) + ": hashrate ~" + hashrate_text(hashps) +
      ", difficulty " + scientific3(difficulty) + ". Block subsidy is " + shortest(halving.subsidy_bch) +
      " BCH; the next halving is at block " + std::to_string(halving.next_halving) + " — ~" +
      std::to_string(halving.blocks_to_halving) + " blocks away (~" + fixed(halving.days_to_halving, 0) +
      " days). (Share it in your own voice.)";
}

boost::asio::awaitable<std::string> peers(world::World& world, const ToolOptions& options) {
  const NodeRead info = co_await read(world, "getpeerinfo", json::array(), options);
  if (!info) co_return info.error();
  // An answer that is no array is told like an empty one. Past this point there is at least one
  // peer.
  if (!info->is_array() || info->empty()) {
    co_return "My node has no peers right now — it isn't connected to the network.";
  }
  AgentCounts agents;
  double ping_sum = 0;
  std::uint64_t ping_count = 0;
  for (const json& peer : *info) {
    // A new agent starts at 0 in the map before the increment. A peer without a "subver" text is
    // left out here but still counts in `n`, so the agent counts can add up to less than the
    // total.
    if (const auto subversion = text_field(peer, "subver")) ++agents[agent_of(*subversion)];
    // Peers that report no ping are left out of the sum and the count alike, so they do not pull
    // the average down.
    if (const auto ping = number_field(peer, "pingtime")) {
      ping_sum += *ping;
      ++ping_count;
    }
  }
  const std::size_t n = info->size();
  // The node gives seconds: pings of 0.05 and 0.15 average 0.1 and show as "~100 ms avg ping". The
  // test for zero keeps the division from being 0 by 0.
  const std::string ping = ping_count == 0 ? std::string("ping unknown")
                                           : "~" + fixed(ping_sum / static_cast<double>(ping_count) * 1000, 0) +
                                                 " ms avg ping";
  co_return "Connected to " + std::to_string(n) + " peer" + std::string(plural_s(n)) + ": " +
      join(map_lines(agents), ", ") + ". " + ping + ". (Describe the node's neighborhood to your owner.)";
}

boost::asio::awaitable<std::string> who_mined(world::World& world, std::optional<std::uint64_t> height,
                                              const ToolOptions& options) {
  NodeRead hash;
  // Both branches end in a block hash, so everything after them is the same for a given height and
  // for the tip.
  if (height) {
    hash = co_await read(world, "getblockhash", one_param(*height), options);
  } else {
    hash = co_await read(world, "getbestblockhash", json::array(), options);
  }
  if (!hash) co_return hash.error();
  if (!hash->is_string()) co_return "That block height doesn't exist on my chain.";
  // The 2 asks getblock for decoded transactions. With ids alone the entries of "tx" would be
  // strings, the "/tx/0/vout" lookup below would find nothing and the fees would stay 0.
  const NodeRead block = co_await read(world, "getblock", two_params(*hash, 2), options);
  if (!block) co_return block.error();

  // Read from the block itself, since no height is known when the tip was asked for. The subsidy
  // below depends on it.
  const std::uint64_t block_height = unsigned_field(*block, "height").value_or(0);
  const std::uint64_t tx_count = array_length(*block, "tx");
  const std::uint64_t size = unsigned_field(*block, "size").value_or(0);
  const std::string miner = announcer::identify_miner(*block);

  // The coinbase pays the subsidy of the block's own height plus the fees.
  const double subsidy = chain::halving_figures(block_height).subsidy_bch;
  std::uint64_t fees = 0;
  // The first transaction of a block is its coinbase, and its outputs add up to what the miner was
  // paid.
  if (const json* outputs = field(*block, "/tx/0/vout"); outputs != nullptr && outputs->is_array()) {
    double paid = 0;
    for (const json& output : *outputs) paid += number_field(output, "value").value_or(0);
    // Outputs of 3.25 BCH against a subsidy of 3.125 leave 0.125 BCH, or 12,500,000 sats. A miner
    // may claim less than the full subsidy; max() then gives 0, as `fees` is unsigned and cannot
    // hold the negative difference.
    fees = chain::bch_to_sats(std::max(paid - subsidy, 0.0));
  }
  co_return "Block " + std::to_string(block_height) + " was mined by " + miner + ". It packs " +
      std::to_string(tx_count) + " transaction" + std::string(plural_s(tx_count)) + " into " +
      std::to_string(size / 1024) + " KB, with " + std::to_string(fees) + " sats in fees on top of the " +
      shortest(subsidy) + " BCH subsidy. (Describe it to your owner in your own words.)";
}

boost::asio::awaitable<std::string> tx_status(world::World& world, std::string txid, const ToolOptions& options) {
  // Answered before any read, so the node is not asked about an empty id.
  if (txid.empty()) co_return "Give me a transaction id to check.";
  const std::string short_txid = short_id(txid);
  // The lookup takes the full id; the short form is for the answers only. A failed read is told as
  // no record, without the error text that the four tools above pass on.
  const NodeRead tx = co_await world::transaction_for_tools(world, txid, options.chain);
  // An answer that is no transaction is no record of one either.
  if (!tx || !tx->is_object()) {
    co_return "I don't see transaction " + short_txid +
        " — my node has no record of it (wrong id, or it never reached the chain or mempool).";
  }
  // The node gives no "confirmations" for a transaction still in the mempool, so a missing count
  // means unconfirmed. A negative count is no unsigned value and also ends up as 0.
  const std::uint64_t confirmations = unsigned_field(*tx, "confirmations").value_or(0);
  if (confirmations == 0) {
    co_return "Transaction " + short_txid +
        " is unconfirmed — sitting in the mempool (0 confirmations). It settles once a block includes it. "
        "(Tell your owner.)";
  }
  // Optional: without it the answer leaves out the "in block" words and still reports the
  // confirmations.
  const std::optional<std::string> blockhash = text_field(*tx, "blockhash");
  co_return "Transaction " + short_txid + " is confirmed — " + std::to_string(confirmations) + " confirmation" +
      std::string(plural_s(confirmations)) + (blockhash ? " in block " + short_id(*blockhash) : std::string()) +
      ". Settled and permanent. (Tell your owner.)";
}

}  // namespace dozez::tool_exec
