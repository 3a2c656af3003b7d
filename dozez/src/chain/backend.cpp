/*
 * Carries each chain operation to whichever form the ChainBackend holds: a node over RPC, an
 * Electrum server, or the simulation. The node's replies are picked apart here, while the other
 * two forms are served by helpers of their own. Failures travel as error text, which the unchecked
 * listings and balance drop. Broadcasting needs the most care: the reported id is compared with
 * the hash of the raw bytes, and an error text can then be given to broadcast_refused, which
 * separates a refusal from an unknown outcome.
 */
#include "chain/backend.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/tx.hpp>

#include "chain/backend_forms.hpp"
#include "chain/electrum_backend.hpp"
#include "chain/rpc_async.hpp"
#include "electrum/reply.hpp"
#include "runtime/blocking.hpp"

namespace dozez::chain {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kAnotherTxid = "the broadcast was answered with another transaction's id";
constexpr std::int64_t kAlreadyInChain = -27;

// Joins several lambdas into one visitor by inheriting from each and exposing all their call
// operators. std::visit then picks by the held type, and a form without a matching lambda does not
// compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;  // clang before 17 deduces no aggregate's arguments

// Gives nullopt only for an explicit "allowed": true. A failed call, an empty list or an answer of
// another shape gives a text instead, so an unreadable reply never passes as acceptance.
boost::asio::awaitable<std::optional<std::string>> node_test_accept(const NodeConfig& config, const vesk::Bytes& raw) {
  // The method takes a list of transactions as its first parameter, so the call carries
  // [["<hex>"]], one array inside the other.
  Json inner = Json::array();
  inner.push_back(vesk::hex::encode(raw));
  Json params = Json::array();
  params.push_back(std::move(inner));
  const auto answer = co_await rpc_call_async(config, std::nullopt, "testmempoolaccept", std::move(params));
  if (!answer) co_return answer.error();
  if (!answer->is_array() || answer->empty()) co_return std::string("testmempoolaccept returned no result");
  const Json& first = answer->front();
  if (!first.is_object()) co_return std::string("rejected (no reason given)");
  if (auto allowed = first.find("allowed"); allowed != first.end() && allowed->is_boolean() && allowed->get<bool>()) {
    co_return std::nullopt;
  }
  if (auto reason = first.find("reject-reason"); reason != first.end() && reason->is_string()) {
    co_return reason->get<std::string>();
  }
  co_return std::string("rejected (no reason given)");
}

// Hands back whatever string the node answers; broadcast() checks that it is the right txid.
boost::asio::awaitable<std::expected<std::string, std::string>> node_broadcast(const NodeConfig& config,
                                                                               const vesk::Bytes& raw) {
  Json params = Json::array();
  params.push_back(vesk::hex::encode(raw));
  const auto answer = co_await rpc_call_async(config, std::nullopt, "sendrawtransaction", std::move(params));
  if (!answer) co_return std::unexpected(answer.error());
  if (!answer->is_string()) co_return std::unexpected(std::string("sendrawtransaction returned no txid"));
  co_return answer->get<std::string>();
}

// Asks two separate questions, and a failure of either normally leaves just its own figure at 0.
// Refused credentials end it at once and are the one failure whose text is passed on.
boost::asio::awaitable<SyncStatus> node_sync_status(const NodeConfig& config) {
  double v = 0.0;
  const auto info = co_await rpc_call_async(config, std::nullopt, "getblockchaininfo", Json::array());
  if (!info && credentials_refused(info.error())) co_return SyncStatus{0.0, 0, info.error()};
  if (info && info->is_object()) {
    if (auto p = info->find("verificationprogress"); p != info->end() && p->is_number()) v = p->get<double>();
  }
  std::uint64_t peers = 0;
  const auto count = co_await rpc_call_async(config, std::nullopt, "getconnectioncount", Json::array());
  // A negative count is ruled out first, as reading -1 as unsigned would give a huge number and
  // show as 255 peers.
  if (count && (count->is_number_unsigned() || (count->is_number_integer() && count->get<std::int64_t>() >= 0))) {
    peers = count->get<std::uint64_t>();
  }
  // The node reports a fraction that creeps towards 1 but may never reach it at the tip.
  const double progress = v >= 0.9999 ? 100.0 : std::max(0.0, v * 100.0);
  // Capped before narrowing to a byte: 300 peers show as 255, where a bare cast would give 44. A
  // fraction of 0.5 shows as 50, and 0.99995 as 100.
  co_return SyncStatus{progress, static_cast<std::uint8_t>(std::min<std::uint64_t>(peers, 255))};
}

}  // namespace

