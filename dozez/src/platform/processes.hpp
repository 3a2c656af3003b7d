#pragma once
// The machine's running processes, read from /proc.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dozez::platform {

struct ProcessInfo {
  int pid = 0;
  int parent_pid = 0;
  // The kernel's short name of the process (at most 15 bytes).
  std::string name;
  // Full path of the executable, or empty when the system does not let us read it (another
  // user's process, a kernel thread).
  std::string image;
  // The arguments it was started with, the program first; empty when unreadable.
  std::vector<std::string> command_line{};
};

// Every running process; ended processes that are not yet reaped are left out. Processes that
// end while the list is read are simply missing from it.
std::vector<ProcessInfo> list_processes();

// One process, or nothing when it does not exist or has ended.
std::optional<ProcessInfo> process_info(int pid);

// The running processes whose environment holds exactly `entry` ("NAME=value"), among those whose
// environment we may read (our own user's). A variable set on a child passes to everything it
// starts, so this finds a whole tree whatever became of its root.
std::vector<int> processes_with_env(std::string_view entry);

// Seconds of CPU the process `pid` has used, its threads and the children it has waited for
// included, at the scheduler's tick; nothing when it does not exist. A child that has ended but
// has not been waited for still answers.
std::optional<double> process_cpu_seconds(int pid);

// The same for the process `pid` and every process under it now, each counted with the children it
// has waited for: nothing when `pid` does not exist.
std::optional<double> tree_cpu_seconds(int pid);

// Whether the process `pid` runs now with exactly `entry` ("NAME=value") in its environment; false
// when it does not exist or its environment cannot be read.
bool has_env(int pid, std::string_view entry);

}  // namespace dozez::platform
