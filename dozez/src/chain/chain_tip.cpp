#include "chain/chain_tip.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "chain/backend_plan.hpp"
#include "chain/rpc_async.hpp"
#include "json/read.hpp"
#include "runtime/blocking.hpp"

namespace dozez::chain {

boost::asio::awaitable<std::optional<ChainTip>> node_tip(std::filesystem::path data_dir,
                                                        std::chrono::milliseconds limit) {
  // The chain mode and the node's configuration are files.
  auto plan = co_await runtime::run_blocking([&] { return plan_backend(data_dir); });
  if (!plan || plan->mode != chain_window::ChainMode::Node || !plan->node) co_return std::nullopt;
  const auto info = co_await rpc_call_async(*plan->node, std::nullopt, "getblockchaininfo",
                                            nlohmann::json::array(), limit);
  if (!info || !info->is_object()) co_return std::nullopt;
  const auto height = json::non_negative_integer(info->value("blocks", nlohmann::json()));
  const nlohmann::json hash = info->value("bestblockhash", nlohmann::json());
  if (!height || !hash.is_string() || hash.get_ref<const std::string&>().empty()) co_return std::nullopt;
  co_return ChainTip{*height, hash.get<std::string>()};
}

}  // namespace dozez::chain
