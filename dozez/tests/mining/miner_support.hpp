#pragma once
// A miner of a test's own: a MinerState over a temporary data directory, the regtest fake node,
// a compute context the test chooses, a manual wall clock and sleeps that are recorded instead of
// waited, with one log of node calls and batches in the order they happened.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_node.hpp"
#include "fakes/fake_regtest.hpp"
#include "gpu/miner.hpp"
#include "mining/loop.hpp"
#include "mining/node_rpc.hpp"
#include "mining/state.hpp"
#include "runtime/wall_clock.hpp"
#include "support/busy_machine.hpp"
#include "support/generous_wait.hpp"
#include "support/temp_dir.hpp"

namespace dozez::mining::test {

inline constexpr std::string_view kRewardAddress = "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";

// One shared record of what happened, in order.
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  void add(std::string line) {
    {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    changed.notify_all();
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits up to `limit` for `done` to hold over the lines.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit = dozez::testing::kGenerousWait) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done(lines); });
  }
};

// A back end of the GPU's geometry that computes nothing: every batch is logged as
// "batch <base>" and finds nothing, unless `find_at` names the batch (counted from 1) that
// reports a nonce, or `fail_with` (set before the miner starts) makes every batch throw.
class ScriptedBackend final : public gpu::KernelBackend {
 public:
  ScriptedBackend(EventLog& log, std::uint32_t count = gpu::kGpuCount) : log_(log), count_(count) {}
  std::string name() const override { return "scripted back end"; }
  bool is_gpu() const override { return false; }
  std::uint32_t count() const override { return count_; }
  gpu::Output run(const gpu::Params& p) override {
    const std::uint64_t n = ++runs;
    log_.add("batch " + std::to_string(p.base_nonce));
    if (fail_with) throw std::runtime_error(*fail_with);
    gpu::Output out;
    out.best = best.load();
    if (find_at.load() == n) out.found = 12345;
    return out;
  }
  // With `until_stopped`, a batch given a stop word hashes (a thousand a millisecond) until the
  // word says stop, however long that takes: how soon a batch ends is then the stop word's alone.
  gpu::BatchRun run_until(const gpu::Params& p, const gpu::StopWord& stop) override {
    if (!until_stopped.load() || !stop) return KernelBackend::run_until(p, stop);
    ++runs;
    std::uint64_t hashes = 0;
    while (!stop()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      hashes += 1000;
    }
    gpu::Output out;
    out.best = best.load();
    return {out, hashes};
  }
  std::atomic<std::uint64_t> runs{0};
  std::atomic<std::uint64_t> find_at{0};
  std::atomic<std::uint32_t> best{0x00ffffff};
  std::atomic<bool> until_stopped{false};
  std::optional<std::string> fail_with;

 private:
  EventLog& log_;
  std::uint32_t count_;
};

// A machine with no GPU.
class NoDevices final : public gpu::DeviceSource {
 public:
  std::vector<gpu::DeviceInfo> devices() override { return {}; }
  std::expected<std::unique_ptr<gpu::KernelBackend>, std::string> open(std::size_t) override {
    return std::unexpected("no such device");
  }
};

// A making of the context that lasts until it is released (then it gives a small CPU back end)
// or until its stop word says stop (then nothing), logged as "making the context", then "the
// context made" or "the making ended".
class SlowMaking {
 public:
  explicit SlowMaking(EventLog& log)
      : maker_([&log, this](const gpu::StopWord& stop) -> std::optional<gpu::MadeContext> {
          log.add("making the context");
          while (!released.load()) {
            if (gpu::stop_said(stop)) {
              log.add("the making ended");
              return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          log.add("the context made");
          return std::make_unique<gpu::GpuContext>(std::make_unique<gpu::CpuBackend>(256, 2, gpu::best_cpu_impl()));
        }) {}
  ContextSource source() {
    return [this](const gpu::StopWord& stop) { return maker_.get(stop); };
  }
  std::atomic<bool> released{false};

 private:
  gpu::ContextMaker maker_;
};

using testing::BusyMachine;
using testing::thread_ids;
using testing::threads_cpu_seconds;

struct Rig {
  testing::TempDir dir;
  std::filesystem::path data = dir.path();  // the miner's data directory
  fakes::FakeNode node;
  fakes::RegtestChain chain{node};
  NodeEndpoint endpoint{node.url(), "rpcuser", vesk::SecureString("rpcpass")};
  EventLog log;
  std::shared_ptr<runtime::ManualWallClock> clock = std::make_shared<runtime::ManualWallClock>(1'700'000'000'000);
  std::unique_ptr<gpu::GpuContext> ctx;
  ScriptedBackend* scripted = nullptr;
  std::mutex sleeps_mutex;
  std::vector<double> sleeps;
  std::optional<std::string> beneficiary_error;
  std::string address{kRewardAddress};
  // Set by make_slowly: the context is made by it rather than given at once (before `miner`, which
  // uses it until it goes).
  std::unique_ptr<SlowMaking> slow_making;
  std::unique_ptr<MinerState> miner;
  std::jthread thread;

  // A small CPU back end: at bits 207fffff about half the hashes of its first batch meet the target.
  void use_cpu() {
    ctx = std::make_unique<gpu::GpuContext>(std::make_unique<gpu::CpuBackend>(256, 2, gpu::best_cpu_impl()));
  }
  void use_scripted() {
    auto backend = std::make_unique<ScriptedBackend>(log);
    scripted = backend.get();
    ctx = std::make_unique<gpu::GpuContext>(std::move(backend));
  }

  MinerServices services() {
    MinerServices s;
    s.data_dir = data;
    s.beneficiary = [this](const std::optional<std::string>& configured) -> std::expected<Beneficiary, std::string> {
      log.add("beneficiary " + configured.value_or("-"));
      if (beneficiary_error) return std::unexpected(*beneficiary_error);
      return Beneficiary{address, "Ada", "1a2b3c4d"};
    };
    s.node = [this](std::string_view method, const nlohmann::json& params) {
      log.add("rpc " + std::string(method));
      return node_rpc_at(endpoint, method, params, std::chrono::seconds(5));
    };
    s.submit = [this](std::string_view hex) {
      log.add("submit");
      return submit_block_at(endpoint, hex);
    };
    // Without one, as the daemon's own source is when no kernel gives its known answer.
    s.context = [this](const gpu::StopWord&) -> std::optional<gpu::MinerContext> {
      if (!ctx) return gpu::MinerContext(std::unexpected(std::string(gpu::kNoProvenKernel)));
      return ctx.get();
    };
    if (slow_making) s.context = slow_making->source();
    s.sleep = [this](std::chrono::duration<double> d) {
      {
        std::lock_guard lock(sleeps_mutex);
        sleeps.push_back(d.count());
      }
      log.add("sleep " + std::to_string(d.count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    s.clock = clock;
    return s;
  }

  MinerState& make() {
    miner = make_state(services());
    return *miner;
  }
  // The state, its context made by a SlowMaking.
  MinerState& make_slowly() {
    slow_making = std::make_unique<SlowMaking>(log);
    return make();
  }

  void start() {
    if (!miner) make();
    thread = std::jthread([this](std::stop_token stop) { run_loop(*miner, stop); });
  }
  void stop() {
    thread.request_stop();
    if (thread.joinable()) thread.join();
  }
  ~Rig() {
    // A making still under way would keep the state from going.
    if (slow_making) slow_making->released.store(true);
    stop();
  }

  std::vector<double> recorded_sleeps() {
    std::lock_guard lock(sleeps_mutex);
    return sleeps;
  }
};

}  // namespace dozez::mining::test
