// A lane's life over a registry of the test's own: starts with their checks and refusals, stops,
// the supervisor's passes on a manual clock, the port clean-up and the ears prefetch, with the
// stand-in engine as the lane's child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fakes/manual_clock.hpp"
#include "fakes/run_for.hpp"
#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/health.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;
using namespace std::chrono_literals;

// Kept as two texts because the tests check which stream a line went to: launches and stops are
// expected on out, restarts and strangers on the port on err.
struct Printed {
  std::string out;
  std::string err;
};

using ::dozez::testing::closed_loopback_port;

// A zombie keeps its directory under /proc until its parent waits for it, so false here means that
// the process has ended and has been reaped too.
bool in_process_table(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

using dozez::testing::eventually;

// Works back from a card of 24000 MiB: 4096 free gives 19904 used. The subtraction is unsigned, so
// free_mib has to stay at or below 24000.
vram::GpuStats gpu_with_free_mib(std::uint64_t free_mib) {
  vram::GpuStats stats;
  stats.available = true;
  stats.vram_total_bytes = 24000ull * 1024 * 1024;
  stats.vram_used_bytes = stats.vram_total_bytes - free_mib * 1024 * 1024;
  return stats;
}

// Gives each test its own data folder, port, environment and clock. A test builds its lanes with
// registry(), starts them with start() and moves time by hand; both lanes share one port, so one
// engine answers for either of them.
class Lanes : public ::testing::Test {
 protected:
  // Consent is recorded for both lanes and the declaration asks for nothing, so a test launches
  // freely unless it takes one of these away.
  Lanes() {
    fs::create_directories(data_ / "logs");
    record_download_consent(data_, SidecarLane::tts);
    record_download_consent(data_, SidecarLane::asr);
    // The stand-in once more, in a folder of its own beside a declaration for either lane.
    fs::create_directories(declared_program_.parent_path());
    // The link gives the same program a second path. A declaration is looked for beside the
    // program, so this one applies to declared_cfg() and not to engine_cfg(), which names the real
    // path.
    fs::create_symlink(DOZEZ_FAKE_SPEECH_ENGINE, declared_program_);
    declare(R"({"engine":"stand-in","downloadsModels":false,"usesGpu":false})");
  }
  // The body of a destructor runs before the members go, so the runtime that carries the stops is
  // still there.
  ~Lanes() override {
    // Whatever a test left running ends with it.
    if (registry_) {
      for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
        fakes::run_for(rt_, stop(*registry_, lane));
      }
    }
  }

  // A command as the owner sets it by hand: an engine that may fetch models and hold GPU memory.
  settings::LaneCfg engine_cfg(std::uint64_t idle_secs = 600) const {
    return {base_command(port_, data_, DOZEZ_FAKE_SPEECH_ENGINE), "", idle_secs};
  }
  // The same engine beside its declaration, as discovery writes it; unless a test declares it
  // otherwise it brings its models and runs on the CPU.
  settings::LaneCfg declared_cfg(std::uint64_t idle_secs = 600) const {
    settings::LaneCfg cfg{base_command(port_, data_, declared_program_.string()), "", idle_secs};
    // These three values repeat the constructor's declaration, as a registry would remember it. A
    // start or a status reads the file again, so a later declare() wins over them.
    cfg.engine = "stand-in";
    cfg.downloads_models = false;
    cfg.uses_gpu = false;
    return cfg;
  }
  // What the engine beside declared_cfg's program says of itself, for either lane; nothing: no
  // declaration there.
  void declare(const std::optional<std::string>& declaration) const {
    // The same program serves as either lane's engine, but the declaration's file name depends on
    // the lane, so both files are kept alike.
    for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
      const fs::path file = declared_program_.parent_path() / declaration_file_name(lane);
      if (declaration) {
        write_text(file, *declaration);
      } else {
        // Removing a file that is already gone is no error, so a test may take the declaration
        // away twice.
        fs::remove(file);
      }
    }
  }
  // The name carries the port and the folder is the lane's logs folder, both of which the engine
  // also gets on its command line. The tests write it before the start, so the engine has it from
  // its first moment.
  void script_engine(const std::string& control) const {
    write_text(data_ / "logs" / ("fake-speech-engine-" + std::to_string(port_) + ".json"), control);
  }

  // May be called again within a test for a lane with a fresh history: restart count, owner's stop
  // and hold-back begin anew, while the clock keeps the time it has reached.
  SidecarRegistry& registry(std::optional<settings::LaneCfg> tts, std::optional<settings::LaneCfg> asr = std::nullopt) {
    if (registry_) {
      // The old registry's engine would still hold the shared port and answer for the new lanes,
      // so it has to end before its registry is replaced.
      for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) run(stop(*registry_, lane));
    }
    registry_ = std::make_unique<SidecarRegistry>(data_, settings::DaemonConfig{std::move(tts), std::move(asr)}, clock_);
    // Empty figures replace the machine's own GPU, so a launch does not depend on where the test
    // runs. A start with no figures is not refused for memory.
    registry_->set_gpu_source([] { return vram::GpuStats{}; });
    return *registry_;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::run_for(rt_, std::move(task));
  }
  // Not a template, so overload resolution prefers it to the one above when the task returns
  // nothing.
  void run(boost::asio::awaitable<void> task) { fakes::run_for(rt_, std::move(task)); }

  // The redirection covers the whole process, so lines printed on the runtime's threads are caught
  // as well. Google Test allows one capture per stream at a time, so calls must not be nested.
  Printed capture(const std::function<void()>& body) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    body();
    Printed p;
    p.out = ::testing::internal::GetCapturedStdout();
    p.err = ::testing::internal::GetCapturedStderr();
    return p;
  }

  // The answer alone does not tell a launch from a start that was held back: both are
  // not_ready_yet. Tests that care also look at the output or at the child.
  RunAnswer start(SidecarLane lane = SidecarLane::tts) { return run(ensure_running(*registry_, lane)); }
  // A lane without a child gives -1, which no real process has, so a comparison with 0 tells the
  // two apart.
  int child_pid(SidecarLane lane = SidecarLane::tts) {
    const auto& child = registry_->state(lane).child;
    return child ? child->pid() : -1;
  }
  // Kills our process from outside, as a crash would, and waits until its end can be collected:
  // a process of several threads leaves the process table before all of them are gone.
  void crash(SidecarLane lane = SidecarLane::tts) {
    const int pid = child_pid(lane);
    // kill() with -1 would signal every process this user may signal, so a lane without a child
    // has to end the helper here.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // WNOWAIT leaves the ended child to be collected by the lane's own code, which is what the
    // tests watch. With WNOHANG waitid also returns 0 when nothing has ended yet; si_pid then
    // stays 0, hence the second comparison.
    ASSERT_TRUE(eventually([pid] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }));
  }
  // Asks the lane's address and not the registry, so it is also true for an engine that the
  // registry did not launch.
  bool healthy(SidecarLane lane = SidecarLane::tts) { return run(probe_health(lane)); }

  // Members are built in the order written, and the paths and the environment below are derived
  // from this folder, so it has to come first.
  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path declared_program_ = dir_ / "engine" / "dozez_fake_speech_engine";
  // Picked once per test. The commands, the script's file name and both lanes' addresses must all
  // name this same port.
  unsigned short port_ = closed_loopback_port();
  ScopedEnv data_env_{"VESKS_DATA_DIR", data_.string()};
  ScopedEnv tts_env_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(port_)};
  ScopedEnv asr_env_{"VESKS_ASR", "127.0.0.1:" + std::to_string(port_)};
  // Stands still until a test advances it, so hold-backs, idle limits and pauses can be met to the
  // second without waiting.
  std::shared_ptr<fakes::ManualClock> clock_ = std::make_shared<fakes::ManualClock>();
  runtime::Runtime rt_{2};
  // Declared last and so destroyed first, while the runtime and the environment it was used with
  // still exist.
  std::unique_ptr<SidecarRegistry> registry_;
};

