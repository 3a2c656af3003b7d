#pragma once
// A loaded Vesk: its keys, files, state and chain back end. Always handled through shared_ptr: a
// request or task that holds one keeps it alive after it has left the map of worlds.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "chain/backend.hpp"
#include "llm/mind.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/named_mutex.hpp"
#include "runtime/wall_clock.hpp"
#include "store/memory_file.hpp"
#include "store/unsettled_file.hpp"
#include "store/vesk_state.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"
#include "vesk/keystore.hpp"
#include "vesk/memory.hpp"
#include "world/act_runner.hpp"
#include "world/event.hpp"
#include "world/merkle_frontier.hpp"
#include "world/tool_executor.hpp"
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

// The genesis quest. Only Anchored comes back after a restart.
enum class GenesisStage { Unfunded, Queued, Proposed, Anchored };
// The birth ceremony. Only Done is stored (state.json's ceremony_done).
enum class CeremonyStage { Intro, Seed, Birth, Done };

// "unfunded", "queued", "proposed", "anchored": the only form that reaches JSON, events and
// prompts.
std::string_view wire_text(GenesisStage stage);
// "intro", "seed", "birth", "done".
std::string_view wire_text(CeremonyStage stage);

inline constexpr std::string_view kDefaultTier = "Toshi";

// A payment prepared by the send tool and held for the owner's approval.
struct PendingSend {
  vesk::Bytes tx;     // the signed transaction, serialized
  std::string txid;   // display-order hex
  std::string to;     // the destination address
  std::uint64_t amount = 0;
  std::uint64_t fee = 0;

  friend bool operator==(const PendingSend&, const PendingSend&) = default;
};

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

// The Vesk's money: its receiving address, its two balances, a payment waiting for the owner,
// what was spent today and the payments whose outcome is not known yet. operating_sats is
// persisted in state.json, the day's spending in spend.json, the unsettled payments in
// unsettled.json.
struct WalletState {
  std::string address;  // P2PKH CashAddr of the agent key
  std::uint64_t operating_sats = 0;
  std::uint64_t reserve_sats = 0;  // the covenant's value
  std::optional<PendingSend> pending_send;
  std::uint64_t spend_day = 0;    // the UTC day number spent_today belongs to
  std::uint64_t spent_today = 0;  // satoshis sent on spend_day
  // The payments whose outcome is not known, oldest first: each from before its broadcast until
  // the chain's answer or a look for it tells. No other payment goes out meanwhile.
  std::vector<store::UnsettledPayment> unsettled_payments;
  // unsettled.json did not read: no payment goes out without the owner's approval until one is
  // given (store::StoredUnsettled::record_lost).
  bool unsettled_record_lost = false;
};

// An entry said while memory.vmem could not take it (short of descriptors, a full disk, an I/O
// error): not sealed yet, it is sealed and written before any entry said after it once the file
// takes records again.
struct HeldEntry {
  vesk::memory::MemoryKind kind = vesk::memory::MemoryKind::Conversation;
  std::string text;
  std::uint64_t time_ms = 0;  // when it was said
};

// Entries that never reached memory.vmem, not told in the chat yet: the Vesk says so in a line
// of its own once the file takes records, and the marks (state.json's, or memory.mark's) keep them
// until then.
struct LostEntries {
  std::uint64_t count = 0;  // found kMaxHeldEntries waiting, or held at an exit that could not write them
  std::string why;          // the file's error at the last of them
  // Set when entries were held as the daemon last stopped: the marks held them, the log never grew
  // past the mark, and the exit that would have written or counted them never came. The log's
  // length at the opening, where the line that tells them goes.
  std::optional<std::uint64_t> held_at_stop;

  bool any() const { return count > 0 || held_at_stop.has_value(); }
};

// The memory's marks as the next start reads them: state.json's, or memory.mark's where state.json
// refused them (store/memory_marks.hpp). Kept by world::persist_state.
struct MarksOnDisk {
  store::MemoryMarks marks;
  std::uint64_t mark_sequence = 0;  // of memory.mark's newest record
  bool in_mark_file = false;        // memory.mark holds `marks` in place of state.json's
};

