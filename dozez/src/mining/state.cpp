/*
 * Holds the miner's live switch, rates and counters, keeps them in step with the disk and answers
 * status requests from them. init builds the one MinerState from the stored settings and
 * statistics, then starts the mining thread if the chain mode allows it. Figures pass between
 * threads as atomic words, while the texts of a round sit under the status lock. A switch-off also
 * raises switch_offs_, which the stop words here watch to end a benchmark or the making of a
 * context. Until a live hash rate is stored, the status projects one from the benchmark.
 */
#include "mining/state.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <thread>

#include "chain/chain_window.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "mining/loop.hpp"
#include "mining/node_rpc.hpp"
#include "runtime/console.hpp"
#include "runtime/once.hpp"
#include "store/files.hpp"

namespace dozez::mining {

namespace {

runtime::Once<MinerState>& slot() {
  // A function-local static is built on the first call, so it does not depend on the order in
  // which other files' globals are set up.
  static runtime::Once<MinerState> miner("mining::init");
  return miner;
}

}  // namespace

Stats load_stats(const std::filesystem::path& data_dir) {
  Stats stats;
  const auto text = store::read_file(data_dir / kStatsFile, store::kRecordLimit);
  if (!text) {
    // A missing or refused file counts as known zeros, which a later save may replace. Any other
    // read failure marks the counters unknown, and save_stats then reads the file again before it
    // writes.
    stats.unread = !text.error().missing() && !text.error().refused();
    return stats;
  }
  const auto parsed = json::parse_generic(*text);
  if (!parsed || !parsed->is_object()) return stats;
  const auto counter = [&](const char* key) -> std::uint64_t {
    const auto it = parsed->find(key);
    if (it == parsed->end()) return 0;
    return json::non_negative_integer(*it).value_or(0);
  };
  stats.tickets = counter("tickets");
  stats.best_bits = counter("bestBits");
  stats.blocks_found = counter("blocksFound");
  return stats;
}

std::optional<std::string> idle_reason(std::string_view chain_mode) {
  constexpr std::string_view kKept = "; the switch is kept for the next start in node mode";
  switch (chain_window::parse_mode(chain_mode)) {
    case chain_window::ChainMode::Node:
      return std::nullopt;
    case chain_window::ChainMode::Electrum:
      return "mining needs chain mode node — this daemon runs in chain mode electrum" + std::string(kKept);
    case chain_window::ChainMode::Sim:
      // Leaves the switch for the return below it, so the function has a return on every path.
      break;
  }
  return "mining needs chain mode node — this daemon runs on the simulated chain" + std::string(kKept);
}

std::uint64_t saturating_u64(double value) {
  // Written as a negated comparison because every comparison with NaN is false; value <= 0 would
  // let it through to the cast.
  if (!(value > 0)) return 0;  // negative, zero or not a number
  // The constant is 2^64, which a double holds exactly. Casting a value that large to 64 bits is
  // undefined, so it must be caught first. Below it the cast truncates: 1234.9 gives 1234.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

MinerState::MinerState(MinerServices services, MiningSettings settings, Stats stats)
    : services_(std::move(services)) {
  enabled.store(settings.enabled);
  set_intensity(settings.intensity);
  tickets.store(stats.tickets);
  best_bits.store(stats.best_bits);
  blocks_found.store(stats.blocks_found);
  stats_unread_.store(stats.unread);
  // A miner already switched on in the stored settings begins its session now. 0 stands for an
  // unknown start, for which status() works out no session time.
  if (settings.enabled) session_start.store(unix_now().value_or(0));
}

std::expected<nlohmann::json, std::string> MinerState::node(std::string_view method,
                                                            const nlohmann::json& params) const {
  return services_.node ? services_.node(method, params) : node_rpc(method, params);
}

std::expected<void, std::string> MinerState::submit(std::string_view block_hex) const {
  return services_.submit ? services_.submit(block_hex) : submit_block(block_hex);
}

std::optional<gpu::MinerContext> MinerState::context(const gpu::StopWord& stop) {
  auto ctx = services_.context ? services_.context(stop) : gpu::miner_context(stop);
  // An empty ctx means that stop ended the making, which is no failure: the switch stays on and a
  // later caller tries again. Only a finished attempt with an error is recorded. Recording takes
  // the status lock, so callers must not hold it here.
  if (ctx && !*ctx) {
    if (auto round = round_.lock_unless_poisoned()) (*round)->cannot_mine = ctx->error();
    enabled.store(false);
  }
  return ctx;
}

void MinerState::sleep(std::chrono::duration<double> d) const {
  if (services_.sleep) {
    services_.sleep(d);
  } else if (d.count() > 0) {
    std::this_thread::sleep_for(d);
  }
}

std::optional<std::uint64_t> MinerState::unix_now() const { return runtime::unix_seconds(*services_.clock); }

std::expected<void, daemon_json::Failure> MinerState::set_enabled(bool on) {
  // A switch-off stops the hashing (the miner's batch, any benchmark) before the settings reach
  // the disk: a slow flush must not keep the cores busy. Should the save fail, the switch goes
  // back as it was and the next batch starts again.
  const bool was = enabled.load();
  if (!on) {
    enabled.store(false);
    // A benchmark can run while the switch is off, so clearing enabled would not end it; the
    // changed count does.
    switch_offs_.fetch_add(1);
  }
  if (auto saved = save_enabled(services_.data_dir, on); !saved) {
    // The count of switch-offs is not taken back, so a benchmark ended by this attempt stays
    // ended.
    enabled.store(was);
    return saved;
  }
  // When switching on, the live switch follows the successful save, so a failed save starts no
  // mining.
  enabled.store(on);
  // Switching on while already on also begins a new session with its counts at zero.
  if (on) {
    session_start.store(unix_now().value_or(0));
    session_tickets.store(0);
    session_best_bits.store(0);
  } else {
    save_stats();
  }
  return {};
}

void MinerState::set_intensity(double intensity) {
  // The nudge keeps a value such as 0.57, stored as 0.56999…, from losing a thousandth.
  intensity_milli.store(static_cast<std::uint64_t>(std::floor(clamp_intensity(intensity) * 1000.0 + 1e-9)));
}

std::expected<void, daemon_json::Failure> MinerState::switch_off_for_exit() {
  // Stopped before the writes, as a switch-off is.
  stop_for_exit();
  return save_enabled(services_.data_dir, false);
}

void MinerState::stop_for_exit() {
  enabled.store(false);
  switch_offs_.fetch_add(1);
  save_stats();
}

MiningStatus MinerState::status() {
  MiningStatus s;
  // Copied out under the lock because it is needed further down, after the lock is released.
  std::optional<std::string> cannot_mine;
  if (auto round = round_.lock_unless_poisoned()) {
    s.reward_to = (*round)->reward_to;
    s.miner_tag = (*round)->miner_tag;
    s.gpu_available = (*round)->gpu_available;
    s.gpu_name = (*round)->gpu_name;
    s.last_error = (*round)->last_error;
    cannot_mine = (*round)->cannot_mine;
  }
  // Nothing mines without a context, whatever the switch says.
  s.enabled = enabled.load() && !cannot_mine;
  s.intensity = static_cast<double>(intensity_milli.load()) / 1000.0;
  const std::uint64_t bits = best_bits.load();
  s.best_bits = static_cast<std::uint32_t>(bits);
  // Each bit doubles the difficulty, so 10 bits give 1024. Zero bits mean no result yet and show
  // as 0 rather than 2^0 = 1.
  s.best_difficulty = bits == 0 ? 0.0 : std::ldexp(1.0, static_cast<int>(bits));
  s.tickets = tickets.load();
  const std::uint64_t start = session_start.load();
  if (s.enabled && start != 0) {
    const std::uint64_t now = unix_now().value_or(0);
    // A clock that was set back, or that cannot be read and gives 0, yields 0 seconds instead of
    // an unsigned wrap-around.
    s.session_secs = now > start ? now - start : 0;
  }
  s.session_tickets = session_tickets.load();
  s.session_best_bits = static_cast<std::uint32_t>(session_best_bits.load());
  s.blocks_found = blocks_found.load();
  // The idle reason replaces the round's error, and cannot_mine replaces whatever is there. The
  // two do not compete, since cannot_mine has already made s.enabled false.
  if (s.enabled && services_.idle_reason) s.last_error = services_.idle_reason;
  if (cannot_mine) s.last_error = std::move(cannot_mine);
  if (auto mined = last_mined_.lock_unless_poisoned()) s.last_mined = **mined;

  double rate = static_cast<double>(hashrate_milli.load()) / 1000.0;
  if (rate > 0) {
    s.hashrate = rate;
  } else {
    s.projected = true;
    // The benchmark's rate is scaled by the intensity: a stored 2,000,000 thousandths at intensity
    // 0.5 project 1,000 hashes a second.
    rate = s.intensity * static_cast<double>(calibrated_milli.load()) / 1000.0;
  }
  const std::uint64_t network = network_hashps.load();
  // Both must be above zero: the rate is a divisor, and a network rate of 0 means none is known.
  // With a network of 52,560,000 and a rate of 1,000, the odds are one in 52,560 per block and one
  // in 1 per year.
  if (rate > 0 && network != 0) {
    s.odds_per_block = static_cast<double>(network) / rate;
    s.odds_per_year = *s.odds_per_block / kBlocksPerYear;
  }
  return s;
}

void MinerState::calibrate(std::stop_token stop) { measure(std::move(stop), switch_offs_.load()); }

void MinerState::measure(std::stop_token stop, std::uint64_t offs) {
  if (calibrated_milli.load() != 0) return;
  std::lock_guard lock(calibrating_);
  // Asked again under the lock, because another benchmark may have stored its rate while this one
  // waited.
  if (calibrated_milli.load() != 0) return;
  // Compares with the count the caller took, so earlier switch-offs do not end this benchmark but
  // the next one does.
  const gpu::StopWord ended = [&] { return stop.stop_requested() || switch_offs_.load() != offs; };
  const auto made = context(ended);
  // Null both when the making was stopped and when it failed; either way the rate stays
  // unmeasured.
  gpu::GpuContext* const ctx = made && *made ? **made : nullptr;
  if (ctx == nullptr) return;
  // The time counts from the first question, asked once the batch holds the context: a wait for
  // the miner's batch is no part of the measurement.
  std::atomic<std::int64_t> started{0};
  const gpu::StopWord stop_word = [&] {
    if (ended()) return true;
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t first = 0;
    // The first question finds 0, stores the present time and lets the batch run. On later ones
    // the exchange fails and puts the stored start into first, so a question 400 ms on continues
    // and one at 1,000 ms stops. The exchange is atomic, so even simultaneous questions agree on
    // one start.
    if (started.compare_exchange_strong(first, now)) return false;
    return std::chrono::steady_clock::duration(now - first) >= kBenchmarkTime;
  };
  std::array<std::uint8_t, 32> all_ff;
  all_ff.fill(0xFF);
  gpu::BatchOutcome outcome;
  try {
    outcome = gpu::dispatch(*ctx, {}, {}, all_ff, 0, 16, stop_word);
  } catch (const std::exception&) {
    // A failed batch (a lost device) was printed by the back end; the status answers without a
    // rate rather than failing, and the next request measures again.
    return;
  }
  // Storing nothing leaves calibrated_milli at 0, which is what lets the next request measure
  // again.
  if (outcome.hashes == 0) return;
  // The lower bound on the time prevents a division by zero for a batch too short to be timed.
  const double rate = static_cast<double>(outcome.hashes) / std::max(outcome.seconds, 1e-6);
  // At least 1, because 0 means unmeasured. For example, 2,000 hashes in 0.5 seconds are 4,000 a
  // second, stored as 4,000,000.
  calibrated_milli.store(std::max<std::uint64_t>(1, saturating_u64(rate * 1000.0)));
}

void MinerState::start_benchmark() {
  if (calibrated_milli.load() != 0) return;
  std::lock_guard lock(benchmark_waiters_.mutex());
  if (benchmark_running_) return;
  // Set before the thread exists, so a request that asks right after this call already sees a
  // benchmark to wait for.
  benchmark_running_ = true;
  // A switch-off from now on ends it, however late its thread starts.
  const std::uint64_t offs = switch_offs_.load();
  // The thread before, if any, has ended all but its return: joining it costs nothing.
  try {
    // offs is captured by value, since this call returns while the thread is still running.
    benchmark_ = std::jthread([this, offs](std::stop_token stop) {
      // An exception that left the thread's function would end the process, so all are caught
      // here, and the flag below is cleared after a failure too.
      try {
        measure(stop, offs);
      } catch (const std::exception& e) {
        // The status answers without a rate; the next request measures again.
        console::failure("the mining benchmark failed: " + std::string(e.what()));
      } catch (...) {
        console::failure("the mining benchmark failed");
      }
      // The flag changes and the waiters are woken under one hold of the mutex, so no waiter can
      // check the old value and then miss the wake-up.
      std::lock_guard done(benchmark_waiters_.mutex());
      benchmark_running_ = false;
      benchmark_waiters_.notify_all_locked();
    });
  } catch (const std::system_error&) {
    benchmark_running_ = false;  // no thread: the status answers without a rate
  }
}

bool MinerState::benchmarking() const {
  // benchmark_running_ is a plain bool written by the benchmark's thread, so reading it needs the
  // mutex.
  std::lock_guard lock(benchmark_waiters_.mutex());
  return benchmark_running_;
}

boost::asio::awaitable<void> MinerState::benchmark_ended() {
  co_await benchmark_waiters_.wait_until([this] { return !benchmark_running_; });
}

void MinerState::save_stats() {
  if (stats_unread_.load()) {
    const Stats stored = load_stats(services_.data_dir);
    if (stored.unread) return;
    // What this run counted adds to what the file kept.
    if (stats_unread_.exchange(false)) {
      tickets.fetch_add(stored.tickets);
      blocks_found.fetch_add(stored.blocks_found);
      // A best value is a maximum, so the larger one is kept rather than the sum.
      if (stored.best_bits > best_bits.load()) best_bits.store(stored.best_bits);
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["bestBits"] = best_bits.load();
  out["blocksFound"] = blocks_found.load();
  out["tickets"] = tickets.load();
  (void)store::write_atomic(services_.data_dir / kStatsFile, json::write_pretty(out));
}

void MinerState::save_stats_now() {
  const std::uint64_t now = unix_now().value_or(0);
  const std::uint64_t last = last_save.load();
  // A clock that went back counts as no time passed and saves nothing. last_save starts at 0, so
  // with a working clock the first call is far past the minute and saves at once.
  if ((now > last ? now - last : 0) < kStatsSaveSeconds) return;
  // Noted before the write, so a save that fails also waits a minute for its next try.
  last_save.store(now);
  save_stats();
}

void MinerState::publish_round_status(std::optional<std::string> error) {
  // A failed call or an answer that is no number leaves the previous network rate in place.
  const auto rate = node("getnetworkhashps", nlohmann::json::array({144}));
  if (rate && rate->is_number()) {
    // Must come before the signed test, because is_number_integer() is true for unsigned values as
    // well. In the signed branch a negative rate becomes 0.
    if (rate->is_number_unsigned()) {
      network_hashps.store(rate->get<std::uint64_t>());
    } else if (rate->is_number_integer()) {
      network_hashps.store(static_cast<std::uint64_t>(std::max<std::int64_t>(0, rate->get<std::int64_t>())));
    } else {
      network_hashps.store(saturating_u64(rate->get<double>()));
    }
  }
  const auto made = context([this] { return switch_offs_.load() != 0; });
  gpu::GpuContext* const ctx = made && *made ? **made : nullptr;
  // Locked only after the node call and context(), which are slow, and the latter may take this
  // same lock.
  auto round = round_.lock_unless_poisoned();
  if (!round) return;
  // The CPU back end names itself ("CPU (…)") so the owner sees what mines, but is no GPU.
  (*round)->gpu_available = ctx != nullptr && ctx->is_gpu();
  (*round)->gpu_name = ctx != nullptr ? std::optional<std::string>(ctx->name()) : std::nullopt;
  (*round)->last_error = std::move(error);
}

void MinerState::publish_work(const std::string& reward_to, const std::string& miner_tag) {
  // Both values change under one lock, so a status cannot pair one round's address with another
  // round's tag.
  if (auto round = round_.lock_unless_poisoned()) {
    (*round)->reward_to = reward_to;
    (*round)->miner_tag = miner_tag;
  }
}

void MinerState::record_mined(LastMined mined) {
  if (auto last = last_mined_.lock_unless_poisoned()) **last = std::move(mined);
}

void MinerState::raise_best_bits(std::uint64_t bits) {
  if (bits > best_bits.load()) best_bits.store(bits);
  // Checked apart from the lifetime best, since a session starts again from 0: with a lifetime
  // best of 40, a 35 raises only the session's.
  if (bits > session_best_bits.load()) session_best_bits.store(bits);
}

std::unique_ptr<MinerState> make_state(MinerServices services) {
  // Both loads need services.data_dir, so they come before services is moved into the state.
  const MiningSettings stored = settings(services.data_dir);
  const Stats stats = load_stats(services.data_dir);
  return std::make_unique<MinerState>(std::move(services), stored, stats);
}

MinerState& state() { return slot().get(); }

void init(BeneficiaryLookup beneficiary) {
  MinerServices services;
  services.beneficiary = std::move(beneficiary);
  services.idle_reason = idle_reason(chain_window::mode());
  // Noted now, because services is moved away below.
  const bool mines = !services.idle_reason;
  const MiningSettings stored = settings(services.data_dir);
  const Stats stats = load_stats(services.data_dir);
  // A second call ends here, so it cannot start a second mining thread.
  if (!slot().init(std::move(services), stored, stats)) return;
  // The state exists even where nothing mines, so the status and the switch still work in the
  // other chain modes.
  if (!mines) return;
  try {
    // Started after the slot is filled, so state() already answers on the new thread.
    std::thread([] { run_loop(); }).detach();
  } catch (const std::system_error&) {
    throw runtime::FatalError("failed to spawn thread");
  }
}

MiningStatus status() { return state().status(); }
std::expected<void, daemon_json::Failure> set_enabled(bool on) { return state().set_enabled(on); }
void set_intensity(double intensity) { state().set_intensity(intensity); }
std::expected<void, daemon_json::Failure> switch_off_for_exit() { return state().switch_off_for_exit(); }
void stop_for_exit() { state().stop_for_exit(); }
void save_stats() { state().save_stats(); }

}  // namespace dozez::mining