TEST_F(Lanes, TwoStartsAtOnceLaunchOneProcess) {
  using namespace boost::asio::experimental::awaitable_operators;
  registry(engine_cfg());
  // A minute of loading keeps the engine from turning healthy during the test, so the state
  // further down reads warming and not warm.
  script_engine(R"({"loading_ms":60000})");
  const Printed p = capture([&] {
    // The && operator runs both starts side by side and waits for both. The second one has to
    // notice the launch that the first has under way.
    auto [a, b] = run(ensure_running(*registry_, SidecarLane::tts) && ensure_running(*registry_, SidecarLane::tts));
    EXPECT_EQ(a, RunAnswer::not_ready_yet());
    EXPECT_EQ(b, RunAnswer::not_ready_yet());
  });
  const int pid = child_pid();
  // The whole output is compared, so a second launch would show as a second line.
  EXPECT_EQ(p.out, "dozez: spawned tts sidecar (pid Some(" + std::to_string(pid) + "))\n");
  EXPECT_TRUE(registry_->state(SidecarLane::tts).managed);
  EXPECT_EQ(run(lane_state(*registry_, SidecarLane::tts)), WarmState::warming);
  EXPECT_EQ(run(lane_pid(*registry_, SidecarLane::tts)), static_cast<std::uint32_t>(pid));
}

TEST_F(Lanes, StartWarmsAndAStopHoldsTheNextLaunchBack) {
  registry(engine_cfg());
  capture([&] { EXPECT_EQ(start(), RunAnswer::not_ready_yet()); });
  // The launch returned before the engine could serve, so the next start can answer ready only
  // once the health probe succeeds.
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  EXPECT_EQ(start(), RunAnswer::ready());
  const int pid = child_pid();

  Printed stopped = capture([&] { run(stop(*registry_, SidecarLane::tts)); });
  EXPECT_EQ(stopped.out, "dozez: stopped tts sidecar (owner request)\n");
  EXPECT_FALSE(in_process_table(pid));  // ended and reaped
  EXPECT_TRUE(registry_->state(SidecarLane::tts).owner_stopped);

  // The clock has not moved since the stop, so this start falls within the hold-back. It gives the
  // same answer as a launch would; the empty output and the missing child show that nothing was
  // started.
  Printed held = capture([&] { EXPECT_EQ(start(), RunAnswer::not_ready_yet()); });
  EXPECT_EQ(held.out, "");
  EXPECT_FALSE(registry_->state(SidecarLane::tts).child);

  // Advancing by exactly the hold-back is enough: the moment it ends already permits a launch.
  clock_->advance(kHoldBack);
  Printed launched = capture([&] { EXPECT_EQ(start(), RunAnswer::not_ready_yet()); });
  EXPECT_THAT(launched.out, HasSubstr("dozez: spawned tts sidecar (pid Some("));
}