// The signed memory log and the marks kept over it.
struct MemoryState {
  vesk::memory::MemoryLog log;
  MerkleFrontier frontier;  // over `log`: built at opening, extended by world::memory_append
  // Entries before it are out of the chat. It may count held entries too; state.json gets it no
  // further than the log's end.
  std::uint64_t chat_cleared_before = 0;
  std::uint64_t reflected_at_blocks = 0;  // the log's length at the last reflection
  // Entries waiting for memory.vmem, oldest first (world::memory_append): in no root and no read
  // of the log until written. Not persisted: state.json marks that some wait, and the daemon's
  // exit counts those it could not write.
  std::deque<HeldEntry> held;
  bool held_retry = false;  // a task tries the held entries again
  // Where memory.vmem's records of a prefix of the log end, as left by the opening, the last
  // append or the last look past the log: a file that ends there holds nothing past the log, and
  // the next look reads only what follows.
  store::RecordsEnd file_prefix;
  // Why memory.vmem, as the opening found it, must be set aside before anything is appended (a
  // damaged record, or what no append leaves there, that could not be set aside then); the log
  // holds the complete entries before it. Nothing is appended behind what the next start would
  // set aside.
  std::optional<std::string> file_aside;
  LostEntries lost;
  // Written by world::persist_state, under the state lock, whatever the state's constness.
  mutable MarksOnDisk marks_on_disk;
};

// Who the Vesk is in its own words: what the naming and reflection leave behind, and the name
// and origin being settled before they are sealed (not persisted).
struct ProfileState {
  std::optional<std::string> origin;
  std::optional<std::string> self_portrait;
  std::optional<std::string> owner_journal;
  std::optional<std::string> first_words;
  bool origin_sealed = false;  // the Vesk has a name
  std::optional<std::string> pending_name;
  std::optional<std::string> origin_draft;
};

// What settings.json holds, with the API key unsealed; and the voice candidates the owner has
// previewed, by candidate index (0: the genesis voice), until one is kept.
struct SettingsState {
  std::optional<llm::MindConfig> mind;
  SpendMode spend_mode = SpendMode::ConfirmEach;
  std::uint64_t spend_per_tx_cap = 0;
  std::uint64_t spend_daily_cap = 0;
  bool electrum_fallback = false;
  std::string electrum_fallback_server;
  std::string voice_path;
  bool voice_enabled = false;
  std::map<std::uint32_t, vesk::Bytes> auditions;  // WAV bytes; not persisted
  std::vector<std::uint32_t> audition_order;        // the cached indexes, oldest first
};

// Where the Vesk stands in its birth ceremony and its genesis quest.
struct BirthState {
  CeremonyStage ceremony = CeremonyStage::Intro;
  GenesisStage genesis_stage = GenesisStage::Unfunded;
  bool genesis_running = false;  // a genesis mint is under way (world::start_genesis); not stored
  // What the chain holds of the Vesk has been brought into its record in this opening (the
  // catch-up at unlock): until then the birth watcher takes no balance for an allowance and
  // proposes no mint. Not stored.
  bool caught_up = true;
  bool catching_up = false;  // a catch-up of this World runs or waits for the chain; not stored
  bool genesis_retry = false;  // a mint refused for a past not yet shown waits for it; not stored
  std::uint64_t created_at = 0;  // when the Vesk was minted (Unix seconds); 0 when not known
  // The chain's tip its mint saw, when kept (store::PersistState).
  std::optional<std::uint64_t> created_height;
  std::optional<std::string> created_hash;
};

// The conversation of this opening; nothing of it is persisted.
struct ConversationState {
  std::uint64_t message_seq = 0;      // the last message id drawn ("m" + number)
  std::uint64_t idle_line_count = 0;  // scripted idle replies given
  std::vector<std::string> block_remarks;  // what the Vesk said aloud about blocks, oldest first
  // The log positions of the owner lines a reply turn was started for that no turn's prompt has
  // held yet, oldest first.
  std::vector<std::uint64_t> owner_lines_waiting;
};

// The chain sync as the Vesk has seen and narrated it.
struct ChainSyncState {
  bool chain_synced = false;
  double sync_percent = 0.0;
  std::uint8_t peers = 0;
  std::vector<double> sync_marks;  // the percentages already narrated
  bool sync_started = false;       // the sync runs at most once per opening
  bool balance_read = false;       // the watcher has read the balance once in this opening
};

