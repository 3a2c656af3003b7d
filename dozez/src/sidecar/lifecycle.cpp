#include "sidecar/lifecycle.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "platform/processes.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"
#include "settings/daemon_json.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/health.hpp"
#include "sidecar/launch.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/leftovers.hpp"
#include "sidecar/models.hpp"
#include "vram/engine_readings.hpp"

namespace dozez::sidecar {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// How long an ended tree's root is waited for, so it leaves no zombie.
constexpr std::chrono::seconds kReapLimit{5};

std::string lane_text(SidecarLane lane) { return std::string(lane_name(lane)); }

// Megabytes as gigabytes with one decimal.
std::string gb(std::uint64_t megabytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(megabytes) / 1024.0);
  return text;
}

// `fault`: "<file>: <why>", from declaration_fault.
std::string declaration_refusal(SidecarLane lane, const std::string& fault) {
  return "the " + lane_text(lane) + " engine can't start: its declaration is damaged — " + fault;
}

// Whether our process still runs; an ended one is dropped.
bool held_running(SidecarState& state) {
  if (!state.child) return false;
  if (state.child->try_wait()) {
    state.child.reset();
    return false;
  }
  return true;
}

// Ends the process with everything it started, reaps it and drops its record; on the blocking
// pool, never under a lane lock.
boost::asio::awaitable<void> end_tree(platform::Child child, fs::path log) {
  co_await runtime::run_blocking([&child, &log] {
    // Held, not named by its id: a child already waited for ends nothing.
    platform::end_process_tree(child);
    child.wait_for(kReapLimit);
    forget_record(log, static_cast<std::uint64_t>(child.pid()));
  });
}

// Takes the lane's process out under its lock and sets the stop flags; the caller ends it.
boost::asio::awaitable<std::optional<platform::Child>> take_for_stop(SidecarRegistry& registry, SidecarLane lane,
                                                                    std::string why) {
  auto guard = co_await registry.lock(lane).lock();
  SidecarState& state = registry.state(lane);
  state.restarts = 0;
  state.managed = false;
  state.owner_stopped = true;
  std::optional<platform::Child> child = std::move(state.child);
  state.child.reset();
  if (child) {
    state.next_start = registry.clock().now() + kHoldBack;
    console::progress("stopped " + lane_text(lane) + " sidecar (" + why + ")");
  }
  co_return child;
}

// A process started with the lane's launch command (extra arguments after it allowed).
bool runs_command(const platform::ProcessInfo& info, const std::vector<std::string>& cmd) {
  if (cmd.empty() || info.command_line.size() < cmd.size()) return false;
  return std::equal(cmd.begin(), cmd.end(), info.command_line.begin());
}

// The launch opens the log, forks, waits for the exec and writes the record: blocking work, kept
// off the I/O thread while the lane's lock waits with it.
boost::asio::awaitable<std::expected<platform::Child, std::string>> launch(SidecarLane lane,
                                                                          settings::LaneCfg cfg,
                                                                          fs::path log) {
  co_return co_await runtime::run_blocking([lane, &cfg, &log] { return spawn_process(lane, cfg, log); });
}

boost::asio::awaitable<void> supervise_lane(SidecarRegistry& registry, SidecarLane lane) {
  std::optional<platform::Child> idle_stopped;
  bool frees_gpu = true;
  std::int64_t idle = 0;
  {
    auto guard = co_await registry.lock(lane).lock();
    SidecarState& state = registry.state(lane);
    const auto now = registry.clock().now();
    const std::uint64_t limit = state.cfg ? state.cfg->idle_secs : kDefaultIdleSecs;
    const bool alive = held_running(state);
    idle = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - state.last_use).count());
    const bool idle_past = static_cast<std::uint64_t>(idle) >= limit;
    if (alive && idle_past) {
      frees_gpu = !state.cfg || state.cfg->holds_gpu_memory();
      idle_stopped = std::move(state.child);
      state.child.reset();
      state.managed = false;
    } else if (!alive && state.managed && !state.owner_stopped && state.restarts < kMostRestarts && !idle_past) {
      if (state.next_start && now < *state.next_start) co_return;
      state.next_start = now + kHoldBack;
      if (!state.cfg) co_return;
      auto child = co_await launch(lane, *state.cfg, state.log_path);
      if (!child) co_return;  // tried again at a later pass
      state.child = std::move(*child);
      state.restarts += 1;
      console::failure(lane_text(lane) + " sidecar died — restarted (attempt " + std::to_string(state.restarts) + ")");
    }
  }
  if (idle_stopped) {
    co_await end_tree(std::move(*idle_stopped), log_path(registry.data_dir(), lane));
    // Only an engine that holds GPU memory gives any back.
    console::progress(lane_text(lane) + " sidecar idle " + std::to_string(idle) + "s — stopped" +
                      (frees_gpu ? " to reclaim VRAM" : ""));
  }
}