TEST_F(Lanes, AStopAtTheExitSaysWhyTheDaemonStops) {
  for (const std::string why : {"SIGTERM received", "the browser closed"}) {
    // A new registry for each reason, so that the stop of the first round does not hold back the
    // launch of the second.
    registry(engine_cfg());
    capture([&] { EXPECT_EQ(start(), RunAnswer::not_ready_yet()); });
    const int pid = child_pid();
    const Printed p = capture([&] { run(stop_and_free_port(*registry_, SidecarLane::tts, why)); });
    EXPECT_EQ(p.out, "dozez: stopped tts sidecar (" + why + ")\n");
    EXPECT_FALSE(in_process_table(pid));
  }
}

TEST_F(Lanes, ALaunchWaitsOffTheIoThread) {
  registry(engine_cfg());
  // A log that is a pipe nobody reads yet: opening it for the launch waits until a reader comes.
  const fs::path log = registry_->state(SidecarLane::tts).log_path;
  // The pipe has to be in place before the start, since the launch opens whatever it finds under
  // the log's path.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  ::testing::internal::CaptureStdout();
  // start() blocks its caller until the launch is through, and the launch waits for this test to
  // open the pipe, so it needs a thread of its own.
  auto started = std::async(std::launch::async, [this] { return start(); });
  std::this_thread::sleep_for(300ms);  // time for the start to reach the launch

  // The start runs on the runtime's first lane; work posted there is not kept waiting.
  auto answered = std::make_shared<std::promise<void>>();
  // The handler owns a share of the promise, so it may still run after the wait below has given
  // up.
  boost::asio::post(rt_.executor(), [answered] { answered->set_value(); });
  // Expected and not asserted: leaving the test here would destroy the future of std::async, which
  // waits for the start, while nobody had opened the pipe to release it.
  EXPECT_EQ(answered->get_future().wait_for(dozez::testing::kGenerousWait), std::future_status::ready)
      << "the I/O thread waits with the launch";

  // With O_NONBLOCK the reading end opens at once whether or not a writer is there. Its opening is
  // what lets the launch's own open return.
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(started.get(), RunAnswer::not_ready_yet());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("dozez: spawned tts sidecar"));
  run(stop(*registry_, SidecarLane::tts));  // before the engine loses its log's reader
  ::close(reader);
}

TEST_F(Lanes, AStopWithoutAProcessIsSilentYetBlocksRestarts) {
  registry(engine_cfg());
  capture([&] { start(); });
  // An end from outside, not by a stop: the registry still holds the child and has yet to find out
  // that it is gone.
  crash();
  EXPECT_EQ(run(lane_state(*registry_, SidecarLane::tts)), WarmState::off);  // drops the ended child
  // The stop finds nothing to end and prints nothing, yet it has to be remembered: the
  // supervisor's pass one period later must leave the lane down.
  const Printed p = capture([&] {
    run(stop(*registry_, SidecarLane::tts));
    clock_->advance(kSupervisorPeriod);
    run(supervise(*registry_));
  });
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
  EXPECT_FALSE(registry_->state(SidecarLane::tts).child);
}

TEST_F(Lanes, ADeadLaneIsRestartedThreeTimesUntilAStartResetsTheCount) {
  registry(engine_cfg());
  capture([&] { start(); });
  // Each round kills the child that the round before it launched, so the attempts count 1, 2, 3 on
  // one registry with no start in between.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    crash();
    clock_->advance(kSupervisorPeriod);
    const Printed p = capture([&] { run(supervise(*registry_)); });
    EXPECT_EQ(p.err, "dozez: tts sidecar died — restarted (attempt " + std::to_string(attempt) + ")\n");
    // The next crash() needs a child to kill, so a restart that launched nothing ends the test
    // here.
    ASSERT_GT(child_pid(), 0);
  }
  crash();
  clock_->advance(kSupervisorPeriod);
  // The fourth death passes without a word and without a launch: three restarts are the limit.
  Printed fourth = capture([&] { run(supervise(*registry_)); });
  EXPECT_EQ(fourth.err, "");
  EXPECT_FALSE(registry_->state(SidecarLane::tts).child);

  capture([&] { start(); });  // resets the count and launches
  crash();
  clock_->advance(kSupervisorPeriod);
  Printed again = capture([&] { run(supervise(*registry_)); });
  // The count stood at 3 before the start above. Attempt 1 and not 4 shows that the start set it
  // back to zero.
  EXPECT_EQ(again.err, "dozez: tts sidecar died — restarted (attempt 1)\n");
}

TEST_F(Lanes, IdleStopsAtTheLimitAndLeavesNoZombie) {
  struct Case {
    std::uint64_t idle_secs;
    std::chrono::seconds used_ago;
    bool declared_cpu_engine;
    std::string said;  // after the idle seconds
  };
  // A limit of 0 stops the lane on the first pass, with no time gone by. 30 s of idling against a
  // limit of 30 shows that reaching the limit is enough, and 45 against 30 that the line gives the
  // time really idled.
  const Case cases[] = {
      {0, 0s, false, "s — stopped to reclaim VRAM\n"},
      {30, 30s, false, "s — stopped to reclaim VRAM\n"},
      // An engine that holds no GPU memory gives none back.
      {30, 45s, true, "s — stopped\n"},
  };
  for (const Case& c : cases) {
    registry(c.declared_cpu_engine ? declared_cfg(c.idle_secs) : engine_cfg(c.idle_secs));
    capture([&] { start(); });
    const int pid = child_pid();
    // The start counted as the last use, so the lane has now been idle for exactly this long.
    clock_->advance(c.used_ago);
    const Printed p = capture([&] { run(supervise(*registry_)); });
    // For the last case this reads "dozez: tts sidecar idle 45s — stopped".
    EXPECT_EQ(p.out, "dozez: tts sidecar idle " + std::to_string(c.used_ago.count()) + c.said);
    EXPECT_FALSE(registry_->state(SidecarLane::tts).managed);
    EXPECT_FALSE(in_process_table(pid)) << c.idle_secs;
    // An idle stop is no death: nothing is restarted.
    clock_->advance(kSupervisorPeriod);
    EXPECT_EQ(capture([&] { run(supervise(*registry_)); }).err, "");
  }
}

