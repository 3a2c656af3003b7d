/*
 * Answers each request with a fresh report on the chain, the engines and the Fulcrum endpoint.
 * File and settings reads go to the blocking pool; the probes are then awaited one after another,
 * so their waits add up. The chain mode picks one chain report, which also sets the ready flag
 * through a reference, while the engines and Fulcrum are reported without touching it.
 */
#include "api/readiness_route.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "api/answer.hpp"
#include "chain/backend.hpp"
#include "chain/chain_window.hpp"
#include "chain/node_conf.hpp"
#include "fulcrum/fulcrum.hpp"
#include "runtime/blocking.hpp"
#include "runtime/version.hpp"
#include "sidecar/lifecycle.hpp"
#include "text/text.hpp"

namespace dozez::api {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kMostPeers = 255;

// What the node's bitcoin.conf says, read on the blocking pool.
struct ConfReport {
  std::string path;
  bool server = false;
  bool txindex = false;
  bool rpc_auth = false;
};

ConfReport read_conf(const std::string& path) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Unreadable or not UTF-8: every key unset.
    if (!in.good() && !in.eof()) text.clear();
    if (!text::is_valid_utf8(text)) text.clear();
  }
  ConfReport report;
  report.path = path;
  report.server = conf_flag(text, "server");
  report.txindex = conf_flag(text, "txindex");
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  // The error_code overload turns a failed lookup into false instead of a throw. An empty parent
  // is ruled out because a bare file name would otherwise test .cookie in the working directory.
  const bool cookie = !parent.empty() && fs::exists(parent / ".cookie", ec);
  // Name and password count only as a pair, while a cookie file suffices alone: rpcuser without
  // rpcpassword and without a cookie gives false.
  report.rpc_auth = (conf_flag(text, "rpcuser") && conf_flag(text, "rpcpassword")) || cookie;
  return report;
}

boost::asio::awaitable<nlohmann::json> node_report(const ReadinessSources& sources, bool& ready) {
  // One trip to the blocking pool: discovery may run a registry query, then the file reads.
  auto [conf, config] = co_await runtime::run_blocking([&] {
    const std::string path = chain::node_datadir();
    return std::pair{read_conf(path), chain::node_config(path, sources.node_client)};
  });
  chain::SyncStatus sync;
  if (config) {
    // Made for this request: the Vesks' own back ends are not touched.
    auto backend = chain::make_local_node(std::move(*config));
    sync = co_await chain::sync_status(*backend);
  }
  // Progress above zero is the proof of contact, so 99.5 is reachable but not ready, and 99.9 is
  // both.
  const bool reachable = sync.progress > 0;
  ready = reachable && sync.progress >= kReadySyncPercent;
  nlohmann::json out;
  // txindex is reported but does not count towards ok. The path is repaired because nlohmann's
  // default dump throws on invalid UTF-8.
  out["conf"] = {{"ok", conf.server && conf.rpc_auth},
                 {"path", text::repair_utf8(conf.path)},
                 {"rpcAuth", conf.rpc_auth},
                 {"server", conf.server},
                 {"txindex", conf.txindex}};
  // A node that refuses the credentials is no node away: said so.
  if (!sync.refused.empty()) out["error"] = sync.refused;
  out["mode"] = "node";
  out["peers"] = std::min<unsigned>(sync.peers, kMostPeers);
  out["reachable"] = reachable;
  out["syncPercent"] = sync.progress;
  co_return out;
}

boost::asio::awaitable<nlohmann::json> electrum_report(const std::string& server, bool& ready) {
  auto backend = chain::make_electrum(server);
  const chain::SyncStatus sync = co_await chain::sync_status(*backend);
  // Stricter than the node's 99.9: anything under 100 is also reported as not reachable, since
  // both fields share this one value.
  ready = sync.progress >= 100;
  co_return nlohmann::json{{"mode", "electrum"}, {"reachable", ready}, {"server", server}};
}

}  // namespace

bool conf_flag(std::string_view text, std::string_view key) {
  // The bound includes text.size() so that a text ending in a line feed gets one last empty line:
  // for "a=1\n" start becomes 4, substr(4) is still valid, and the missing line feed then ends the
  // loop.
  for (std::size_t start = 0; start <= text.size();) {
    const auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto eq = line.find('=');
    // An empty value does not end the search: "rpcuser=" followed by "rpcuser=bob" still gives
    // true.
    if (eq != std::string_view::npos && text::trim_white_space(line.substr(0, eq)) == key &&
        !text::trim_white_space(line.substr(eq + 1)).empty()) {
      return true;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return false;
}

// Taken by value so the coroutine frame owns the sources; node_report borrows them by reference
// across its own suspensions.
boost::asio::awaitable<nlohmann::json> readiness(ReadinessSources sources) {
  // Both read daemon.json; the Fulcrum lookup reads files too.
  const auto [mode, electrum_server, installed] = co_await runtime::run_blocking([&] {
    return std::tuple{chain_window::mode(sources.data_dir), chain_window::electrum_server(sources.data_dir),
                      fulcrum::paths().has_value()};
  });
  nlohmann::json engines = co_await sidecar::engines_status(sources.lanes());

  bool ready = false;
  nlohmann::json chain;
  if (mode == "node") {
    chain = co_await node_report(sources, ready);
  } else if (mode == "electrum") {
    chain = co_await electrum_report(electrum_server, ready);
  } else {
    // Any other mode is not probed and counts as ready at once.
    chain = {{"mode", mode}};
    ready = true;
  }

  // Asked in every mode, and only reported: a silent endpoint costs up to the limit but leaves
  // ready as it was.
  const bool serving = co_await fulcrum::server_answers(electrum_server, kFulcrumServingLimit);

  nlohmann::json out;
  out["chain"] = std::move(chain);
  out["engines"] = std::move(engines);
  out["fulcrum"] = {{"endpoint", electrum_server}, {"installed", installed}, {"serving", serving}};
  out["ready"] = ready;
  out["version"] = kVersion;
  co_return out;
}

Endpoint get_readiness(ReadinessSources sources) {
  return {[sources = std::move(sources)](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return json_answer(co_await readiness(sources));
  }};
}

}  // namespace dozez::api