// What the Vesk holds on chain: its covenant-held State NFT and its skill badge registry.
struct OnChainState {
  std::optional<CovenantTracker> covenant;
  std::optional<std::string> skills_category;
  std::optional<std::string> minting_token_txid;
  std::vector<store::EarnedBadge> earned_badges;
  // Kept by a melt that has not finished (record_melt_judgement).
  std::vector<std::string> melt_souls;
  std::vector<std::string> melt_registries;
  bool melt_begun = false;
  std::vector<store::MeltTx> melt_txs;  // record_melt_tx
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
  ConversationState conversation;
  ChainSyncState sync;
  OnChainState onchain;
};

// Draws the next message id of a reply: raises message_seq by one and gives "m" and the new
// value. Called in the same hold that reads what the reply is built from, so two replies of one
// World never share an id.
std::string next_message_id(WorldState& state);

namespace detail {
// State guards the calling thread holds (counted in test and debug builds only).
int& state_guards_held() noexcept;

// Counts one state guard on the thread that took it and checks that it is released there: a
// guard kept across a co_await that resumes on another thread is caught. Empty when NDEBUG.
class HoldMark {
 public:
#ifndef NDEBUG
  HoldMark() noexcept : thread_(std::this_thread::get_id()) { ++state_guards_held(); }
  HoldMark(HoldMark&& other) noexcept
      : thread_(other.thread_), live_(std::exchange(other.live_, false)) {}
  ~HoldMark() {
    if (!live_) return;
    assert(std::this_thread::get_id() == thread_ &&
           "a World state guard is released on another thread than the one that took it "
           "(held across a co_await?)");
    --state_guards_held();
  }

 private:
  std::thread::id thread_;
  bool live_ = true;
#endif
};
}  // namespace detail

// Asserts that the calling thread holds no World state guard. Called before anything that must
// come after a hold: spawning World tasks, emitting events, saying a line, waiting. Nothing in a
// release build.
inline void assert_no_state_guard() {
  assert(detail::state_guards_held() == 0 &&
         "a World state guard is held here: release it before spawning, emitting or waiting");
}

// The World's state lock: a NamedMutex (poisoned when an exception leaves a holder) whose
// guards count themselves per thread in test and debug builds.
class StateLock {
 public:
  class Guard {
   public:
    WorldState& operator*() const { return *inner_; }
    WorldState* operator->() const { return &*inner_; }

   private:
    friend class StateLock;
    explicit Guard(runtime::NamedMutex<WorldState>::Guard inner) : inner_(std::move(inner)) {}
    runtime::NamedMutex<WorldState>::Guard inner_;
    [[no_unique_address]] detail::HoldMark mark_;  // checked before the mutex is released
  };

  StateLock(std::string name, WorldState state) : mutex_(std::move(name), std::move(state)) {}

  // The accessor convention: the lock, or nothing when it is poisoned.
  std::optional<Guard> lock_unless_poisoned() {
    auto inner = mutex_.lock_unless_poisoned();
    if (!inner) return std::nullopt;
    return Guard(std::move(*inner));
  }
  // The lock; a poisoned lock throws FatalError with its name (for tests and start-up code).
  Guard lock() { return Guard(mutex_.lock()); }

  bool poisoned() const { return mutex_.poisoned(); }
  const std::string& name() const { return mutex_.name(); }

 private:
  runtime::NamedMutex<WorldState> mutex_;
};

// What a World runs with besides its own folder: the daemon's event channel, the runtime its
// tasks run on, the calendar clock it stamps and shows time with, the steady clock its tasks
// sleep on, the agent tools its mind may call and the on-chain acts it starts.
struct WorldContext {
  EventSender events;
  // Where world::spawn starts the World's tasks: the runtime itself, never a strand. A World
  // made without one (a stand-in in tests) cannot spawn.
  boost::asio::any_io_executor executor;
  std::shared_ptr<const runtime::WallClock> clock = runtime::system_wall_clock();
  std::shared_ptr<runtime::Clock> steady = runtime::steady_clock();
  std::shared_ptr<ToolExecutor> tools = no_tools_executor();
  std::shared_ptr<ActRunner> acts = no_act_runner();
};

