/*
 * Asks the configured chain source for its current tip and reduces every kind of failure to an
 * empty optional. node_tip resolves the back end plan off the coroutine's thread, then sends the
 * question either to the node's RPC or to the Electrum server, and each helper checks the answer's
 * shape before it builds a ChainTip. The caller cannot tell a timeout from a malformed answer or
 * from the simulated chain.
 */
#include "chain/chain_tip.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/tagged_bytes.hpp>

#include "chain/backend_plan.hpp"
#include "chain/electrum_backend.hpp"
#include "chain/rpc_async.hpp"
#include "electrum/client.hpp"
#include "json/read.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timeout.hpp"

namespace dozez::chain {

namespace {

struct BlockHashKind {
  static constexpr bool kReversedHex = true;
};
// A block's hash, shown back to front as the node shows it.
using BlockHash = vesk::TaggedBytes<BlockHashKind, 32>;

// The tip an Electrum server announces: its height and the hash of its 80-byte header.
boost::asio::awaitable<std::optional<ChainTip>> electrum_tip(std::string server) {
  auto client = co_await electrum_connect(std::move(server));
  if (!client) co_return std::nullopt;
  const auto tip = co_await electrum::request(*client, "blockchain.headers.subscribe", nlohmann::json::array());
  if (!tip || !tip->is_object()) co_return std::nullopt;
  // value() throws on anything but an object, so the check above must come first. A missing key
  // gives null instead, which the tests below turn into no tip.
  const auto height = json::non_negative_integer(tip->value("height", nlohmann::json()));
  const nlohmann::json hex = tip->value("hex", nlohmann::json());
  if (!height || !hex.is_string()) co_return std::nullopt;
  const auto header = vesk::hex::decode_array<80>(hex.get_ref<const std::string&>());
  if (!header) co_return std::nullopt;
  // The server sends the header but not its hash, so the hash is computed here: double SHA-256
  // over the 80 bytes, written in reversed byte order to compare equal with a node's text.
  co_return ChainTip{*height, BlockHash(vesk::crypto::sha256d(*header).bytes()).hex()};
}

// The node's tip as its "getblockchaininfo" gives it ("blocks" and "bestblockhash", read together).
boost::asio::awaitable<std::optional<ChainTip>> rpc_tip(const NodeConfig& node, std::chrono::milliseconds limit) {
  const auto info = co_await rpc_call_async(node, std::nullopt, "getblockchaininfo", nlohmann::json::array(), limit);
  if (!info || !info->is_object()) co_return std::nullopt;
  const auto height = json::non_negative_integer(info->value("blocks", nlohmann::json()));
  const nlohmann::json hash = info->value("bestblockhash", nlohmann::json());
  if (!height || !hash.is_string() || hash.get_ref<const std::string&>().empty()) co_return std::nullopt;
  co_return ChainTip{*height, hash.get<std::string>()};
}

}  // namespace

// data_dir is a by-value parameter and so lives in the coroutine frame, which keeps the lambda's
// reference valid while this is suspended. The file reading is not counted against the limit.
boost::asio::awaitable<std::optional<ChainTip>> node_tip(std::filesystem::path data_dir,
                                                        std::chrono::milliseconds limit) {
  // The chain mode and the node's configuration are files.
  auto plan = co_await runtime::run_blocking([&] { return plan_backend(data_dir); });
  if (!plan) co_return std::nullopt;
  switch (plan->mode) {
    case chain_window::ChainMode::Node:
      if (!plan->node) co_return std::nullopt;
      co_return co_await rpc_tip(*plan->node, limit);
    case chain_window::ChainMode::Electrum: {
      // One limit covers connecting and asking together. The result has two layers, the outer for
      // the timeout and the inner for an unusable answer, and both flatten to nothing.
      auto tip = co_await runtime::with_timeout(electrum_tip(std::move(plan->detail)), limit);
      co_return tip ? std::move(*tip) : std::nullopt;
    }
    case chain_window::ChainMode::Sim:
      break;
  }
  co_return std::nullopt;
}

}  // namespace dozez::chain
