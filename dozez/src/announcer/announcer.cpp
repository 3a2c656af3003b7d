#include "announcer/announcer.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <ranges>
#include <unordered_map>
#include <utility>

#include "announcer/pool_tags.hpp"
#include "announcer/settings.hpp"
#include "chain/amount.hpp"
#include "chain/halving.hpp"
#include "chain/rpc_async.hpp"
#include "json/read.hpp"
#include "node/address.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

namespace dozez::announcer {

namespace {

using Json = nlohmann::json;

using json::member;

std::optional<std::uint64_t> count_field(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m != nullptr ? json::non_negative_integer(*m) : std::nullopt;
}

// The block's first transaction, the coinbase; null without one.
const Json* coinbase(const Json& block) {
  const Json* txs = member(block, "tx");
  if (txs == nullptr || !txs->is_array() || txs->empty()) return nullptr;
  return &txs->front();
}

// The coinbase's "vout" array; null when it has none.
const Json* coinbase_outputs(const Json& block) {
  const Json* tx = coinbase(block);
  const Json* outputs = tx != nullptr ? member(*tx, "vout") : nullptr;
  return outputs != nullptr && outputs->is_array() ? outputs : nullptr;
}

// An amount in BCH as short as it reads back: "3.125", "6.25", "50".
std::string short_bch_text(std::uint64_t sats) {
  std::string text = chain::sats_to_bch_text(sats);
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.pop_back();
  return text;
}

std::string one_decimal(double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<std::size_t>(n))
                                                              : std::string("?");
}

std::vector<std::string> own_tx_lines(const Json& block, std::span<const node::OwnTxRow> own_txs) {
  std::vector<std::string> lines;
  const Json* txs = member(block, "tx");
  if (own_txs.empty() || txs == nullptr || !txs->is_array()) return lines;
  std::unordered_map<std::string_view, std::string_view> labels;
  for (const node::OwnTxRow& row : own_txs) labels.emplace(row.txid, row.label);
  for (const Json& tx : *txs) {
    const Json* id = tx.is_string() ? &tx : member(tx, "txid");
    if (id == nullptr || !id->is_string()) continue;
    const auto found = labels.find(id->get_ref<const std::string&>());
    if (found == labels.end()) continue;
    lines.push_back("THIS BLOCK CONFIRMED ONE OF YOUR OWN TRANSACTIONS: " + std::string(found->second) +
                    " — sealed into the chain now, no longer just a mempool promise");
  }
  return lines;
}

std::filesystem::path settings_dir(const Sources& sources) {
  return sources.data_dir.empty() ? settings::data_dir() : sources.data_dir;
}

}  // namespace

std::uint64_t subsidy_sats(std::uint64_t height) {
  constexpr std::uint64_t kFirstSubsidy = 5'000'000'000;
  const std::uint64_t halvings = height / chain::kHalvingInterval;
  return halvings >= 64 ? 0 : kFirstSubsidy >> halvings;
}

bool mined_here(const Json& block, std::span<const std::string> own_addresses) {
  const Json* outputs = coinbase_outputs(block);
  if (outputs == nullptr) return false;
  std::vector<std::string> own;
  for (const std::string& address : own_addresses) {
    if (std::string normal = node::normalized_address(address); !normal.empty()) own.push_back(std::move(normal));
  }
  if (own.empty()) return false;
  for (const Json& output : *outputs) {
    const Json* script = member(output, "scriptPubKey");
    const Json* addresses = script != nullptr ? member(*script, "addresses") : nullptr;
    if (addresses == nullptr || !addresses->is_array()) continue;
    for (const Json& address : *addresses) {
      if (!address.is_string()) continue;
      const std::string normal = node::normalized_address(address.get_ref<const std::string&>());
      if (!normal.empty() && std::ranges::find(own, normal) != own.end()) return true;
    }
  }
  return false;
}

std::string describe_block(const Json& block, std::optional<std::uint64_t> minutes,
                           std::span<const std::string> own_addresses, std::span<const node::OwnTxRow> own_txs) {
  const std::uint64_t height = count_field(block, "height").value_or(0);
  const Json* txs = member(block, "tx");
  const std::size_t transactions = txs != nullptr && txs->is_array() ? txs->size() : 0;
  const double size_kb = static_cast<double>(count_field(block, "size").value_or(0)) / 1024.0;

  // Every output in satoshis before adding: a sum of BCH floats can miss a satoshi.
  const std::uint64_t subsidy = subsidy_sats(height);
  std::uint64_t outputs = 0;
  if (const Json* vout = coinbase_outputs(block)) {
    for (const Json& output : *vout) {
      if (const Json* value = member(output, "value")) outputs = chain::add_sats(outputs, chain::bch_to_sats(*value));
    }
  }
  const std::uint64_t fees = outputs > subsidy ? outputs - subsidy : 0;

  std::string text = "block " + std::to_string(height) + ", mined by " + identify_miner(block) + "\n";
  text += "transactions: " + std::to_string(transactions) + "\n";
  text += "size: " + one_decimal(size_kb) + " KB\n";
  text += "fees: " + chain::sats_to_bch_text(fees) + " BCH (miner reward " + short_bch_text(subsidy) +
          " BCH + fees)\n";
  if (minutes) text += "minutes since previous block: " + std::to_string(*minutes) + "\n";
  if (mined_here(block, own_addresses)) text += std::string(kMinedHereLine) + "\n";
  for (const std::string& line : own_tx_lines(block, own_txs)) text += line + "\n";
  return text;
}

