#pragma once
// The one record of daemon-wide state, built once at start-up and shared by shared_ptr with the
// router, every handler, the tasks and the miner thread. It holds the data directory, the event
// channel, the count of open event streams, the pre-birth conversation, the loaded worlds, the
// unlocked recovery phrase and the owner's selected Vesk.
//
// Its locks stay inside: callers use the operations below, each of which takes one lock for a
// few steps (never across a co_await, a network call or a file operation beyond the registry
// read). Each lock is a NamedMutex: an exception that leaves a holder poisons it, and every
// later taker fails with a FatalError whose message begins with the lock's name; that ends the
// request, task or thread, and the daemon keeps serving. Order:
//  - "active lock" may be held while "worlds lock" is taken, never the other way round;
//  - "seed lock" and "worlds lock" are never held together (the boot stores the phrase first,
//    the worlds second; the vault state takes one after the other);
//  - "prebirth lock" is taken with no other lock of this record held.
#include <cstddef>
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
#include "runtime/open_count.hpp"
#include "vesk/bytes.hpp"
#include "world/tool_executor.hpp"
#include "world/world.hpp"

namespace dozez {

namespace testing {
struct LockAccess;
}  // namespace testing

namespace fs = std::filesystem;

enum class VaultState { Setup, Locked, Unlocked };

// "setup", "locked" or "unlocked".
std::string_view vault_state_text(VaultState state);

// The body of GET /v1/vault.
struct VaultStatus {
  VaultState state = VaultState::Setup;
  // Only in Setup: something named "seed.phrase" stands in the data directory (a link to nothing
  // included), for the create to carry over.
  bool migrating = false;
  // In Locked: what stands at keystore.vk cannot be a keystore (store::keystore_damage); the
  // state stays "locked": a create or a mint would refuse to replace it. Otherwise a seed.phrase
  // beside the keystore, the recovery phrase in plain text, named
  // (store::legacy_phrase_beside_text). In Setup: the seed.phrase there does not read, and the
  // create and the first mint refuse with this sentence (store::legacy_phrase_refusal).
  std::optional<std::string> error;

  // {"state":"setup","migrating":false}; "error" follows only when set.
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
  // A new state: an event channel with room for 512 events and no subscriber yet, the counter at
  // 0, an empty pre-birth conversation, no worlds, no phrase, no selection. `data_dir` is kept
  // as given (never made absolute). `tools` runs the tool calls of every World opened for this
  // state; the default answers every call as an unknown tool.
  static std::shared_ptr<AppState> create(fs::path data_dir,
                                          std::shared_ptr<world::ToolExecutor> tools = world::no_tools_executor());

  explicit AppState(fs::path data_dir, std::shared_ptr<world::ToolExecutor> tools = world::no_tools_executor());
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const fs::path& data_dir() const noexcept { return data_dir_; }
  // Every event of the daemon is sent here; each opened World gets a copy (another handle).
  world::EventSender& events() noexcept { return events_; }
  // Open event streams and how many were ever opened; each stream keeps its own handle.
  const std::shared_ptr<runtime::OpenCount>& ui_connections() const noexcept {
    return ui_connections_;
  }
  // The conversation before the first Vesk is minted; its operations take the "prebirth lock".
  const std::shared_ptr<prebirth::PrebirthState>& prebirth() const noexcept { return prebirth_; }
  // The agent tools, handed to every World through its context.
  const std::shared_ptr<world::ToolExecutor>& tools() const noexcept { return tools_; }

  // The loaded Worlds, under the "worlds lock".
  //
  // The World stored under exactly `id`; when exactly one World is loaded, that one whatever id
  // is asked for; otherwise NotFound. Locked while none is loaded.
  WorldLookup world(std::string_view id);
  // The World stored under exactly `id`, never another: NotFound when no World has the id,
  // Locked while none is loaded. For the routes that spend, sign, delete or rewrite settings, so
  // that a stale id never reaches the one Vesk left loaded.
  WorldLookup world_exact(std::string_view id);
  // The World of the first registry row that is loaded, else any loaded World, else Locked.
  // Reads the registry before taking the lock.
  WorldLookup default_world();
  // The selected Vesk's World when the selection finds one (by the rules of world()), else the
  // default World.
  WorldLookup active_world();
  // The loaded Worlds: registry order first, then those the registry does not name.
  std::vector<world::WorldPtr> worlds();
  // Whether any World is loaded.
  bool has_worlds();
  // The World stored under exactly `id`, with no fallback; null when there is none.
  world::WorldPtr find_world(std::string_view id);
  // Stores the World under its Vesk id, replacing any stored there.
  void insert_world(world::WorldPtr world);
  // Stores, in one hold, each World whose Vesk id is free; one already stored under an id is the
  // live one and stays. Returns how many were stored.
  std::size_t insert_new_worlds(const std::vector<world::WorldPtr>& worlds);
  // Takes the World stored under exactly `id` out of the map; null when there was none.
  world::WorldPtr remove_world(std::string_view id);

  // The recovery phrase while the vault is unlocked, under the "seed lock".
  //
  // Holds the phrase, replacing any held.
  void hold_phrase(vesk::SecureString phrase);
  // Drops the held phrase: only a first mint or a create that undoes a new phrase nobody was shown
  // does this.
  void forget_phrase();
  bool holds_phrase();
  // A copy of the held phrase; nothing while none is held.
  std::optional<vesk::SecureString> phrase();

  // The owner's selection, under the "active lock".
  //
  // Selects a Vesk by id; not checked against the loaded Worlds.
  void set_active(std::string_view id);

  // True when a World is loaded or a phrase is held: vault_state()'s Unlocked, with no look at
  // the files.
  bool unlocked();

  // Unlocked when unlocked(); otherwise Locked when anything stands at "keystore.vk" (with its
  // error when that cannot be a keystore, store::keystore_damage, else when a "seed.phrase"
  // stands beside it); otherwise Setup, migrating
  // when anything named "seed.phrase" stands there, with the error when it does not read. File
  // work: reads keystore.vk or seed.phrase when one is there, and throws std::system_error when
  // short of descriptors or memory for it.
  VaultStatus vault_state();

  // The owner's key at kOwnerAccount of the held phrase (empty BIP-39 passphrase); nothing while
  // no phrase is held, or when it does not parse or derive.
  std::optional<OwnerIdentity> owner_identity();

 private:
  friend struct testing::LockAccess;

  // Vesk id → World. Iteration order is unspecified; nothing may rely on it.
  using Worlds = std::unordered_map<std::string, world::WorldPtr>;

  const fs::path data_dir_;
  world::EventSender events_;
  std::shared_ptr<runtime::OpenCount> ui_connections_;
  const std::shared_ptr<prebirth::PrebirthState> prebirth_;
  const std::shared_ptr<world::ToolExecutor> tools_;
  runtime::NamedMutex<Worlds> worlds_;
  runtime::NamedMutex<std::optional<vesk::SecureString>> seed_;
  runtime::NamedMutex<std::optional<std::string>> active_;
};

}  // namespace dozez
