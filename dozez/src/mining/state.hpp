#pragma once
// The miner's process-wide state: the switch, intensity, rates and counters as atomic words,
// the round status the miner thread publishes (under the status lock) and the last block it
// mined (under the last-mined lock). Neither lock is taken while the other is held, nor held
// across a node call or a batch. best_bits and session_best_bits are raised by the miner thread
// only (set_enabled resets the session one).
//
// One MinerState per process, made by mining::init at boot and reached through state(); tests
// make their own with services of their own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gpu/miner.hpp"
#include "mining/settings.hpp"
#include "mining/status.hpp"
#include "runtime/named_mutex.hpp"
#include "runtime/wait_list.hpp"
#include "runtime/wall_clock.hpp"

namespace dozez::mining {

inline constexpr std::string_view kStatsFile = "mining-stats.json";
inline constexpr std::uint64_t kStatsSaveSeconds = 60;
inline constexpr double kBlocksPerYear = 52'560;

// The status benchmark's share of wall time: whatever ran of its batch by then gives the rate.
inline constexpr std::chrono::milliseconds kBenchmarkTime{1000};

// Who a round pays: the Vesk's wallet address, display name and id.
struct Beneficiary {
  std::string address;
  std::string name;
  std::string id;
};
// The Vesk a round mines for, given the configured beneficiary id (the id's World, else the
// active one); the round's error text when there is none or it has no wallet.
using BeneficiaryLookup =
    std::function<std::expected<Beneficiary, std::string>(const std::optional<std::string>& configured)>;
// One node call: the "result", or the error text as node_rpc words it.
using NodeCall = std::function<std::expected<nlohmann::json, std::string>(std::string_view method,
                                                                          const nlohmann::json& params)>;
// Submits a found block and judges the answer (submit_block).
using SubmitBlock = std::function<std::expected<void, std::string>(std::string_view block_hex)>;
// The compute context, made on first use with the caller's stop word, or why there is none;
// nothing when the stop word ended the making first.
using ContextSource = std::function<std::optional<gpu::MinerContext>(const gpu::StopWord&)>;
using Sleep = std::function<void(std::chrono::duration<double>)>;

// What the miner reaches outside itself; the daemon's own by default.
struct MinerServices {
  std::filesystem::path data_dir = mining::data_dir();
  BeneficiaryLookup beneficiary;  // unset: every round fails with "no Vesk to mine for"
  NodeCall node;                  // unset: node_rpc
  SubmitBlock submit;             // unset: submit_block
  ContextSource context;          // unset: gpu::miner_context
  Sleep sleep;                    // unset: this thread sleeps
  std::shared_ptr<const runtime::WallClock> clock = runtime::system_wall_clock();
  // Why no miner thread runs in this process (idle_reason); the status shows it as lastError
  // while mining is switched on, since the switch alone would look like mining.
  std::optional<std::string> idle_reason;
};

// The owner's explanation of a chain mode that runs no miner; nothing for "node", the one mode
// that mines. The switch stays as set, for the next start in that mode.
std::optional<std::string> idle_reason(std::string_view chain_mode);

// The lifetime counters of mining-stats.json.
struct Stats {
  std::uint64_t tickets = 0;
  std::uint64_t best_bits = 0;
  std::uint64_t blocks_found = 0;
  // The file could not be read just now (short of descriptors or memory, an I/O error): its
  // counters are not known, and the zeros stand for none of them.
  bool unread = false;
};
// The file's counters; each that is not a non-negative integer, and all of a file that is
// missing, damaged or not read, as 0.
Stats load_stats(const std::filesystem::path& data_dir);

// What the miner thread last reported (the status lock).
struct RoundStatus {
  std::optional<std::string> reward_to;
  std::optional<std::string> miner_tag;
  bool gpu_available = false;
  std::optional<std::string> gpu_name;
  std::optional<std::string> last_error;
  // Why nothing can mine in this process (no context could be made); it stays.
  std::optional<std::string> cannot_mine;
};

// A rate as an unsigned word: truncated; negative or not a number as 0, too large as the largest.
std::uint64_t saturating_u64(double value);

class MinerState {
 public:
  MinerState(MinerServices services, MiningSettings settings, Stats stats);
  MinerState(const MinerState&) = delete;
  MinerState& operator=(const MinerState&) = delete;

  const MinerServices& services() const { return services_; }
  // The services with every unset one filled by the daemon's own.
  std::expected<nlohmann::json, std::string> node(std::string_view method, const nlohmann::json& params) const;
  std::expected<void, std::string> submit(std::string_view block_hex) const;
  // The context, made on first use with `stop` asked between the making's steps; nothing when
  // it said stop first (the next caller makes it again). When there is none, the reason is kept,
  // the status shows it as lastError and the live switch goes off (the stored one stays, for the
  // next start).
  std::optional<gpu::MinerContext> context(const gpu::StopWord& stop);
  void sleep(std::chrono::duration<double> d) const;
  std::optional<std::uint64_t> unix_now() const;