// Both rules apply to this lane: it is dead, which calls for a restart, and it has been idle for
// its whole 30 s. The idle limit wins, and since no process is left to stop, no idle line is
// printed either.
TEST_F(Lanes, ALaneThatDiedWhileIdlePastItsLimitIsNotRestarted) {
  registry(engine_cfg(30));
  capture([&] { start(); });
  crash();
  clock_->advance(30s);
  const Printed p = capture([&] { run(supervise(*registry_)); });
  EXPECT_EQ(p.out + p.err, "");
  EXPECT_FALSE(registry_->state(SidecarLane::tts).child);
}

TEST_F(Lanes, AnEngineTheOwnerStartedCountsAsWarm) {
  // Neither lane has a command, so an engine on the port can only have come from elsewhere.
  registry(std::nullopt, std::nullopt);
  auto owners = platform::spawn({.program = DOZEZ_FAKE_SPEECH_ENGINE,
                                 .args = {"--port", std::to_string(port_), "--host", "127.0.0.1", "--logs-dir",
                                          (data_ / "logs").string()}});
  ASSERT_TRUE(owners) << owners.error();
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  // Set by hand to show that finding the engine ready clears the count, even though this start
  // launches nothing.
  registry_->state(SidecarLane::tts).restarts = 2;
  const Printed p = capture([&] { EXPECT_EQ(start(), RunAnswer::ready()); });
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(registry_->state(SidecarLane::tts).restarts, 0u);
  EXPECT_EQ(run(lane_state(*registry_, SidecarLane::tts)), WarmState::warm);
  // The registry has no child here, so the pid has to be that of the process found serving the
  // lane.
  EXPECT_EQ(run(lane_pid(*registry_, SidecarLane::tts)), static_cast<std::uint32_t>(owners->pid()));
  const nlohmann::json status = run(engines_status(*registry_));
  // Configured, managed and state are independent: an engine may be warm although the daemon has
  // no command for it and did not start it.
  EXPECT_EQ(status["tts"]["configured"], false);
  EXPECT_EQ(status["tts"]["managed"], false);
  EXPECT_EQ(status["tts"]["state"], "warm");
  EXPECT_EQ(status["tts"]["download"], nullptr);
  // The JSON library keeps object keys sorted, so asr comes before tts whatever order they were
  // set in. The 8 characters are the opening brace, the quoted key, the colon and the next brace.
  EXPECT_EQ(status.dump().substr(0, 8), R"({"asr":{)");
  // The engine belongs to the test and not to the registry, so the test ends it and waits for it,
  // which leaves no zombie.
  owners->kill();
  owners->wait();
}

TEST_F(Lanes, StatusOfAnOffLaneAsksTheEngineNothing) {
  registry(std::nullopt);
  const nlohmann::json status = run(engines_status(*registry_));
  // The complete text is compared, so a key that is added, renamed or left out fails here. What is
  // unknown appears as null and is not omitted.
  EXPECT_EQ(status.dump(),
            R"({"asr":{"configured":false,"declarationError":null,"download":null,"engine":null,"managed":false,"needsDownloadMb":null,"state":"off","vramMb":null},)"
            R"("tts":{"configured":false,"declarationError":null,"download":null,"engine":null,"managed":false,"needsDownloadMb":null,"state":"off","vramMb":null}})");
  EXPECT_FALSE(run(lane_managed(*registry_, SidecarLane::tts)));
}

