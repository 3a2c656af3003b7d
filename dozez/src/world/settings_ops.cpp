#include "world/settings_ops.hpp"

#include <system_error>
#include <tuple>
#include <utility>

#include "chain/chain_window.hpp"
#include "json/write.hpp"
#include "store/files.hpp"
#include "text/text.hpp"

namespace dozez::world {

namespace {

constexpr std::string_view kAutonomous = "autonomous";
constexpr std::string_view kCap = "cap";
constexpr std::string_view kConfirmEach = "confirm_each";

// The fields settings.json holds, as references: what a failed write puts back.
auto persisted_settings(SettingsState& s) {
  return std::tie(s.mind, s.spend_mode, s.spend_per_tx_cap, s.spend_daily_cap, s.electrum_fallback,
                  s.electrum_fallback_server, s.voice_path, s.voice_enabled);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ProviderView& v) {
  out = nlohmann::ordered_json::object();
  out["preset"] = v.preset;
  out["baseUrl"] = v.base_url;
  out["model"] = v.model;
  out["hasKey"] = v.has_key;
}

void to_json(nlohmann::ordered_json& out, const std::optional<ProviderView>& v) {
  out = json::or_null(v);
}

void to_json(nlohmann::ordered_json& out, const SpendPolicy& v) {
  out = nlohmann::ordered_json::object();
  out["mode"] = wire_text(v.mode);
  out["perTxCap"] = v.per_tx_cap;
  out["dailyCap"] = v.daily_cap;
}

void to_json(nlohmann::ordered_json& out, const ElectrumFallback& v) {
  out = nlohmann::ordered_json::object();
  out["enabled"] = v.enabled;
  out["server"] = v.server;
}

std::string_view wire_text(SpendMode mode) {
  switch (mode) {
    case SpendMode::Autonomous:
      return kAutonomous;
    case SpendMode::Cap:
      return kCap;
    case SpendMode::ConfirmEach:
      return kConfirmEach;
  }
  return kConfirmEach;
}

SpendMode parse_spend_mode(std::string_view text) {
  if (text == kAutonomous) return SpendMode::Autonomous;
  if (text == kCap) return SpendMode::Cap;
  return SpendMode::ConfirmEach;
}

SpendPolicy spend_policy_of(const SettingsState& s) {
  return SpendPolicy{s.spend_mode, s.spend_per_tx_cap, s.spend_daily_cap};
}

store::StoredSettings stored_settings(const WorldState& state) {
  const SettingsState& s = state.settings;
  store::StoredSettings out;
  if (s.mind) {
    out.preset = s.mind->provider;
    out.base_url = s.mind->baseUrl;
    out.model = s.mind->model;
    out.api_key_enc = store::seal_api_key(state.keys.settings_key, s.mind->apiKey);
  }
  out.spend_mode = std::string(wire_text(s.spend_mode));
  out.spend_per_tx_cap = s.spend_per_tx_cap;
  out.spend_daily_cap = s.spend_daily_cap;
  out.electrum_fallback = s.electrum_fallback;
  out.electrum_fallback_server = s.electrum_fallback_server;
  out.voice_path = s.voice_path;
  out.voice_enabled = s.voice_enabled;
  return out;
}

std::expected<void, std::error_code> save_settings(const World& world, const WorldState& state) {
  if (!world.writes_files()) return {};
  if (auto saved = store::save_settings(world.home(), stored_settings(state)); !saved) {
    return std::unexpected(saved.error().code);
  }
  return {};
}

void throw_if_short(const std::error_code& code) {
  if (store::shortage(code)) throw std::system_error(code, "writing settings.json");
}

SettingsWrite change_settings(World& world, const std::function<void(SettingsState&)>& change) {
  std::error_code unwritten;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state) return SettingsWrite::Poisoned;
    SettingsState& s = (*state)->settings;
    auto before = std::apply([](const auto&... field) { return std::tuple(field...); },
                             persisted_settings(s));
    change(s);
    const auto saved = save_settings(world, **state);
    if (saved) return SettingsWrite::Written;
    persisted_settings(s) = std::move(before);
    unwritten = saved.error();
  }
  // Thrown once the hold is let go, so that it poisons nothing.
  throw_if_short(unwritten);
  return SettingsWrite::NotWritten;
}

Locked<std::optional<llm::MindConfig>> mind_config(World& world) {
  return with_state(world, [](const WorldState& s) { return s.settings.mind; });
}

Locked<std::optional<ProviderView>> settings_view(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<ProviderView> {
    const auto& mind = s.settings.mind;
    if (!mind) return std::nullopt;
    return ProviderView{mind->provider, mind->baseUrl, mind->model, !mind->apiKey.empty()};
  });
}

SettingsWrite update_settings(World& world, const llm::ProviderSettings& given) {
  return change_settings(world, [&](SettingsState& s) {
    llm::MindConfig next = llm::mind_config(given);
    // An empty key means "keep mine" only for the same mind at the same address: a key must
    // never be sent to a host the owner did not give it for.
    if (given.api_key.empty() && s.mind && s.mind->provider == given.preset &&
        s.mind->baseUrl == given.base_url) {
      next.apiKey = std::move(s.mind->apiKey);
    }
    s.mind = std::move(next);
  });
}

std::optional<std::string> ollama_base_url(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<std::string> {
           const auto& mind = s.settings.mind;
           if (!mind || mind->provider != "ollama") return std::nullopt;
           return mind->baseUrl;
         })
      .value_or(std::nullopt);
}

std::optional<SpendPolicy> spend_policy(World& world) {
  auto policy = with_state(world, [](const WorldState& s) { return spend_policy_of(s.settings); });
  if (!policy) return std::nullopt;
  return *policy;
}

SettingsWrite set_spend_policy(World& world, std::string_view mode, std::uint64_t per_tx_cap,
                               std::uint64_t daily_cap) {
  const SpendMode parsed = parse_spend_mode(mode);
  return change_settings(world, [&](SettingsState& s) {
    s.spend_mode = parsed;
    s.spend_per_tx_cap = per_tx_cap;
    s.spend_daily_cap = daily_cap;
  });
}

ElectrumFallback electrum_fallback(World& world) {
  return with_state(world,
                    [](const WorldState& s) {
                      return ElectrumFallback{s.settings.electrum_fallback,
                                              s.settings.electrum_fallback_server};
                    })
      .value_or(ElectrumFallback{false, std::string(chain_window::kDefaultElectrumFallbackServer)});
}

SettingsWrite set_electrum_fallback(World& world, bool enabled, std::string_view server) {
  const std::string_view trimmed = text::trim_white_space(server);
  const std::string stored(trimmed.empty() ? chain_window::kDefaultElectrumFallbackServer
                                           : trimmed);
  return change_settings(world, [&](SettingsState& s) {
    s.electrum_fallback = enabled;
    s.electrum_fallback_server = stored;
  });
}

}  // namespace dozez::world