std::chrono::seconds pause_after(std::size_t chars) {
  return kPauseBase + std::chrono::seconds(std::min<std::uint64_t>(chars / kPauseCharsPerSecond, kPauseMaxExtraSecs));
}

boost::asio::awaitable<void> poll(Progress& progress, const VeskAccess& vesks, const Sources& sources) {
  // The node is looked up afresh: its configuration may have changed since the last cycle.
  auto config = co_await runtime::run_blocking(
      [&] { return chain::node_config(chain::node_datadir(sources.node_dir), sources.node_client); });
  if (!config) co_return;
  const chain::RpcResult tip = co_await chain::rpc_call_async(*config, std::nullopt, "getbestblockhash", Json::array());
  if (!tip || !tip->is_string()) co_return;
  const std::string tip_hash = tip->get<std::string>();
  if (!progress.last_tip) {
    // The block that is current at start is never announced.
    progress.last_tip = tip_hash;
    co_return;
  }
  if (tip_hash == *progress.last_tip) co_return;

  std::vector<Json> blocks;
  std::string cursor = tip_hash;
  while (blocks.size() < kMaxBlocksPerPoll && cursor != *progress.last_tip) {
    Json params = Json::array();
    params.push_back(cursor);
    params.push_back(2);
    chain::RpcResult block = co_await chain::rpc_call_async(*config, std::nullopt, "getblock", std::move(params));
    if (!block) break;
    blocks.push_back(std::move(*block));
    const Json* previous = member(blocks.back(), "previousblockhash");
    if (previous == nullptr || !previous->is_string()) break;
    cursor = previous->get<std::string>();
  }
  // Seen even when the walk stopped early: the blocks it missed are not described later.
  progress.last_tip = tip_hash;

  for (const Json& block : std::views::reverse(blocks)) {
    std::optional<std::uint64_t> minutes;
    if (const auto time = count_field(block, "time")) {
      if (progress.prev_block_time) {
        minutes = *time >= *progress.prev_block_time ? (*time - *progress.prev_block_time) / 60 : 0;
      }
      progress.prev_block_time = *time;
    }
    const std::vector<std::string> own = vesks.own_addresses ? vesks.own_addresses() : std::vector<std::string>{};
    const std::vector<node::OwnTxRow> txs = sources.own_txs ? sources.own_txs() : node::own_txs();
    const std::string description = describe_block(block, minutes, own, txs);
    const bool mined = mined_here(block, own);

    // The owner may switch announcements between two blocks: the file is read for each.
    struct Choice {
      bool announce = true;
      std::optional<std::string> agent;
    };
    const Choice choice = co_await runtime::run_blocking([&] {
      const std::filesystem::path dir = settings_dir(sources);
      return Choice{announce_blocks(dir), announcing_agent(dir)};
    });
    if (!mined && !choice.announce) continue;
    if (!vesks.remark) continue;
    std::optional<std::string> agent = choice.agent;
    if (agent && agent->empty()) agent.reset();
    const std::optional<std::size_t> chars = co_await vesks.remark(std::move(agent), description, mined);
    if (chars) co_await runtime::sleep_for(*sources.clock, pause_after(*chars));
  }
}

boost::asio::awaitable<void> run(VeskAccess vesks, Sources sources) {
  Progress progress;
  for (;;) {
    co_await runtime::sleep_for(*sources.clock, kPollInterval);
    try {
      co_await poll(progress, vesks, sources);
    } catch (const std::exception& e) {
      // One bad cycle never ends the task; the next starts after the usual sleep.
      console::failure(std::string("the block announcer's cycle failed: ") + e.what());
    }
  }
}

bool start(const boost::asio::any_io_executor& executor, chain_window::ChainMode mode, VeskAccess vesks,
           Sources sources) {
  if (mode != chain_window::ChainMode::Node) return false;
  runtime::spawn(executor, run(std::move(vesks), std::move(sources)), "the block announcer");
  return true;
}

}  // namespace dozez::announcer