TEST_F(Lanes, StatusCountsOnlyTheDownloadOfAnEngineThatFetchesModels) {
  // An empty cache makes all models count as missing, whatever this machine has downloaded.
  TempDir empty_hub;
  ScopedEnv hub("VESKS_HF_HUB", empty_hub.path().string());
  // The fixture gave consent for both lanes. With it nothing is left to approve and the figure
  // would be null in all cases.
  fs::remove(consent_marker_path(data_, SidecarLane::tts));
  fs::remove(consent_marker_path(data_, SidecarLane::asr));
  struct Case {
    std::string what;
    std::optional<settings::LaneCfg> tts;
    nlohmann::json needs;
    nlohmann::json engine;
  };
  // An engine set by hand says nothing of its models and is taken to fetch them, so the full 4825
  // MB is due. A declared one that brings its own needs none, and a lane without an engine has
  // nothing to download for.
  const std::vector<Case> cases = {
      {"set by hand", engine_cfg(), 4825, nullptr},
      {"declared", declared_cfg(), nullptr, "stand-in"},
      {"no engine at all", std::nullopt, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    registry(c.tts);
    const nlohmann::json status = run(engines_status(*registry_));
    EXPECT_EQ(status["tts"]["needsDownloadMb"], c.needs) << c.what;
    EXPECT_EQ(status["tts"]["engine"], c.engine) << c.what;
    EXPECT_EQ(status["tts"]["state"], "off") << c.what;
  }
  // daemon.json's command is the one a start would launch.
  write_text(data_ / "daemon.json", nlohmann::json{{"tts", declared_cfg().to_json()}}.dump());
  // The registry's own command is set by hand and would need 4825 MB. The null below can come only
  // from the declared command in the file.
  registry(engine_cfg());
  EXPECT_EQ(run(engines_status(*registry_))["tts"]["needsDownloadMb"], nullptr);
  // Consent given: nothing more to approve.
  fs::remove(data_ / "daemon.json");
  // With the file gone the command set by hand counts again, so this time it is the consent that
  // makes the figure null.
  record_download_consent(data_, SidecarLane::tts);
  EXPECT_EQ(run(engines_status(*registry_))["tts"]["needsDownloadMb"], nullptr);
}

TEST_F(Lanes, AWarmEngineIsNamedByItsOwnAnswer) {
  registry(declared_cfg());
  script_engine(R"({"health":{"status":200,"body":"{\"status\":\"ready\",\"model_loaded\":true,\"engine\":\"fake-tts 2\"}"}})");
  capture([&] { start(); });
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  EXPECT_EQ(run(engines_status(*registry_))["tts"]["engine"], "fake-tts 2");
  // The caller passes in the state it has already found; warm means that the engine itself is
  // asked.
  EXPECT_EQ(run(running_engine(*registry_, SidecarLane::tts, WarmState::warm)), "fake-tts 2");
  // Down, it is named by what its configuration declares.
  run(stop(*registry_, SidecarLane::tts));
  EXPECT_EQ(run(running_engine(*registry_, SidecarLane::tts, WarmState::off)), "stand-in");
}

TEST_F(Lanes, Refusals) {
  TempDir empty_hub;
  struct Case {
    std::string what;
    SidecarLane lane;
    // Runs after the loop has put everything back to a lane that would launch, so a case changes
    // just what it is about.
    std::function<void()> arrange;
    std::string refusal;  // empty: the lane launches
  };
  // The sizes in the texts are MiB divided by 1024 and rounded: 4825 gives 4.7 and 1550 gives 1.5.
  // The tts lane wants 6000 MiB, shown as 5.9; with 4096 free it is refused as 4.0, with exactly
  // 6000 it launches.
  const std::vector<Case> cases = {
      {"tts download", SidecarLane::tts,
       [&] { fs::remove(consent_marker_path(data_, SidecarLane::tts)); },
       "the tts engine needs a ~4.7 GB model download first — approve it in Settings → Voice"},
      {"asr download", SidecarLane::asr,
       [&] { fs::remove(consent_marker_path(data_, SidecarLane::asr)); },
       "the asr engine needs a ~1.5 GB model download first — approve it in Settings → Voice"},
      {"asr small download", SidecarLane::asr,
       [&] {
         fs::remove(consent_marker_path(data_, SidecarLane::asr));
         // The size chosen in the settings decides the figure: small is 484 MB, 0.47 GB, shown as
         // 0.5.
         write_text(data_ / "daemon.json", R"({"asrModelSize":"small"})");
       },
       "the asr engine needs a ~0.5 GB model download first — approve it in Settings → Voice"},
      {"too little GPU memory", SidecarLane::tts,
       [&] { registry_->set_gpu_source([] { return gpu_with_free_mib(4096); }); },
       "the tts engine wants ~5.9 GB of free GPU memory and only 4.0 GB is free — this GPU can't hold the mind and "
       "the voice at once; it will speak when memory frees up"},
      {"exactly enough GPU memory", SidecarLane::tts,
       [&] { registry_->set_gpu_source([] { return gpu_with_free_mib(6000); }); }, ""},
      {"no GPU figures", SidecarLane::tts, [] {}, ""},
      // An engine that declares it brings its models and runs on the CPU is asked neither.
      {"declared engine, no consent", SidecarLane::tts,
       [&] {
         fs::remove(consent_marker_path(data_, SidecarLane::tts));
         registry_->state(SidecarLane::tts).cfg = declared_cfg();
       },
       ""},
      {"declared engine, GPU full", SidecarLane::asr,
       [&] {
         // 100 MiB would be too little for an engine that uses the GPU, so a launch shows that the
         // declaration skips the memory check.
         registry_->set_gpu_source([] { return gpu_with_free_mib(100); });
         registry_->state(SidecarLane::asr).cfg = declared_cfg();
       },
       ""},
      {"declared in daemon.json, no consent", SidecarLane::asr,
       [&] {
         fs::remove(consent_marker_path(data_, SidecarLane::asr));
         // The registry's own command is set by hand and would be refused without consent. It
         // launches because the declared command in the file takes its place.
         write_text(data_ / "daemon.json", nlohmann::json{{"asr", declared_cfg().to_json()}}.dump());
       },
       ""},
      {"daemon.json's command set by hand, no consent", SidecarLane::asr,
       [&] {
         fs::remove(consent_marker_path(data_, SidecarLane::asr));
         // The reverse of the case before: the command in memory needs no consent, but the one in
         // the file does, and the file decides.
         registry_->state(SidecarLane::asr).cfg = declared_cfg();
         write_text(data_ / "daemon.json", nlohmann::json{{"asr", engine_cfg().to_json()}}.dump());
       },
       "the asr engine needs a ~1.5 GB model download first — approve it in Settings → Voice"},
      {"unmanaged", SidecarLane::tts, [&] { registry_->state(SidecarLane::tts).cfg.reset(); },
       "the tts engine isn't running and isn't managed — start it yourself, or set its launch command in " +
           (data_ / "daemon.json").string()},
      {"launch failure", SidecarLane::tts,
       [&] { registry_->state(SidecarLane::tts).cfg = settings::LaneCfg{{"/no/such/engine"}, "", 600}; },
       "the tts engine failed to launch — could not launch (/no/such/engine): "},
  };
  ScopedEnv hub("VESKS_HF_HUB", empty_hub.path().string());
  for (const Case& c : cases) {
    // A fresh registry, consent for both lanes, no daemon.json and no GPU figures undo whatever
    // the case before arranged; otherwise its refusal could carry over.
    registry(engine_cfg(), engine_cfg());
    record_download_consent(data_, SidecarLane::tts);
    record_download_consent(data_, SidecarLane::asr);
    fs::remove(data_ / "daemon.json");
    registry_->set_gpu_source([] { return vram::GpuStats{}; });
    c.arrange();
    RunAnswer answer;
    const Printed p = capture([&] { answer = start(c.lane); });
    if (c.refusal.empty()) {
      EXPECT_EQ(answer, RunAnswer::not_ready_yet()) << c.what << ": " << answer.refusal;
      EXPECT_THAT(p.out, HasSubstr("spawned")) << c.what;
    } else {
      EXPECT_EQ(answer.kind, RunAnswer::Kind::refused) << c.what;
      // Compared by its beginning, because a failed launch ends with the system's own reason,
      // which the table leaves open.
      EXPECT_TRUE(answer.refusal.starts_with(c.refusal)) << c.what << ": " << answer.refusal;
      // A refusal has to come before any process exists, so no launch may have been announced.
      EXPECT_EQ(p.out, "") << c.what;
    }
    run(stop(*registry_, c.lane));
  }
}