// One loaded Vesk.
//
// Its state lock (`state()`) guards all of WorldState. The rules every World operation follows:
//  - it takes the lock once, through lock_unless_poisoned (or with_state below), for one short
//    hold in which it copies out or changes what it needs; a poisoned lock gives the operation's
//    "nothing" (none, empty, false, a default, or Poisoned where none must be told apart from
//    it), and the World is never repaired;
//  - state.json, settings.json and avatar.dat are written inside that hold, so each write records
//    one consistent state and two writes of one Vesk never overlap; a voice clip is written
//    outside it, on the blocking pool, under the World's voice-store lock;
//  - events, spawns, world::say and every wait come after the hold, never inside it;
//  - the builders that run inside another operation's hold (persist_state, vesk_summary,
//    stored_settings, chat_turns, the prompt builders) take the locked WorldState, never the
//    lock: it is never taken twice;
//  - lock order: speech, act, state. The speech lock and the act lock (both held across awaits)
//    may be held while the state lock is taken, never the reverse; an act holding the act lock
//    never waits for the speech lock (world::say spawns its pacing). The state lock is a leaf
//    among the daemon's locks and is never held across a co_await, a network call, a timer or a
//    spawn.
// Test and debug builds check the last rules: each thread counts the state guards it holds,
// assert_no_state_guard() asserts there are none, and a guard asserts it is released on the
// thread that took it.
class World : public std::enable_shared_from_this<World> {
 public:
  // What world::open builds. A World without a home (`home` empty) writes no files.
  World(std::string vesk_id, std::uint32_t account, std::filesystem::path home,
        std::shared_ptr<chain::ChainBackend> chain, WorldContext context, WorldState state);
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
  // One speaker at a time, granted in arrival order: whoever streams words of this Vesk holds
  // it from first to last step, across awaits. Taken before the state lock, never inside it.
  runtime::AsyncMutex& speech() noexcept { return speech_; }
  // Held for the whole run of every act that spends the Vesk's coins or its covenant, so that
  // two such acts run one after the other and each plans from what the one before left. Taken
  // after the speech lock and before the state lock.
  runtime::AsyncMutex& act_lock() noexcept { return act_lock_; }
  // Serialises changes to the voice library (the clips and their manifest), so that new voice
  // ids stay unique while the file work runs off the state lock. Taken before the state lock,
  // never inside it.
  runtime::AsyncMutex& voice_store() noexcept { return voice_store_; }
  // The daemon's runtime, where world::spawn starts this World's tasks.
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  // Unix milliseconds, the UTC day and the owner's local time (runtime/wall_clock.hpp). Sleeps
  // and time-outs use steady_clock() instead.
  const runtime::WallClock& wall_clock() const noexcept { return *clock_; }
  // What the World's tasks sleep on (the pacing of its speech); a manual clock in tests.
  runtime::Clock& steady_clock() const noexcept { return *steady_; }
  // Runs the tool calls of the Vesk's mind.
  ToolExecutor& tools() const noexcept { return *tools_; }
  // Carries out the on-chain acts the World starts (the genesis mint).
  ActRunner& acts() const noexcept { return *acts_; }
  // Set by the melt once the Vesk is gone; read without the state lock.
  std::atomic<bool>& retired() noexcept { return retired_; }
  // Whether the World's operations write its files: it has a home and is not retired. Work
  // that finishes after a melt must not bring the buried Vesk's folder back, so each write
  // becomes a quiet no-op once the flag is set.
  bool writes_files() const noexcept { return !home_.empty() && !retired_.load(); }

 private:
  const std::string vesk_id_;
  const std::uint32_t account_ = 0;
  const std::filesystem::path home_;
  const std::shared_ptr<chain::ChainBackend> chain_;
  EventSender events_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<const runtime::WallClock> clock_;
  const std::shared_ptr<runtime::Clock> steady_;
  const std::shared_ptr<ToolExecutor> tools_;
  const std::shared_ptr<ActRunner> acts_;
  StateLock state_;
  runtime::AsyncMutex speech_;
  runtime::AsyncMutex act_lock_;
  runtime::AsyncMutex voice_store_;
  std::atomic<bool> retired_{false};
};

using WorldPtr = std::shared_ptr<World>;

// The "nothing" of an operation that must tell it apart from "none" (no mind, no covenant).
struct Poisoned {
  friend bool operator==(Poisoned, Poisoned) = default;
};

// What an operation read or did under the state lock, or Poisoned.
template <class T>
using Locked = std::expected<T, Poisoned>;

// The accessor convention in one place: runs `f` on the locked state in one hold and gives its
// result, or Poisoned when the lock is poisoned.
template <class F>
auto with_state(World& world, F&& f) -> Locked<std::invoke_result_t<F&, WorldState&>> {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::unexpected(Poisoned{});
  if constexpr (std::is_void_v<std::invoke_result_t<F&, WorldState&>>) {
    f(**state);
    return {};
  } else {
    return f(**state);
  }
}

}  // namespace dozez::world