  // Saves the switch with the stored intensity and sets it (off stops the hashing before the
  // save); on starts a new session, off saves the statistics. Errors are the settings writer's;
  // the switch is then left as it was.
  std::expected<void, daemon_json::Failure> set_enabled(bool on);
  // The live intensity, clamped, in whole thousandths (rounded down); the miner applies it from
  // its next round.
  void set_intensity(double intensity);
  // For the process exit: stop_for_exit, then the stored switch off (its error is returned).
  std::expected<void, daemon_json::Failure> switch_off_for_exit();
  // For an exit that leaves the stored switch for the next start: the live switch off (which ends
  // the hashing and any making of the context, as a switch-off does) and the statistics saved.
  void stop_for_exit();

  // The snapshot; see mining::status.
  MiningStatus status();
  // The benchmark on the calling thread, when no rate is stored: the context (made first when
  // nobody has), then one batch with all-zero work and the all-FF target, cut short
  // kBenchmarkTime after it started (a wait for the miner's batch does not count). A switch-off
  // or `stop` ends the making or the batch. The rate of what ran is stored; a batch that fails or
  // ran nothing, or a making that was ended, leaves the rate unmeasured, for the next to measure.
  void calibrate(std::stop_token stop = {});
  // Starts calibrate on a thread of the state's own unless a rate is stored or one runs already;
  // returns at once. The thread is stopped and joined when the state goes.
  void start_benchmark();
  // Whether a benchmark that start_benchmark started still runs.
  bool benchmarking() const;
  // Returns once no started benchmark runs (at once when none does); honours cancellation, so that
  // with_timeout bounds it.
  boost::asio::awaitable<void> benchmark_ended();

  // mining-stats.json replaced with the counters; errors dropped. Counters that started without
  // the file's (it could not be read) first take them in, read again; while it still cannot be
  // read nothing is written over it.
  void save_stats();
  // save_stats at most once a minute (the first call at once).
  void save_stats_now();
  // Refreshes the network rate ("getnetworkhashps" [144]) and publishes the context's presence
  // and name and the round's error under the status lock. It makes the context when nobody has,
  // so that it is ready for the first round and status, until the first switch-off: that one
  // ended any making, and the next is a round's or a status's.
  void publish_round_status(std::optional<std::string> error);

  // The miner thread's writes of the round figures.
  void publish_work(const std::string& reward_to, const std::string& miner_tag);
  void record_mined(LastMined mined);
  // Raises the best-bit counts to `bits` (miner thread only).
  void raise_best_bits(std::uint64_t bits);

  std::atomic<bool> enabled{false};
  std::atomic<std::uint64_t> intensity_milli{0};
  std::atomic<std::uint64_t> hashrate_milli{0};
  std::atomic<std::uint64_t> network_hashps{0};
  std::atomic<std::uint64_t> tickets{0};
  std::atomic<std::uint64_t> best_bits{0};
  std::atomic<std::uint64_t> blocks_found{0};
  std::atomic<std::uint64_t> session_tickets{0};
  std::atomic<std::uint64_t> session_best_bits{0};
  std::atomic<std::uint64_t> session_start{0};
  std::atomic<std::uint64_t> last_save{0};
  std::atomic<std::uint64_t> calibrated_milli{0};

 private:
  // calibrate, ended as well by a switch-off after the one counted `offs`.
  void measure(std::stop_token stop, std::uint64_t offs);

  MinerServices services_;
  std::mutex calibrating_;  // one benchmark at a time; taken before the status lock, never after
  runtime::NamedMutex<RoundStatus> round_{"mining status lock"};
  runtime::NamedMutex<std::optional<LastMined>> last_mined_{"mining last-mined lock"};
  // The file's counters were not read at the start: the next save_stats takes them in first.
  std::atomic<bool> stats_unread_{false};
  // Raised by every switch-off and by the exit: a benchmark, and its making of the context, ends
  // when it changes; once raised, the round status makes no context.
  std::atomic<std::uint64_t> switch_offs_{0};
  // Guards benchmark_running_ and wakes the status requests waiting for the benchmark.
  runtime::WaitList benchmark_waiters_;
  bool benchmark_running_ = false;
  std::jthread benchmark_;  // last: stopped and joined before the rest goes
};

// Settings and statistics loaded from the services' data directory, the state made.
std::unique_ptr<MinerState> make_state(MinerServices services);

// The process's MinerState; fatal ("mining::init must run at boot") before init.
MinerState& state();

// Creates the process's MinerState (settings and statistics from the data directory; a second
// call does nothing) and, when the chain mode is exactly "node", starts the miner thread,
// detached ("failed to spawn thread" is fatal). `beneficiary` finds the Vesk a round pays.
void init(BeneficiaryLookup beneficiary);

// The process miner's operations (state() first).
std::expected<void, daemon_json::Failure> set_enabled(bool on);
void set_intensity(double intensity);
std::expected<void, daemon_json::Failure> switch_off_for_exit();
void stop_for_exit();
void save_stats();

}  // namespace dozez::mining