// Frees the lane's port of a sidecar of this lane; anything else there is left alone.
boost::asio::awaitable<void> free_lane_port(SidecarRegistry& registry, SidecarLane lane) {
  std::optional<settings::LaneCfg> current;
  {
    auto guard = co_await registry.lock(lane).lock();
    current = registry.state(lane).cfg;
  }
  const std::uint16_t port = lane_port(lane);
  // The configuration's files are read off the I/O thread.
  co_await runtime::run_blocking([&registry, lane, port, &current] {
    const auto cfg = lane_config(registry, lane, current);
    // A port that stays taken is named on the console there; the stop or the reload goes on.
    (void)free_port(lane, port, cfg ? cfg->cmd : std::vector<std::string>{});
  });
}

// What starting a lane looks at on the disk and the GPU. Blocks.
struct StartReadings {
  vram::GpuStats gpu;
  std::uint64_t missing_mb = 0;
  bool consent = false;
  // The lane's command in daemon.json, else the one in memory, with its engine's declaration as
  // it reads now.
  std::optional<settings::LaneCfg> configured;
  std::optional<settings::LaneCfg> discovered;  // looked for only without either
  // Why the declaration beside the program of the engine a start would launch is none.
  std::optional<std::string> declaration_fault;
};

// The configuration a start would launch with: daemon.json's, else `current`, else what a search
// finds now. Blocks (small file reads and path tests).
std::optional<settings::LaneCfg> start_candidate(const SidecarRegistry& registry, SidecarLane lane,
                                                 const std::optional<settings::LaneCfg>& current) {
  if (auto cfg = lane_config(registry, lane, current)) return cfg;
  return discover_lane(registry.data_dir(), lane, default_port(lane), on_demand_idle_secs(lane));
}

// The name the lane's configuration gives its engine.
boost::asio::awaitable<std::optional<std::string>> configured_engine(SidecarRegistry& registry, SidecarLane lane) {
  auto guard = co_await registry.lock(lane).lock();
  const auto& cfg = registry.state(lane).cfg;
  co_return cfg ? cfg->engine : std::nullopt;
}

StartReadings start_readings(const SidecarRegistry& registry, SidecarLane lane,
                             const std::optional<settings::LaneCfg>& current) {
  StartReadings read;
  read.gpu = registry.gpu_figures();
  read.missing_mb = missing_model_mb(lane);
  read.consent = has_download_consent(registry, lane);
  read.configured = lane_config(registry, lane, current);
  if (!read.configured) {
    read.discovered = discover_lane(registry.data_dir(), lane, default_port(lane), on_demand_idle_secs(lane));
  }
  if (const auto& engine = read.configured ? read.configured : read.discovered) {
    read.declaration_fault = declaration_fault(lane, *engine);
  }
  return read;
}

// What the model and memory checks ask of the engine a start would launch: daemon.json's, else
// the one in memory, else the one a search found.
const std::optional<settings::LaneCfg>& start_engine(const StartReadings& read) {
  return read.configured ? read.configured : read.discovered;
}