TEST_F(Lanes, AStartAsksWhatTheEngineDeclaresNow) {
  // The engine beside the configured program is replaced between starts (an upgrade, an engine
  // pack unpacked over it): its name, its model download and its GPU use are read again.
  TempDir empty_hub;
  ScopedEnv hub("VESKS_HF_HUB", empty_hub.path().string());
  const std::string download =
      "the tts engine needs a ~4.7 GB model download first — approve it in Settings → Voice";
  struct Case {
    std::string what;
    std::optional<std::string> declaration;  // none: removed
    nlohmann::json engine;                   // named by the status while the lane is off
    nlohmann::json needs;
    std::string refusal;  // empty: the lane launches
  };
  // Consent is missing and GPU memory is short for all four, so the declaration alone decides.
  // Without one the engine is treated as set by hand: both checks would refuse it, and the
  // download is the one reported, so it is checked first.
  const std::vector<Case> cases = {
      {"brings its model, runs on the CPU", R"({"engine":"stand-in","downloadsModels":false,"usesGpu":false})",
       "stand-in", nullptr, ""},
      {"fetches its model", R"({"engine":"VoxCPM2","downloadsModels":true,"usesGpu":false})", "VoxCPM2", 4825,
       download},
      {"holds GPU memory", R"({"engine":"VoxCPM2-int8","downloadsModels":false,"usesGpu":true})", "VoxCPM2-int8",
       nullptr,
       "the tts engine wants ~5.9 GB of free GPU memory and only 1.0 GB is free — this GPU can't hold the mind and "
       "the voice at once; it will speak when memory frees up"},
      {"declaration gone", std::nullopt, nullptr, 4825, download},
  };
  // The command may come from the registry's memory or from daemon.json; the declaration beside
  // the program has to be read again either way.
  for (const bool in_file : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (in_file ? " (daemon.json)" : " (in memory)"));
      // The case before left its own declaration behind, and the registry is to begin with the one
      // that declared_cfg() repeats.
      declare(R"({"engine":"stand-in","downloadsModels":false,"usesGpu":false})");
      // The lane as the boot found it.
      registry(declared_cfg());
      if (in_file) write_text(data_ / "daemon.json", nlohmann::json{{"tts", declared_cfg().to_json()}}.dump());
      fs::remove(consent_marker_path(data_, SidecarLane::tts));
      // 1000 MiB is 0.98 GB, the 1.0 GB of the refusal above.
      registry_->set_gpu_source([] { return gpu_with_free_mib(1000); });
      declare(c.declaration);

      const nlohmann::json status = run(engines_status(*registry_));
      EXPECT_EQ(status["tts"]["engine"], c.engine);
      EXPECT_EQ(status["tts"]["needsDownloadMb"], c.needs);
      RunAnswer answer;
      const Printed p = capture([&] { answer = start(); });
      if (c.refusal.empty()) {
        EXPECT_EQ(answer, RunAnswer::not_ready_yet()) << answer.refusal;
        EXPECT_THAT(p.out, HasSubstr("spawned"));
      } else {
        EXPECT_EQ(answer, RunAnswer::refused(c.refusal));
      }
      run(stop(*registry_, SidecarLane::tts));
      fs::remove(data_ / "daemon.json");
    }
  }
}

