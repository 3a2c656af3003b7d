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

// Everything of a World that changes, behind its state lock. Keys, lanes and the memory log
// sit here too so that one hold sees a consistent Vesk. Fields persisted in "state.json" are
// written back through world::persist_state by whoever changed them.
struct WorldState {
  WorldState(vesk::SecretKey agent, vesk::SecretKey oracle)
      : agent_key(std::move(agent)), oracle_key(std::move(oracle)) {}

  // The public summary: name, mint txid and anchored are persisted; tier, level and category
  // follow from the covenant tracker at every opening; the avatar is read from avatar.dat.
  VeskSummary vesk;

  std::string address;              // P2PKH CashAddr of the agent key
  std::uint64_t operating_sats = 0;
  std::uint64_t reserve_sats = 0;   // the covenant's value
  std::string genesis_stage = "unfunded";
  std::vector<vesk::SecureString> seed_words;
  std::vector<double> sync_marks;
  vesk::memory::MemoryLog memory;
  vesk::memory::LaneKeys lanes;
  std::vector<store::EarnedBadge> earned_badges;
  std::optional<std::string> skills_category;
  std::optional<std::string> minting_token_txid;
  std::string electrum_fallback_server;
  bool electrum_fallback = false;
  std::string voice_path;
  bool voice_enabled = false;
  std::optional<std::string> origin;
  std::optional<std::string> self_portrait;
  std::optional<std::string> owner_journal;
  std::optional<std::string> first_words;
  std::optional<llm::MindConfig> mind;
  std::optional<CovenantTracker> covenant;
  std::uint64_t spend_per_tx_cap = 0;
  std::uint64_t spend_daily_cap = 0;
  SpendMode spend_mode = SpendMode::ConfirmEach;
  std::string ceremony = std::string(kCeremonyIntro);
  double sync_percent = 0.0;
  std::uint8_t peers = 0;
  bool chain_synced = false;
  std::uint64_t reflected_at_blocks = 0;
  std::uint64_t chat_cleared_before = 0;
  vesk::SecretKey agent_key;   // the Vesk's own key, HD account `account`
  vesk::SecretKey oracle_key;  // derived at account + 1,000,000, or the keystore's legacy key
  vesk::keystore::Key settings_key{};
  bool origin_sealed = false;  // the Vesk has a name
  bool sync_started = false;   // the chain sync runs at most once per opening
};

// One loaded Vesk. Lock order: the state lock is a leaf among the daemon's locks; it is never
// held across a co_await, a network call or a spawn, and events are sent after releasing it.
class World {
 public:
  using StateLock = runtime::NamedMutex<WorldState>;

  // A World with fresh random keys and no files, on a simulated chain: the stand-in the shared
  // state's own tests use.
  World(std::string vesk_id, EventSender events);
  // What world::open builds.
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
