#pragma once
// Booting the worlds: from a known recovery phrase to running Vesks. Called when the vault is
// created or unlocked and by the first mint of a machine. It checks the phrase, carries the
// older single-Vesk (flat) layout into the registry, opens the World of every registry row (a
// row that fails is skipped with a console line; several open at once on the blocking pool, the
// rest keeps registry order), rebuilds a missing covenant
// tracker from the genesis transaction, and only then publishes: the phrase into the "seed
// lock", then the Worlds into the "worlds lock" (never both held). Last, it asks for the
// text-to-speech lane when a loaded Vesk has its voice on.
//
// Once the phrase parses the vault is unlocked, whatever the rows do: a Vesk that does not open
// stays registered and on disk, and the next unlock (the phrase held, nothing loaded) or start
// tries it again.
//
// A row whose World is already loaded keeps that World: a second unlock never puts a second
// writer on one Vesk's files. Boots, mints and melts of one data directory run one at a time
// (vault/lifecycle.hpp).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "chain/backend.hpp"
#include "vault/error.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"
#include "vesk/seed.hpp"
#include "world/world.hpp"

namespace dozez::vault {

// What the Worlds of `state` run with: its event channel, the runtime beneath `ex` (a request's
// strand is left out) and the system clock.
world::WorldContext world_context(AppState& state, const boost::asio::any_io_executor& ex);

// A Vesk's oracle key is its account index plus this.
inline constexpr std::uint32_t kOracleAccountOffset = 1'000'000;

// The key of account index + kOracleAccountOffset (empty BIP-39 passphrase), or
// OracleDerivationFailed with the cause.
std::expected<vesk::SecretKey, VaultError> derive_oracle(const vesk::seed::RecoveryPhrase& phrase,
                                                         std::uint32_t index);

// The Vesk id of an account: identity::fingerprint of its public key. KeyDerivationFailed with
// the cause when the key does not derive.
std::expected<std::string, VaultError> vesk_id_at(const vesk::seed::RecoveryPhrase& phrase,
                                                  std::uint32_t index);

// What a boot did. A row is loaded when this boot opened it or its World was loaded already.
struct BootReport {
  std::size_t rows = 0;              // registry rows, after any migration
  std::size_t opened = 0;            // Worlds this boot opened and published
  std::size_t kept = 0;              // rows whose World was already loaded
  std::vector<std::string> skipped;  // "{id}: {reason}", one per row not loaded
};

// The one error is SeedInvalid, when the phrase does not parse ("dozez: seed invalid — cannot
// boot"): the vault stays as it was, no phrase held, nothing published. A "vesks.json" that
// exists and cannot be read loads no Vesk and is neither migrated over nor rewritten. A row is
// skipped (ForeignRow, FolderNotMade, NeedsLegacyOracle, OracleDerivationFailed,
// WorldNotOpened) with a console line and a line of the report.
// The caller keeps `state` alive until the boot ends (awaiting at once does).
boost::asio::awaitable<std::expected<BootReport, VaultError>> boot_worlds(
    std::shared_ptr<AppState> state, vesk::SecureString phrase,
    std::optional<vesk::SecretKey> legacy_oracle);

// The same, for a caller that already holds lifecycle_mutex(data dir).
boost::asio::awaitable<std::expected<BootReport, VaultError>> boot_worlds_locked(
    std::shared_ptr<AppState> state, vesk::SecureString phrase,
    std::optional<vesk::SecretKey> legacy_oracle);

// The covenant tracker in a verbose transaction answer (node "getrawtransaction" or Electrum
// "blockchain.transaction.get"): the first output with "tokenData" must have a string
// "category", a non-negative integer "n" and a numeric "value" (BCH; satoshis rounded half
// away from zero and held within 0 to 2^64-1); its "nft"."commitment", when a string, must be
// hex. Nothing when any of that fails.
std::optional<world::CovenantTracker> tracker_from_genesis(const nlohmann::json& answer,
                                                           const std::string& txid);

// Looks the genesis up through the back end (chain::verbose_transaction) and reads its tracker.
// Nothing on the simulated chain and on any failure.
boost::asio::awaitable<std::optional<world::CovenantTracker>> fetch_genesis_tracker(
    std::shared_ptr<chain::ChainBackend> backend, std::string txid);

}  // namespace dozez::vault