TEST_F(Lanes, EnsureWarmGivesUpAfterItsTimeOutAndPassesARefusalAtOnce) {
  registry(engine_cfg());
  // Ten minutes of loading, far beyond the 4 s limit, so the engine cannot turn warm before the
  // wait gives up.
  script_engine(R"({"loading_ms":600000})");
  // ensure_warm() is handed no registry and reaches the lane through this runner. The runner looks
  // up registry_ when it is called, so it follows a later registry() call.
  install_lane_runner([this](SidecarLane lane) { return ensure_running(*registry_, lane); });
  // The test's thread is blocked inside ensure_warm() and the clock stands still, so another
  // thread has to move it. It waits for a sleeper first, since time advanced before the sleep
  // began would not count for it.
  std::thread driver([&] {
    // Two polls are enough to bring the wait to its 4 s limit.
    for (int i = 0; i < 2; ++i) {
      // If no sleeper turns up the thread ends, so that the join below cannot hang.
      if (!clock_->wait_for_sleepers(1)) return;
      clock_->advance(kWarmPoll);
    }
  });
  std::expected<void, std::string> warmed;
  capture([&] { warmed = run(ensure_warm(SidecarLane::tts, 4s, *clock_)); });
  driver.join();
  EXPECT_EQ(warmed, std::unexpected(std::string("the tts engine didn't warm up within 4s")));

  registry_->state(SidecarLane::tts).cfg.reset();
  run(stop(*registry_, SidecarLane::tts));
  registry(std::nullopt);
  // Nobody moves the clock this time. A wait that slept even once would not come back, so the
  // return itself shows that the refusal is passed on at once.
  auto refused = run(ensure_warm(SidecarLane::tts, 120s, *clock_));
  // Taken out before the assertions, which may leave the test: the runner holds a pointer to this
  // fixture and must not outlive it.
  install_lane_runner(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("isn't running and isn't managed"));
}

TEST_F(Lanes, FreeingThePortEndsOnlyALeftoverSidecarOfTheLane) {
  // A stranger: the same engine program, started with another command line.
  TempDir elsewhere;
  // The different logs folder is what sets this command line apart from the lane's own; program
  // and port are the same.
  fs::create_directories(elsewhere / "logs");
  auto stranger = platform::spawn({.program = DOZEZ_FAKE_SPEECH_ENGINE,
                                   .args = {"--port", std::to_string(port_), "--host", "127.0.0.1", "--logs-dir",
                                            (elsewhere / "logs").string()}});
  ASSERT_TRUE(stranger) << stranger.error();
  // The clean-up looks for the port's owner, so it may run only once the stranger is listening.
  ASSERT_TRUE(eventually([&] { return platform::tcp_port_owner(port_).has_value(); }));
  registry(engine_cfg());
  const Printed p = capture([&] { run(stop_and_free_port(*registry_, SidecarLane::tts, "SIGTERM received")); });
  EXPECT_TRUE(platform::process_exists(stranger->pid()));
  EXPECT_THAT(p.err, HasSubstr("(pid " + std::to_string(stranger->pid()) + "), not a tts sidecar — left running"));
  // The leftover below needs the same port, so the stranger has to be gone first.
  stranger->kill();
  stranger->wait();

  // A leftover of an earlier run: the lane's own command, here a shell that started the engine
  // and a helper of its own.
  std::string line;
  // Each argument is put in single quotes, so that the shell takes a path with blanks as one word.
  for (const std::string& arg : base_command(port_, data_, DOZEZ_FAKE_SPEECH_ENGINE)) line += "'" + arg + "' ";
  // The engine and the sleep run in the background while the shell waits. The process that listens
  // is thus a child of the one that carries the lane's command, and a clean-up that ended only one
  // of them would leave the others.
  settings::LaneCfg wrapper{{"/bin/sh", "-c", line + "& sleep 600 & wait"}, "", 600};
  // Started with exactly the command that the lane is configured with, by which it can be
  // recognised as the lane's own. No registry holds it as a child.
  auto leftover = platform::spawn({.program = "/bin/sh", .args = {"-c", wrapper.cmd[2]}});
  ASSERT_TRUE(leftover) << leftover.error();
  ASSERT_TRUE(eventually([&] { return platform::tcp_port_owner(port_).has_value(); }));
  const int listener = *platform::tcp_port_owner(port_);
  registry(wrapper);
  const Printed freed = capture([&] { run(stop_and_free_port(*registry_, SidecarLane::tts, "SIGTERM received")); });
  EXPECT_EQ(freed.err, "");
  // The shell is the test's own child and stays a zombie until it is waited for here.
  EXPECT_TRUE(leftover->wait_for(dozez::testing::kGenerousWait));
  // The engine was the shell's child. Once orphaned it is reaped by another process at a time the
  // test does not control, hence the repeated look.
  EXPECT_TRUE(eventually([&] { return !platform::process_exists(listener); }));
  EXPECT_FALSE(platform::tcp_port_owner(port_));
}

// A reload on the manual clock: its pause is let pass as soon as it sleeps.
RunAnswer reload_now(SidecarRegistry& registry, fakes::ManualClock& clock, runtime::Runtime& rt) {
  // The reload blocks the calling thread during its pause, so a second thread advances the clock.
  // The join comes after the reload, when the thread has nothing left to wait for.
  std::thread driver([&] {
    if (clock.wait_for_sleepers(1)) clock.advance(kReloadPause);
  });
  RunAnswer answer = fakes::run_for(rt, reload(registry, SidecarLane::tts));
  driver.join();
  return answer;
}