// A refusal for the owner before anything is launched, or nothing.
std::optional<std::string> start_refusal(SidecarLane lane, const StartReadings& read,
                                         const std::optional<settings::LaneCfg>& engine) {
  const std::string name = lane_text(lane);
  // Nothing is known of such an engine: no download or memory to ask for.
  if (read.declaration_fault) return declaration_refusal(lane, *read.declaration_fault);
  const std::uint64_t missing_mb = engine && engine->fetches_models() ? read.missing_mb : 0;
  if (missing_mb > 0 && !read.consent) {
    return "the " + name + " engine needs a ~" + gb(missing_mb) +
           " GB model download first — approve it in Settings → Voice";
  }
  const vram::GpuStats& gpu = read.gpu;
  if (engine && engine->holds_gpu_memory() && gpu.available && gpu.vram_total_bytes > 0) {
    const std::uint64_t used = gpu.vram_used_bytes;
    const std::uint64_t free_mib = used > gpu.vram_total_bytes ? 0 : (gpu.vram_total_bytes - used) / kMiB;
    if (free_mib < needed_free_mib(lane)) {
      return "the " + name + " engine wants ~" + gb(needed_free_mib(lane)) + " GB of free GPU memory and only " +
             gb(free_mib) +
             " GB is free — this GPU can't hold the mind and the voice at once; it will speak when memory frees up";
    }
  }
  return std::nullopt;
}

// A start past the health probe, under the lane's lock: the checks, the configuration settled,
// the launch.
boost::asio::awaitable<RunAnswer> start_locked(SidecarRegistry& registry, SidecarLane lane, StartReadings& read) {
  SidecarState& state = registry.state(lane);
  if (held_running(state)) co_return RunAnswer::not_ready_yet();
  if (auto refusal = start_refusal(lane, read, start_engine(read))) co_return RunAnswer::refused(*refusal);

  const std::string name = lane_text(lane);
  if (read.configured) state.cfg = std::move(read.configured);
  if (state.cfg) state.restarts = 0;
  if (!state.cfg) {
    state.cfg = std::move(read.discovered);
    if (!state.cfg) {
      co_return RunAnswer::refused("the " + name +
                                   " engine isn't running and isn't managed — start it yourself, or set its launch "
                                   "command in " + daemon_json::path(registry.data_dir()).string());
    }
  }
  if (state.next_start && registry.clock().now() < *state.next_start) co_return RunAnswer::not_ready_yet();

  auto child = co_await launch(lane, *state.cfg, state.log_path);
  if (!child) co_return RunAnswer::refused("the " + name + " engine failed to launch — " + child.error());
  console::progress("spawned " + name + " sidecar (pid Some(" + std::to_string(child->pid()) + "))");
  state.child = std::move(*child);
  state.managed = true;
  co_return RunAnswer::not_ready_yet();
}

}  // namespace

std::optional<std::string> free_port(SidecarLane lane, std::uint16_t port, const std::vector<std::string>& cmd,
                                     const std::function<void(int pid)>& between) {
  const auto owner = platform::tcp_port_owner(port);
  if (!owner) return std::nullopt;
  const std::string where = lane_text(lane) + " port " + std::to_string(port);
  std::optional<platform::ProcessInfo> listener;
  // Bounded: a parent chain is short, and a loop in a racing table must not spin.
  int pid = *owner;
  for (int depth = 0; depth < 32 && pid > 1; ++depth) {
    // Held before it is read: what is read is of the held process only while it still runs
    // afterwards, and only the held process is ended, never one that took its id since. Without
    // a hold the read still names it, but it is not ended: that would be by its id alone.
    const auto held = platform::ProcessHold::open(pid);
    if (!held && held.error().kind == platform::HoldFailure::Kind::gone) break;
    auto info = platform::process_info(pid);
    if (!info || (held && !held->running())) break;
    if (depth == 0) listener = info;
    if (runs_command(*info, cmd)) {
      if (between) between(pid);
      if (held) {
        platform::end_process_tree(*held);
        return std::nullopt;
      }
      const std::string left = where + " is held by a " + lane_text(lane) + " sidecar an earlier run left, " +
                               info->name + " (pid " + std::to_string(pid) + "), which can't be ended safely: " +
                               held.error().text() + " — left running, the port stays taken";
      console::failure(left);
      return left;
    }
    pid = info->parent_pid;
  }
  const std::string name = listener ? listener->name : "unknown";
  const std::string left = where + " is held by " + name + " (pid " + std::to_string(*owner) + "), not a " +
                           lane_text(lane) + " sidecar — left running";
  console::failure(left);
  return left;
}

std::string_view warm_state_text(WarmState state) {
  switch (state) {
    case WarmState::warm:
      return "warm";
    case WarmState::warming:
      return "warming";
    case WarmState::off:
      break;
  }
  return "off";
}

