#pragma once
// A loaded Vesk: its keys, files, state and chain back end. Always handled through shared_ptr: a
// request or task that holds one keeps it alive after it has left the map of worlds.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/backend.hpp"
#include "llm/mind.hpp"
#include "runtime/named_mutex.hpp"
#include "store/vesk_state.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"
#include "vesk/keystore.hpp"
#include "vesk/memory.hpp"
#include "world/event.hpp"
#include "world/merkle_frontier.hpp"
#include "world/views.hpp"

namespace dozez::world {

// What the World knows of the output that holds its State NFT.
struct CovenantTracker {
  std::string txid;          // display-order hex of the transaction holding it now
  std::string category;      // token category as the chain reported it
  vesk::Bytes commitment;    // the NFT commitment (59 bytes when well formed); may be empty
  std::uint64_t sats = 0;    // value of the covenant output

  friend bool operator==(const CovenantTracker&, const CovenantTracker&) = default;
};

enum class SpendMode { ConfirmEach, Cap, Autonomous };

inline constexpr std::string_view kCeremonyDone = "done";
inline constexpr std::string_view kCeremonyIntro = "intro";
inline constexpr std::string_view kDefaultTier = "Toshi";

// The Vesk's secrets, fixed at open.
struct WorldKeys {
  WorldKeys(vesk::SecretKey agent, vesk::SecretKey oracle)
      : agent_key(std::move(agent)), oracle_key(std::move(oracle)) {}

  vesk::SecretKey agent_key;   // the Vesk's own key, HD account `account`
  vesk::SecretKey oracle_key;  // derived at account + 1,000,000, or the keystore's legacy key
  vesk::keystore::Key settings_key{};  // seals the API key in settings.json; one per machine
  vesk::memory::LaneKeys lanes;        // the memory log's two lane keys
  std::vector<vesk::SecureString> seed_words;  // the recovery phrase, word by word
};

// The Vesk's money: its receiving address and its two balances.
struct WalletState {
  std::string address;  // P2PKH CashAddr of the agent key
  std::uint64_t operating_sats = 0;
  std::uint64_t reserve_sats = 0;  // the covenant's value
};

// The signed memory log and the marks kept over it.
struct MemoryState {
  vesk::memory::MemoryLog log;
  MerkleFrontier frontier;  // over `log`: built at opening, extended by world::memory_append
  std::uint64_t chat_cleared_before = 0;  // entries before it are out of the chat
  std::uint64_t reflected_at_blocks = 0;  // the log's length at the last reflection
};

// Who the Vesk is in its own words: what the naming and reflection leave behind.
struct ProfileState {
  std::optional<std::string> origin;
  std::optional<std::string> self_portrait;
  std::optional<std::string> owner_journal;
  std::optional<std::string> first_words;
  bool origin_sealed = false;  // the Vesk has a name
};

// What settings.json holds, with the API key unsealed.
struct SettingsState {
  std::optional<llm::MindConfig> mind;
  SpendMode spend_mode = SpendMode::ConfirmEach;
  std::uint64_t spend_per_tx_cap = 0;
  std::uint64_t spend_daily_cap = 0;
  bool electrum_fallback = false;
  std::string electrum_fallback_server;
  std::string voice_path;
  bool voice_enabled = false;
};

// Where the Vesk stands in its birth ceremony and its genesis quest.
struct BirthState {
  std::string ceremony = std::string(kCeremonyIntro);
  std::string genesis_stage = "unfunded";
};

// The chain sync as the Vesk has seen and narrated it.
struct ChainSyncState {
  bool chain_synced = false;
  double sync_percent = 0.0;
  std::uint8_t peers = 0;
  std::vector<double> sync_marks;  // the percentages already narrated
  bool sync_started = false;       // the sync runs at most once per opening
};

// What the Vesk holds on chain: its covenant-held State NFT and its skill badge registry.
struct OnChainState {
  std::optional<CovenantTracker> covenant;
  std::optional<std::string> skills_category;
  std::optional<std::string> minting_token_txid;
  std::vector<store::EarnedBadge> earned_badges;
};

// Everything of a World that changes, behind its state lock, one record per concern. Keys and
// the memory log sit here too so that one hold sees a consistent Vesk. Fields persisted in
// "state.json" are written back through world::persist_state by whoever changed them.
struct WorldState {
  WorldState(vesk::SecretKey agent, vesk::SecretKey oracle)
      : keys(std::move(agent), std::move(oracle)) {}

  // The public summary: name, mint txid and anchored are persisted; tier, level and category
  // follow from the covenant tracker at every opening; the avatar is read from avatar.dat.
  VeskSummary vesk;

  WorldKeys keys;
  WalletState wallet;
  MemoryState memory;
  ProfileState profile;
  SettingsState settings;
  BirthState birth;
  ChainSyncState sync;
  OnChainState onchain;
};

// One loaded Vesk. Lock order: the state lock is a leaf among the daemon's locks; it is never
// held across a co_await, a network call or a spawn, and events are sent after releasing it.
class World {
 public:
  using StateLock = runtime::NamedMutex<WorldState>;

  // What world::open builds. A World without a home (`home` empty) writes no files.
  World(std::string vesk_id, std::uint32_t account, std::filesystem::path home,
        std::shared_ptr<chain::ChainBackend> chain, EventSender events, WorldState state);
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const std::string& vesk_id() const noexcept { return vesk_id_; }
  EventSender& events() noexcept { return events_; }
  std::uint32_t account() const noexcept { return account_; }
  // <data>/vesks/<id>
  const std::filesystem::path& home() const noexcept { return home_; }
  // Never null; shared with the tasks that read the chain.
  const std::shared_ptr<chain::ChainBackend>& chain() const noexcept { return chain_; }
  StateLock& state() noexcept { return state_; }
  // Set by the melt once the Vesk is gone; read without the state lock.
  std::atomic<bool>& retired() noexcept { return retired_; }

 private:
  const std::string vesk_id_;
  const std::uint32_t account_ = 0;
  const std::filesystem::path home_;
  const std::shared_ptr<chain::ChainBackend> chain_;
  EventSender events_;
  StateLock state_;
  std::atomic<bool> retired_{false};
};

using WorldPtr = std::shared_ptr<World>;

}  // namespace dozez::world