TEST_F(Lanes, AReloadStartsAgainPastItsOwnHoldBackAndSparesAStranger) {
  registry(engine_cfg());
  script_engine(R"({"loading_ms":600000})");
  capture([&] { EXPECT_EQ(start(), RunAnswer::not_ready_yet()); });
  const int first = child_pid();
  RunAnswer answer;
  // The clock moves by the reload's pause alone and not by the hold-back, yet a new process has to
  // come up.
  const Printed p = capture([&] { answer = reload_now(*registry_, *clock_, rt_); });
  EXPECT_EQ(answer, RunAnswer::not_ready_yet());
  EXPECT_FALSE(in_process_table(first));
  EXPECT_GT(child_pid(), 0);
  // A different pid shows a real restart; the answer not_ready_yet would be the same if the first
  // engine had stayed.
  EXPECT_NE(child_pid(), first);
  EXPECT_TRUE(registry_->state(SidecarLane::tts).managed);
  // No hold-back may be left over, or a later start would be delayed by a stop that the owner did
  // not ask for.
  EXPECT_FALSE(registry_->state(SidecarLane::tts).next_start);
  EXPECT_THAT(p.out, HasSubstr("dozez: spawned tts sidecar (pid Some("));
  // Frees the port for the stranger.
  run(stop(*registry_, SidecarLane::tts));

  // Another program on the lane's port is named and left running, and answers for the lane.
  TempDir elsewhere;
  fs::create_directories(elsewhere / "logs");
  auto stranger = platform::spawn({.program = DOZEZ_FAKE_SPEECH_ENGINE,
                                   .args = {"--port", std::to_string(port_), "--host", "127.0.0.1", "--logs-dir",
                                            (elsewhere / "logs").string()}});
  ASSERT_TRUE(stranger) << stranger.error();
  ASSERT_TRUE(eventually([&] { return platform::tcp_port_owner(port_).has_value(); }));
  const Printed spared = capture([&] { answer = reload_now(*registry_, *clock_, rt_); });
  EXPECT_TRUE(platform::process_exists(stranger->pid()));
  EXPECT_THAT(spared.err, HasSubstr("(pid " + std::to_string(stranger->pid()) + "), not a tts sidecar — left running"));
  // The stranger runs the same engine program and serves the lane's address, so the start at the
  // end of the reload finds a healthy engine and launches nothing.
  EXPECT_EQ(answer, RunAnswer::ready());
  stranger->kill();
  stranger->wait();
}

TEST_F(Lanes, EarsPrefetch) {
  TempDir hub;
  ScopedEnv hub_env("VESKS_HF_HUB", hub.path().string());
  // The fixture's consent is taken away so that the consent checked further down can only have
  // come from the prefetch itself.
  fs::remove(consent_marker_path(data_, SidecarLane::asr));
  auto prefetch = [&] {
    // The task sleeps once before it looks at the lane, and this thread lets that wait pass. If
    // the task ends without sleeping, no sleeper is found and the clock is left alone.
    std::thread driver([&] {
      if (clock_->wait_for_sleepers(1)) clock_->advance(kPrefetchFirstWait);
    });
    Printed p = capture([&] { run(ears_prefetch_task(*registry_)); });
    driver.join();
    return p;
  };

  registry(engine_cfg(), std::nullopt);  // no asr configuration
  EXPECT_EQ(prefetch().out, "");

  registry(engine_cfg(), engine_cfg());
  // Too little for the asr engine, so the start made by the prefetch is refused after the download
  // has been announced.
  registry_->set_gpu_source([] { return gpu_with_free_mib(100); });
  const Printed stalled = prefetch();
  EXPECT_EQ(stalled.out, "dozez: ears model (large-v3-turbo) not on disk — downloading in the background\n");
  EXPECT_THAT(stalled.err, HasSubstr("dozez: ears prefetch stalled — the asr engine wants ~1.3 GB"));
  // The prefetch gives the consent before it starts the lane, or the refusal above would have been
  // about the download and not about memory. It stays given although the start failed.
  EXPECT_TRUE(has_download_consent(data_, SidecarLane::asr));

  // The new registry drops the 100 MiB figure. The cache is still empty, so the prefetch has a
  // reason to run.
  registry(engine_cfg(), engine_cfg());
  auto running = platform::spawn({.program = DOZEZ_FAKE_SPEECH_ENGINE,
                                  .args = {"--port", std::to_string(port_), "--host", "127.0.0.1", "--logs-dir",
                                           (data_ / "logs").string()}});
  ASSERT_TRUE(running);
  ASSERT_TRUE(eventually([&] { return healthy(SidecarLane::asr); }));
  // An engine that is healthy already counts as the model being ready, although the cache folder
  // shows no snapshots.
  EXPECT_THAT(prefetch().out, HasSubstr("dozez: ears model ready\n"));
  running->kill();
  running->wait();

  // An engine that brings its own model: nothing to fetch, nothing said.
  registry(engine_cfg(), declared_cfg());
  const Printed brings_its_own = prefetch();
  EXPECT_EQ(brings_its_own.out + brings_its_own.err, "");
  EXPECT_FALSE(registry_->state(SidecarLane::asr).child);

  // The snapshots folder by itself marks the model as present, even when it is empty.
  fs::create_directories(hub / "models--mobiuslabsgmbh--faster-whisper-large-v3-turbo" / "snapshots");
  // Set by hand again, so this engine would fetch its model. The silence comes from the cache and
  // not from a declaration.
  registry(engine_cfg(), engine_cfg());
  const Printed on_disk = prefetch();
  EXPECT_EQ(on_disk.out + on_disk.err, "");
}

}  // namespace
}  // namespace dozez::sidecar
