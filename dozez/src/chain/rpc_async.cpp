/*
 * Runs rpc_call on the blocking pool for coroutines and sorts its error texts by their form. The
 * sorting relies on the exact prefixes and the "{method}: {json}" shape that rpc_call produces, so
 * a change of wording there must be matched here.
 */
#include "chain/rpc_async.hpp"

#include <cstdint>

#include "chain/rpc.hpp"
#include "runtime/blocking.hpp"

namespace dozez::chain {

boost::asio::awaitable<RpcResult> rpc_call_async(const NodeConfig& config, std::optional<std::string> wallet,
                                                 std::string method, nlohmann::json params,
                                                 std::optional<std::chrono::milliseconds> total_timeout) {
  // Capturing by reference works because the coroutine's frame holds the by-value parameters until
  // the awaited call is done.
  co_return co_await runtime::run_blocking([&]() -> RpcResult {
    std::optional<std::string_view> wallet_view;
    if (wallet) wallet_view = *wallet;
    return rpc_call(config, wallet_view, method, params, total_timeout);
  });
}

std::optional<nlohmann::json> node_error(std::string_view error, std::string_view method) {
  if (error.size() < method.size() + 2 || !error.starts_with(method)) return std::nullopt;
  if (error.substr(method.size(), 2) != ": ") return std::nullopt;
  // Parsing without exceptions: text that is no JSON comes back as a discarded value.
  auto value = nlohmann::json::parse(error.substr(method.size() + 2), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool credentials_refused(std::string_view error) { return error.starts_with(kCredentialsRefused); }

bool node_not_serving(std::string_view error) {
  if (error.starts_with(kNodeUnreachable) || error.starts_with(kBadResponse)) return true;
  const auto colon = error.find(": ");
  if (colon == std::string_view::npos) return false;
  // The text before the first ": " stands in for the method, so "getblockcount: {"code":-28}"
  // gives true.
  const auto value = node_error(error, error.substr(0, colon));
  if (!value || !value->is_object()) return false;
  const auto code = value->find("code");
  if (code == value->end() || !code->is_number_integer()) return false;
  // RPC_IN_WARMUP and RPC_CLIENT_NOT_CONNECTED.
  return code->get<std::int64_t>() == -28 || code->get<std::int64_t>() == -9;
}

}  // namespace dozez::chain