std::shared_ptr<ChainBackend> make_local_node(NodeConfig config) {
  return std::make_shared<ChainBackend>(std::in_place_type<LocalNode>, LocalNode{std::move(config)});
}

std::shared_ptr<ChainBackend> make_electrum(std::string server) {
  return std::make_shared<ChainBackend>(std::in_place_type<Electrum>, Electrum{std::move(server)});
}

std::shared_ptr<ChainBackend> make_sim(bool synced, std::chrono::steady_clock::time_point started,
                                       std::shared_ptr<SimLedger> ledger) {
  return std::make_shared<ChainBackend>(std::in_place_type<Sim>, synced, started, std::move(ledger));
}

// The names are string literals, so the view stays valid after the backend is gone.
std::string_view backend_name(const ChainBackend& backend) {
  return std::visit(Overloaded{[](const LocalNode&) { return std::string_view("LocalNode"); },
                               [](const Electrum&) { return std::string_view("Electrum"); },
                               [](const Sim&) { return std::string_view("Sim"); }},
                    backend.form());
}

bool is_simulated(const ChainBackend& backend) { return std::holds_alternative<Sim>(backend.form()); }

bool observe_simulated(ChainBackend& backend, std::function<void(vesk::ByteView)> observer) {
  auto* sim = std::get_if<Sim>(&backend.form());
  if (sim == nullptr) return false;
  // The observer lives in the ledger, so backends sharing one ledger share it, and a new observer
  // replaces the one before. A poisoned lock gives false with nothing installed.
  auto held = sim->chain.ledger->observer.lock_unless_poisoned();
  if (!held) return false;
  **held = std::move(observer);
  return true;
}

std::expected<bool, std::string> fund_if_simulated(ChainBackend& backend, const std::string& address,
                                                   std::uint64_t sats) {
  auto* sim = std::get_if<Sim>(&backend.form());
  if (sim == nullptr) return false;
  // A failed payment is an error, kept apart from false, which only says that this is a real
  // chain.
  if (auto funded = sim_fund(sim->chain, address, sats); !funded) return std::unexpected(std::move(funded.error()));
  return true;
}

// The address is taken by value so that it lives in the coroutine's frame while the listing is
// awaited.
boost::asio::awaitable<CoinList> list_coins_checked(ChainBackend& backend, std::string address) {
  if (auto* node = std::get_if<LocalNode>(&backend.form())) co_return co_await node_list_coins_checked(node->config, address);
  if (auto* server = std::get_if<Electrum>(&backend.form())) {
    co_return co_await electrum_list_coins_checked(server->server, address);
  }
  // The other two forms have returned by now, so Sim is what remains and std::get cannot throw.
  co_return sim_list_coins(std::get<Sim>(backend.form()).chain, address);
}

boost::asio::awaitable<std::vector<Utxo>> list_coins(ChainBackend& backend, std::string address) {
  if (auto* node = std::get_if<LocalNode>(&backend.form())) co_return co_await node_list_coins(node->config, address);
  if (auto* server = std::get_if<Electrum>(&backend.form())) co_return co_await electrum_list_coins(server->server, address);
  co_return sim_list_coins(std::get<Sim>(backend.form()).chain, address);
}

boost::asio::awaitable<std::uint64_t> balance(ChainBackend& backend, std::string address) {
  co_return total_value(co_await list_coins(backend, std::move(address)));
}

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> balance_checked(ChainBackend& backend,
                                                                                  std::string address) {
  auto coins = co_await list_coins_checked(backend, std::move(address));
  // Passed on before any summing, so a failed listing cannot be read as a balance of zero.
  if (!coins) co_return std::unexpected(std::move(coins.error()));
  co_return total_value(*coins);
}

boost::asio::awaitable<std::optional<std::string>> test_accept(ChainBackend& backend, vesk::Bytes raw) {
  if (auto* node = std::get_if<LocalNode>(&backend.form())) co_return co_await node_test_accept(node->config, raw);
  co_return std::nullopt;
}

