#pragma once
// How many CPUs this process may keep busy: the threads that run tasks and CPU work are sized from
// it, so that a process pinned to a few CPUs or held to a CPU quota does not time-slice a crowd of
// threads on them.
#include <optional>
#include <string_view>

namespace dozez::runtime {

// The CPUs in the calling thread's affinity mask, bounded by the cgroup v2 CPU quota of the
// process's cgroup and its parents when one is set; at least 1.
unsigned allowed_cpus();

// The CPUs a cgroup v2 `cpu.max` text grants ("quota period", microseconds), rounded up: nothing
// for "max" (no quota) or text that does not read as a quota.
std::optional<unsigned> cpu_max_limit(std::string_view cpu_max);

}  // namespace dozez::runtime