boost::asio::awaitable<RunAnswer> ensure_running(SidecarRegistry& registry, SidecarLane lane) {
  // All before the lock: neither a request nor a blocking wait is made while holding it.
  const bool ready = co_await probe_health(lane);
  std::optional<StartReadings> read;
  if (!ready) {
    std::optional<settings::LaneCfg> current;
    {
      auto guard = co_await registry.lock(lane).lock();
      current = registry.state(lane).cfg;
    }
    read = co_await runtime::run_blocking(
        [&registry, lane, &current] { return start_readings(registry, lane, current); });
  }

  auto guard = co_await registry.lock(lane).lock();
  SidecarState& state = registry.state(lane);
  state.last_use = registry.clock().now();
  state.owner_stopped = false;
  if (ready) {
    state.restarts = 0;
    co_return RunAnswer::ready();
  }
  co_return co_await start_locked(registry, lane, *read);
}

boost::asio::awaitable<void> stop(SidecarRegistry& registry, SidecarLane lane, std::string why) {
  auto child = co_await take_for_stop(registry, lane, std::move(why));
  if (child) co_await end_tree(std::move(*child), log_path(registry.data_dir(), lane));
}

boost::asio::awaitable<void> stop_and_free_port(SidecarRegistry& registry, SidecarLane lane, std::string why) {
  co_await stop(registry, lane, std::move(why));
  co_await free_lane_port(registry, lane);
}

boost::asio::awaitable<RunAnswer> reload(SidecarRegistry& registry, SidecarLane lane) {
  std::optional<platform::Child> child;
  std::optional<runtime::Clock::time_point> held_until;
  {
    auto guard = co_await registry.lock(lane).lock();
    SidecarState& state = registry.state(lane);
    child = std::move(state.child);
    state.child.reset();
    if (child) {
      held_until = registry.clock().now() + kHoldBack;
      state.next_start = held_until;
      state.managed = false;
    }
  }
  if (child) co_await end_tree(std::move(*child), log_path(registry.data_dir(), lane));
  co_await free_lane_port(registry, lane);
  co_await runtime::sleep_for(registry.clock(), kReloadPause);
  if (held_until) {
    // Our own hold-back only: a later stop's stays.
    auto guard = co_await registry.lock(lane).lock();
    SidecarState& state = registry.state(lane);
    if (state.next_start == held_until) state.next_start.reset();
  }
  co_return co_await ensure_running(registry, lane);
}

boost::asio::awaitable<void> supervise(SidecarRegistry& registry) {
  co_await supervise_lane(registry, SidecarLane::tts);
  co_await supervise_lane(registry, SidecarLane::asr);
}

boost::asio::awaitable<void> supervisor_task(SidecarRegistry& registry) {
  for (;;) {
    co_await runtime::sleep_for(registry.clock(), kSupervisorPeriod);
    co_await supervise(registry);
  }
}

boost::asio::awaitable<void> ears_prefetch_task(SidecarRegistry& registry) {
  co_await runtime::sleep_for(registry.clock(), kPrefetchFirstWait);
  std::optional<settings::LaneCfg> current;
  {
    auto guard = co_await registry.lock(SidecarLane::asr).lock();
    current = registry.state(SidecarLane::asr).cfg;
  }
  if (!current) co_return;
  // An engine that brings its own model has nothing to fetch; one whose declaration is damaged
  // will not start, and was named at start-up.
  const std::uint64_t missing = co_await runtime::run_blocking([&registry, &current] {
    const auto cfg = lane_config(registry, SidecarLane::asr, current);
    if (cfg && declaration_fault(SidecarLane::asr, *cfg)) return std::uint64_t{0};
    return download_needed_mb(SidecarLane::asr, cfg);
  });
  if (missing == 0) co_return;
  console::progress("ears model (" + asr_model_size() + ") not on disk — downloading in the background");
  record_download_consent(registry, SidecarLane::asr);
  for (int round = 0; round < kPrefetchRounds; ++round) {
    RunAnswer answer = co_await ensure_running(registry, SidecarLane::asr);
    if (answer.kind == RunAnswer::Kind::refused) {
      console::failure("ears prefetch stalled — " + answer.refusal);
      co_return;
    }
    if (answer.kind == RunAnswer::Kind::ready) {
      console::progress("ears model ready");
      co_return;
    }
    co_await runtime::sleep_for(registry.clock(), kPrefetchSpacing);
  }
}

