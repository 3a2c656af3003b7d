#pragma once
// A helper program run as a child of the daemon under limits that judge it by what it does rather
// than by the clock alone: one that uses no CPU for a while waits for something that never comes,
// one that uses far more CPU than its work needs is caught in a loop, and one that runs far longer
// than it ever should is ended too. A busy machine slows a healthy helper without tripping them.
// What the helper prints on its standard output is collected. Everything here blocks its caller.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace dozez::platform {

struct RunLimits {
  std::chrono::milliseconds stall{0};  // no CPU time used for this long
  double cpu_seconds = 0;              // CPU time beyond this
  std::chrono::milliseconds wall{0};   // real time beyond this
};

// The limit a run passed.
enum class Overrun { stalled, spent, outlasted };

// Judges a run from looks at it. Pure: the caller says when it looked and what it saw.
class RunJudge {
 public:
  explicit RunJudge(RunLimits limits) : limits_(limits) {}
  // `at`: real time since the run started; `cpu_seconds`: the CPU time it had used by then.
  // Nothing while it keeps within its limits, else the first one it passed (a run that never
  // progressed is stalled from its start).
  std::optional<Overrun> look(std::chrono::milliseconds at, double cpu_seconds);

 private:
  RunLimits limits_;
  double cpu_ = 0;
  std::chrono::milliseconds progressed_{0};
};

struct BoundedRun {
  ExitStatus status;               // how it ended; SIGKILL when a limit ended it
  std::string out;                 // its standard output, up to kBoundedOutput bytes
  std::optional<Overrun> overrun;  // the limit that ended it
};

inline constexpr std::size_t kBoundedOutput = 1 << 20;

// Runs `program` with `args` hidden, bound to the daemon's life (SpawnOptions::end_with_parent),
// with standard input and error on the null device and the daemon's environment. The child heads a
// process group of its own, and its CPU is that of every process under it. Returns once it has
// ended, or once it passed a limit and was ended with every process it started; either way what
// is left of its group is ended before the child is waited for. The error is the system's text
// when it cannot be started.
std::expected<BoundedRun, std::string> run_bounded(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args, const RunLimits& limits);

// The side of a program that run_bounded starts whose work loads code it does not answer for (a
// driver may start processes of its own, and one started as a daemon starts itself leaves both
// the group and the parent): called first, it runs `work` in a child and stays behind as its
// warden, which everything under it falls to as its parent ends (a child subreaper) and which
// runs none of that code. Once the work has ended, and once the daemon has (the warden's
// parent-death signal, which it handles itself), however the daemon ended, the warden ends every
// process under it, then exits as the work ended: its exit status, or 128 + the signal that ended
// it (a crash is no signal of the warden's own, which would dump its core). Where no child can be
// started the work runs in this process, unwarded.
[[noreturn]] void run_warded(const std::function<void()>& work);

// How the work of a warded run ended, read from how its warden ended: a status of 128 + a signal's
// number is that signal.
ExitStatus warded_status(const ExitStatus& warden);

// The program file this process runs, as a spawn takes it: the very file even after an update has
// put another in its place.
std::filesystem::path own_program();

// A signal's name as the system writes it ("SIGSEGV"); "signal {n}" for one it does not name.
std::string signal_name(int signal);

}  // namespace dozez::platform
