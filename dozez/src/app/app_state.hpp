#pragma once
// The one record of daemon-wide state, built once at start-up and shared by shared_ptr with the
// router, every handler, the tasks and the miner thread. It holds the data directory, the event
// channel, the count of open event streams, the pre-birth conversation, the loaded worlds, the
// unlocked recovery phrase and the owner's selected Vesk.
//
// Locks (each a NamedMutex: an exception that leaves a holder poisons it, and every later taker
// fails with a FatalError whose message begins with the lock's name; that ends the request,
// task or thread, and the daemon keeps serving). All are held for a few steps only, never across
// a co_await, a network call or a file operation beyond the registry read. Order:
//  - "active lock" may be held while "worlds lock" is taken, never the other way round;
//  - "seed lock" and "worlds lock" are never held together (the boot stores the phrase first,
//    the worlds second; the vault state takes one after the other);
//  - "prebirth lock" is taken with no other lock of this record held.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "prebirth/prebirth_state.hpp"
#include "runtime/named_mutex.hpp"
#include "vesk/bytes.hpp"
#include "world/world.hpp"

namespace dozez {

namespace fs = std::filesystem;

enum class VaultState { Setup, Locked, Unlocked };

// "setup", "locked" or "unlocked".
std::string_view vault_state_text(VaultState state);

// The body of GET /v1/vault.
struct VaultStatus {
  VaultState state = VaultState::Setup;
  bool migrating = false;  // only in Setup: the legacy "seed.phrase" lies in the data directory

  // {"state":"setup","migrating":false}
  std::string serialize() const;
  friend bool operator==(const VaultStatus&, const VaultStatus&) = default;
};

// The owner's key, derived afresh from the phrase on every call and never stored.
struct OwnerIdentity {
  std::string fingerprint;  // identity::fingerprint of the public key
  std::string pubkey;       // compressed public key, 66 lowercase hex digits
  std::string address;      // P2PKH CashAddr

  friend bool operator==(const OwnerIdentity&, const OwnerIdentity&) = default;
};

// HD account of the owner's key: m/44'/145'/2000000'/0/0.
inline constexpr std::uint32_t kOwnerAccount = 2'000'000;

// A lookup that found no World; handlers answer the bare status.
enum class LookupError : int {
  Locked = 423,    // no World is loaded
  NotFound = 404,  // several are, and none has the id
};

using WorldLookup = std::expected<world::WorldPtr, LookupError>;

class AppState {
 public:
  // Vesk id → World. Iteration order is unspecified; nothing may rely on it.
  using Worlds = std::unordered_map<std::string, world::WorldPtr>;
  using WorldsLock = runtime::NamedMutex<Worlds>;
  using SeedLock = runtime::NamedMutex<std::optional<vesk::SecureString>>;
  using ActiveLock = runtime::NamedMutex<std::optional<std::string>>;
  using PrebirthLock = runtime::NamedMutex<prebirth::PrebirthState>;

  // A new state: an event channel with room for 512 events and no subscriber yet, the counter at
  // 0, an empty pre-birth conversation, no worlds, no phrase, no selection. `data_dir` is kept
  // as given (never made absolute).
  static std::shared_ptr<AppState> create(fs::path data_dir);

  explicit AppState(fs::path data_dir);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const fs::path& data_dir() const noexcept { return data_dir_; }
  // Every event of the daemon is sent here; each opened World gets a copy (another handle).
  world::EventSender& events() noexcept { return events_; }
  // Open event streams; each stream keeps its own handle.
  const std::shared_ptr<std::atomic<std::uint64_t>>& ui_connections() const noexcept {
    return ui_connections_;
  }
  PrebirthLock& prebirth() noexcept { return prebirth_; }
  // Inserting a World: under this lock, store it under its Vesk id (replacing any there).
  WorldsLock& world_map() noexcept { return worlds_; }
  // The recovery phrase while the vault is unlocked; stored by the boot, never cleared.
  SeedLock& seed() noexcept { return seed_; }
  ActiveLock& active() noexcept { return active_; }

  // The World stored under exactly `id`; when exactly one World is loaded, that one whatever id
  // is asked for; otherwise NotFound. Locked while none is loaded.
  WorldLookup world(std::string_view id);
  // The World of the first registry row that is loaded, else any loaded World, else Locked.
  // Reads the registry before taking the lock.
  WorldLookup default_world();
  // The selected Vesk's World when the selection finds one (by the rules of world()), else the
  // default World.
  WorldLookup active_world();
  // The loaded Worlds: registry order first, then those the registry does not name.
  std::vector<world::WorldPtr> worlds();
  // Selects a Vesk by id; not checked against the loaded Worlds.
  void set_active(std::string_view id);
  // Whether any World is loaded.
  bool has_worlds();

  // Unlocked when a World is loaded or a phrase is held; otherwise Locked when "keystore.vk"
  // exists; otherwise Setup, migrating when the legacy "seed.phrase" exists.
  VaultStatus vault_state();

  // The owner's key at kOwnerAccount of the held phrase (empty BIP-39 passphrase); nothing while
  // no phrase is held, or when it does not parse or derive.
  std::optional<OwnerIdentity> owner_identity();

 private:
  const fs::path data_dir_;
  world::EventSender events_;
  std::shared_ptr<std::atomic<std::uint64_t>> ui_connections_;
  PrebirthLock prebirth_;
  WorldsLock worlds_;
  SeedLock seed_;
  ActiveLock active_;
};

namespace vault {

// The outcome of taking the worlds lock without throwing (world_map().lock_unless_poisoned()):
// the held lock, or the FatalError "worlds lock is poisoned…" when it is poisoned.
AppState::WorldsLock::Guard worlds_guard(std::optional<AppState::WorldsLock::Guard> taken);

}  // namespace vault

}  // namespace dozez
