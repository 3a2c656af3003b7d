#pragma once
// The chain window: how Vesks reach the chain ("node", "electrum", or any other text for the
// simulated chain) and which Electrum server "electrum" mode uses. The environment
// (VESKS_CHAIN, VESKS_ELECTRUM) wins over the chainWindow section of daemon.json. Nothing is
// cached: every call reads the environment and the file afresh (one small file read).
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/daemon_json.hpp"

namespace dozez::chain_window {

inline constexpr std::string_view kDefaultElectrumServer = "127.0.0.1:50001";
// The public Bitcoin Cash Electrum server (Fulcrum, plain TCP) a Vesk's Electrum fallback asks
// when its settings name none.
inline constexpr std::string_view kDefaultElectrumFallbackServer = "bch.imaginary.cash:50001";

// The view for GET /v1/chain-window.
struct ChainWindow {
  std::string mode;
  std::string electrum_server;
  // VESKS_CHAIN is set: a mode saved in the file has no effect.
  bool env_locked = false;

  // {"mode":..,"electrumServer":..,"envLocked":..} in that order.
  nlohmann::ordered_json to_json() const;
};

// Each operation without a data directory uses settings::data_dir().

// A copy of daemon.json's chainWindow member (whatever its type), or nothing.
std::optional<nlohmann::json> read_daemon_json(const std::filesystem::path& data_dir);
std::optional<nlohmann::json> read_daemon_json();

// VESKS_CHAIN exactly as set when it is not blank; else "electrum" when the file says so
// exactly; else "node". The text as the view shows it; what it selects is chain_mode.
std::string mode(const std::filesystem::path& data_dir);
std::string mode();

// The back end a mode text selects.
enum class ChainMode { Node, Electrum, Sim };

// "node" and "electrum" exactly (case and spaces count); any other text is the simulated chain.
ChainMode parse_mode(std::string_view text);

// The effective mode, parsed.
ChainMode chain_mode(const std::filesystem::path& data_dir);
ChainMode chain_mode();

// VESKS_ELECTRUM exactly as set when it is not blank; else the file's non-blank
// electrumServer as stored; else "127.0.0.1:50001".
std::string electrum_server(const std::filesystem::path& data_dir);
std::string electrum_server();

ChainWindow get(const std::filesystem::path& data_dir);
ChainWindow get();

// Stores the mode ("node" or "electrum" only) and, when a server text is given, its trimmed
// form (an empty one removes the saved server). Every other key of the file and of the
// section is kept. Errors: "unknown chain mode {mode} — node or electrum",
// "daemon.json is not an object", "daemon.json chainWindow is not an object",
// "cannot read daemon.json: {error}", "cannot write daemon.json: {error}" (with the system's code).
std::expected<void, daemon_json::Failure> save(const std::filesystem::path& data_dir, std::string_view mode,
                                               std::optional<std::string_view> server);
std::expected<void, daemon_json::Failure> save(std::string_view mode, std::optional<std::string_view> server);

}  // namespace dozez::chain_window
