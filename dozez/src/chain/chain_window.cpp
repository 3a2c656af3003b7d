/*
 * Works out the effective chain mode and Electrum server from the environment, then daemon.json,
 * then built-in defaults, and writes new choices back to the file. The readers treat a missing or
 * wrongly typed value as unset and fall through to the next source, so they report no errors; only
 * save does. The overloads without a folder forward to the ones that take it.
 */
#include "chain/chain_window.hpp"

#include "runtime/env.hpp"
#include "settings/daemon_json.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"

namespace dozez::chain_window {

namespace {

constexpr const char* kChainVar = "VESKS_CHAIN";
constexpr const char* kElectrumVar = "VESKS_ELECTRUM";
constexpr std::string_view kSection = "chainWindow";

}  // namespace

nlohmann::ordered_json ChainWindow::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = mode;
  out["electrumServer"] = electrum_server;
  out["envLocked"] = env_locked;
  return out;
}

std::optional<nlohmann::json> read_daemon_json(const std::filesystem::path& data_dir) {
  return daemon_json::read_section(data_dir, kSection);
}

std::optional<nlohmann::json> read_daemon_json() { return read_daemon_json(settings::data_dir()); }

// The file is trusted for one value only. A stored "Electrum" or "sim" gives "node", while
// VESKS_CHAIN=sim comes back as "sim" and selects the simulated chain, which is therefore
// reachable through the environment alone.
std::string mode(const std::filesystem::path& data_dir) {
  // Untrimmed on purpose: " node " selects neither real back end.
  if (auto from_env = env::get_nonblank(kChainVar)) return *from_env;
  auto section = read_daemon_json(data_dir);
  if (section && section->is_object()) {
    auto it = section->find("mode");
    if (it != section->end() && it->is_string() &&
        parse_mode(it->get_ref<const std::string&>()) == ChainMode::Electrum) {
      return "electrum";
    }
  }
  return "node";
}

std::string mode() { return mode(settings::data_dir()); }

ChainMode parse_mode(std::string_view text) {
  if (text == "node") return ChainMode::Node;
  if (text == "electrum") return ChainMode::Electrum;
  return ChainMode::Sim;
}

ChainMode chain_mode(const std::filesystem::path& data_dir) { return parse_mode(mode(data_dir)); }

ChainMode chain_mode() { return chain_mode(settings::data_dir()); }

std::string electrum_server(const std::filesystem::path& data_dir) {
  if (auto from_env = env::get_nonblank(kElectrumVar)) return *from_env;
  auto section = read_daemon_json(data_dir);
  if (section && section->is_object()) {
    auto it = section->find("electrumServer");
    if (it != section->end() && it->is_string()) {
      const auto& stored = it->get_ref<const std::string&>();
      // A blank stored server counts as none, so the default below applies instead of an address
      // that cannot be reached.
      if (!text::is_blank(stored)) return stored;
    }
  }
  return std::string(kDefaultElectrumServer);
}

std::string electrum_server() { return electrum_server(settings::data_dir()); }

ChainWindow get(const std::filesystem::path& data_dir) {
  ChainWindow view;
  view.mode = mode(data_dir);
  view.electrum_server = electrum_server(data_dir);
  // Tells about the mode only: a server set through VESKS_ELECTRUM also wins over the file but
  // does not raise this flag.
  view.env_locked = env::get_nonblank(kChainVar).has_value();
  return view;
}

ChainWindow get() { return get(settings::data_dir()); }

std::expected<void, daemon_json::Failure> save(const std::filesystem::path& data_dir, std::string_view mode,
                                               std::optional<std::string_view> server) {
  // The file can select only the two real back ends.
  if (parse_mode(mode) == ChainMode::Sim) {
    // Refused before modify is called, so a bad mode leaves the file alone. The empty braces are
    // the failure's error code, as no system call was involved.
    return std::unexpected(daemon_json::Failure{"unknown chain mode " + std::string(mode) + " — node or electrum", {}});
  }
  std::optional<std::string> trimmed;
  // An absent server stays absent here and later leaves the saved one as it is. A given one is
  // trimmed, so " host:50001 " is stored as "host:50001" and "  " becomes empty, which erases the
  // key.
  if (server) trimmed = std::string(text::trim_white_space(*server));
  return daemon_json::modify(
      data_dir, [&](nlohmann::json& root) -> std::expected<void, std::string> {
        auto section = daemon_json::object_section(root, kSection);
        if (!section) return std::unexpected(std::move(section.error()));
        // A reference into root itself, not a copy: the edits below must land in the tree that
        // modify handed in, and they touch just these two keys.
        nlohmann::json& window = **section;
        window["mode"] = std::string(mode);
        if (trimmed) {
          if (trimmed->empty()) {
            window.erase("electrumServer");
          } else {
            window["electrumServer"] = *trimmed;
          }
        }
        return {};
      });
}

std::expected<void, daemon_json::Failure> save(std::string_view mode, std::optional<std::string_view> server) {
  return save(settings::data_dir(), mode, server);
}

}  // namespace dozez::chain_window
