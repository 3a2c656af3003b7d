#pragma once
// The owner's settings of one Vesk: the mind it thinks with, how freely it may spend and whether
// it may fall back to an Electrum server. Each change is written to settings.json in the same
// hold of the state lock, so two changes are applied and written in order; a change whose write
// fails is undone, so the World and the file agree. The key is only ever written sealed and
// never shown.
//
// Every operation follows the accessor convention: one hold of the state lock, and its
// "nothing" when the lock is poisoned. The changes write a file before they return: a request
// calls them from the blocking pool.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "llm/mind.hpp"
#include "store/vesk_settings.hpp"
#include "world/world.hpp"

namespace dozez::world {

// What the owner sees of a mind; never the key. {"preset","baseUrl","model","hasKey"}
struct ProviderView {
  std::string preset;
  std::string base_url;
  std::string model;
  bool has_key = false;

  friend bool operator==(const ProviderView&, const ProviderView&) = default;
};

// How freely the Vesk may spend; caps in satoshis. {"mode","perTxCap","dailyCap"}
struct SpendPolicy {
  SpendMode mode = SpendMode::ConfirmEach;
  std::uint64_t per_tx_cap = 0;
  std::uint64_t daily_cap = 0;

  friend bool operator==(const SpendPolicy&, const SpendPolicy&) = default;
};

// The Electrum server a node-less Vesk may fall back to, as "host:port". {"enabled","server"}
struct ElectrumFallback {
  bool enabled = false;
  std::string server;

  friend bool operator==(const ElectrumFallback&, const ElectrumFallback&) = default;
};

void to_json(nlohmann::ordered_json& out, const ProviderView& v);
// GET settings: the literal null while no mind is set.
void to_json(nlohmann::ordered_json& out, const std::optional<ProviderView>& v);
void to_json(nlohmann::ordered_json& out, const SpendPolicy& v);
void to_json(nlohmann::ordered_json& out, const ElectrumFallback& v);

// "confirm_each", "cap" or "autonomous": the mode on the wire and in settings.json.
std::string_view wire_text(SpendMode mode);
// Autonomous for exactly "autonomous", Cap for exactly "cap", ConfirmEach for any other text
// (another letter case included): an unknown mode never spends more freely.
SpendMode parse_spend_mode(std::string_view text);

// The policy the locked settings hold.
SpendPolicy spend_policy_of(const SettingsState& settings);

// The settings.json record of the locked state: the mind's texts (empty without a mind), its
// key sealed under the settings key with a fresh nonce (absent when empty), never a plain key.
store::StoredSettings stored_settings(const WorldState& state);

// Writes settings.json from the locked state; a World without a folder writes nothing. The
// system's code when the file could not be written (the store has printed why, unless the daemon
// was short of descriptors or memory).
std::expected<void, std::error_code> save_settings(const World& world, const WorldState& state);

// Throws std::system_error for a code that is a want of descriptors or memory (the request is
// answered 503); anything else returns. Called with no lock held.
void throw_if_short(const std::error_code& code);

// Whether a settings change reached settings.json. NotWritten: the write failed and the World's
// settings were put back as they were. Poisoned: nothing changed.
enum class SettingsWrite { Written, NotWritten, Poisoned };

// Applies `change` to the settings and writes settings.json, in one hold. A write that failed for
// want of descriptors or memory is thrown once the hold is let go (throw_if_short).
SettingsWrite change_settings(World& world, const std::function<void(SettingsState&)>& change);

// A copy of the mind for a model call: none when no mind is set.
Locked<std::optional<llm::MindConfig>> mind_config(World& world);

// The mind as the owner sees it: none when no mind is set.
Locked<std::optional<ProviderView>> settings_view(World& world);

// Replaces the mind with the given one. An empty key keeps the stored key only when a mind is
// set with the same preset and the same base address (byte for byte): the key never follows
// the mind to another host. No event.
SettingsWrite update_settings(World& world, const llm::ProviderSettings& settings);

// The mind's base address when its provider is exactly "ollama": where the Vesk's Ollama
// runtime is. None otherwise, and when the lock is poisoned.
std::optional<std::string> ollama_base_url(World& world);

// Nothing when the lock is poisoned.
std::optional<SpendPolicy> spend_policy(World& world);
// The mode as parse_spend_mode reads it; the caps as given.
SettingsWrite set_spend_policy(World& world, std::string_view mode, std::uint64_t per_tx_cap,
                               std::uint64_t daily_cap);

// Disabled with the default server when the lock is poisoned.
ElectrumFallback electrum_fallback(World& world);
// The server trimmed of Unicode white space; the default server when nothing is left.
SettingsWrite set_electrum_fallback(World& world, bool enabled, std::string_view server);

}  // namespace dozez::world