boost::asio::awaitable<void> ears_prefetch_task() { co_await ears_prefetch_task(registry()); }

void spawn_ears_prefetch(const boost::asio::any_io_executor& executor) {
  runtime::spawn(executor, ears_prefetch_task(), "ears prefetch");
}

void init(const boost::asio::any_io_executor& executor, const fs::path& data_dir) {
  init(data_dir);
  runtime::spawn(executor, supervisor_task(registry()), "sidecar supervisor");
}

boost::asio::awaitable<WarmState> lane_state(SidecarRegistry& registry, SidecarLane lane) {
  if (co_await probe_health(lane)) co_return WarmState::warm;
  auto guard = co_await registry.lock(lane).lock();
  co_return held_running(registry.state(lane)) ? WarmState::warming : WarmState::off;
}

boost::asio::awaitable<std::optional<std::uint32_t>> lane_pid(SidecarRegistry& registry, SidecarLane lane) {
  {
    auto guard = co_await registry.lock(lane).lock();
    const SidecarState& state = registry.state(lane);
    if (state.child) co_return static_cast<std::uint32_t>(state.child->pid());
  }
  const std::uint16_t port = lane_port(lane);
  auto owner = co_await runtime::run_blocking([port] { return platform::tcp_port_owner(port); });
  if (!owner) co_return std::nullopt;
  co_return static_cast<std::uint32_t>(*owner);
}

boost::asio::awaitable<bool> lane_managed(SidecarRegistry& registry, SidecarLane lane) {
  auto guard = co_await registry.lock(lane).lock();
  co_return registry.state(lane).cfg.has_value();
}

boost::asio::awaitable<std::optional<std::string>> running_engine(SidecarRegistry& registry, SidecarLane lane,
                                                                   WarmState state) {
  if (state != WarmState::off) {
    if (auto named = engine_of(co_await status_health(lane))) co_return named;
  }
  co_return co_await configured_engine(registry, lane);
}

boost::asio::awaitable<nlohmann::json> engines_status(SidecarRegistry& registry) {
  nlohmann::json out = nlohmann::json::object();
  for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
    const WarmState state = co_await lane_state(registry, lane);
    nlohmann::json vram_mb = nullptr;
    std::optional<nlohmann::json> health;
    if (state != WarmState::off) health = co_await status_health(lane);
    if (state == WarmState::warm) {
      if (auto mib = co_await vram::reserved_mib(lane_endpoint(lane))) vram_mb = *mib;
    }
    nlohmann::json download = state == WarmState::warming ? download_of(health) : nlohmann::json(nullptr);
    std::optional<std::string> engine = engine_of(health);
    bool managed = false;
    std::optional<settings::LaneCfg> current;
    {
      auto guard = co_await registry.lock(lane).lock();
      managed = held_running(registry.state(lane));
      current = registry.state(lane).cfg;
    }
    const bool configured = current.has_value();
    // What a start would ask the owner to approve: the engine it would launch, and its models;
    // the lane's engine named as it declares itself now. A damaged declaration asks nothing: the
    // start is refused for it.
    std::optional<std::string> fault;
    const std::uint64_t missing = co_await runtime::run_blocking([&registry, lane, &current, &fault] {
      if (current) current = with_declaration(lane, std::move(*current));
      const auto candidate = start_candidate(registry, lane, current);
      if (candidate) fault = declaration_fault(lane, *candidate);
      if (fault || has_download_consent(registry, lane)) return std::uint64_t{0};
      return download_needed_mb(lane, candidate);
    });
    if (!engine && current) engine = current->engine;
    nlohmann::json needs = nullptr;
    if (missing > 0) needs = missing;
    out[lane_text(lane)] = {{"configured", configured},
                            {"declarationError", fault ? nlohmann::json(*fault) : nlohmann::json(nullptr)},
                            {"download", std::move(download)},
                            {"engine", engine ? nlohmann::json(*engine) : nlohmann::json(nullptr)},
                            {"managed", managed},
                            {"needsDownloadMb", std::move(needs)},
                            {"state", warm_state_text(state)},
                            {"vramMb", std::move(vram_mb)}};
  }
  co_return out;
}

}  // namespace dozez::sidecar