// Sends by the form's own path, then puts the three kinds of reply through the same txid check.
// The blocking call captures backend and raw by reference, which holds because it is awaited
// before this coroutine goes on.
boost::asio::awaitable<std::expected<std::string, std::string>> broadcast(ChainBackend& backend, vesk::Bytes raw) {
  std::expected<std::string, std::string> sent;
  if (auto* node = std::get_if<LocalNode>(&backend.form())) {
    sent = co_await node_broadcast(node->config, raw);
  } else if (auto* server = std::get_if<Electrum>(&backend.form())) {
    sent = co_await electrum_broadcast(server->server, vesk::hex::encode(raw));
  } else {
    // It writes the ledger's file.
    sent = co_await runtime::run_blocking([&] { return sim_broadcast(std::get<Sim>(backend.form()).chain, raw); });
  }
  if (!sent) co_return sent;
  // A broken or lying peer must not make a transaction it never took read as sent.
  const vesk::tx::Txid own(vesk::crypto::sha256d(raw).bytes());
  // Compared as a parsed id, not as text; a reply that does not parse is treated like one naming
  // another transaction.
  const auto named = vesk::tx::txid_from_hex(*sent);
  if (!named || *named != own) co_return std::unexpected(std::string(kAnotherTxid));
  // The id computed here is returned, not the peer's own spelling of it.
  co_return own.hex();
}

// Judges by the error text alone, and the form decides how that text is read. True means the chain
// said no; false leaves the outcome open, so the transaction may still have gone through.
bool broadcast_refused(const ChainBackend& backend, std::string_view error) {
  if (std::holds_alternative<LocalNode>(backend.form())) {
    const auto answer = node_error(error, "sendrawtransaction");
    // Without a node's error reply in the text there is no verdict to go by.
    if (!answer) return false;
    // RPC_VERIFY_ALREADY_IN_CHAIN: the node has it in a block, where the wallet may not see it.
    const Json code = answer->is_object() ? answer->value("code", Json()) : Json();
    // Code -27 is the single exception: a reply with -26 gives true, one with -27 false. A reply
    // without an integer code still counts as a refusal.
    return !(code.is_number_integer() && code.get<std::int64_t>() == kAlreadyInChain);
  }
  // A server's error reply may only relay its own trouble reaching its node: the node's reason
  // must be in it.
  if (std::holds_alternative<Electrum>(backend.form())) return electrum::is_transaction_refusal(error);
  // The simulation runs in this process, with no connection that could lose an answer, so its
  // errors count as refusals.
  return true;
}

boost::asio::awaitable<SyncStatus> sync_status(ChainBackend& backend) {
  co_return co_await sync_status(backend, SimChain::Clock::now());
}

// The moment given matters only to the simulation; the node and the Electrum server are asked for
// their present state.
boost::asio::awaitable<SyncStatus> sync_status(ChainBackend& backend, std::chrono::steady_clock::time_point now) {
  if (auto* node = std::get_if<LocalNode>(&backend.form())) co_return co_await node_sync_status(node->config);
  if (auto* server = std::get_if<Electrum>(&backend.form())) co_return co_await electrum_sync_status(server->server);
  co_return sim_sync_status(std::get<Sim>(backend.form()).chain, now);
}

boost::asio::awaitable<std::expected<Json, std::string>> verbose_transaction(ChainBackend& backend,
                                                                             std::string txid) {
  if (auto* node = std::get_if<LocalNode>(&backend.form())) {
    Json params = Json::array();
    // Each branch returns, so a txid moved away in one is never read by another.
    params.push_back(std::move(txid));
    // Asks for the decoded object; without it the node would answer with bare hex.
    params.push_back(true);
    co_return co_await rpc_call_async(node->config, std::nullopt, "getrawtransaction", std::move(params));
  }
  if (auto* server = std::get_if<Electrum>(&backend.form())) {
    co_return co_await electrum_verbose_transaction(server->server, std::move(txid));
  }
  auto found = sim_verbose_transaction(std::get<Sim>(backend.form()).chain, txid);
  // The simulation's lookup gives no reason of its own, so the fixed text is supplied here.
  if (!found) co_return std::unexpected(std::string(kSimNoSuchTransaction));
  co_return std::move(*found);
}

}  // namespace dozez::chain
