#pragma once
// Which processes hold GPU memory, and how much: the platform's per-process figures, labelled
// from a process snapshot, and the process trees the voice lanes are charged for.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"

namespace dozez::vram {

struct GpuProcessRow {
  std::string label;  // the executable's file name, else "pid {n}"
  std::uint32_t pid = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const GpuProcessRow&, const GpuProcessRow&) = default;
};

using ProcessSnapshot = std::vector<platform::ProcessInfo>;
// Bytes per process id.
using ProcessBytes = std::map<std::uint32_t, std::uint64_t>;

// The Windows counter query's output ("{instance}|{bytes}" lines): instances named
// "pid_{n}_..." summed per process; other lines and unreadable ids skipped; a value that is not a
// number, or negative, counts 0, fractions are cut and values past the range give the largest.
ProcessBytes parse_counter_lines(std::string_view output);

// The executable's file name, else the kernel's name, else "pid {n}" when the snapshot lacks it.
std::string process_label(std::uint32_t pid, const ProcessSnapshot& snapshot);

// The process and all its descendants in the snapshot; the id itself always.
std::set<std::uint32_t> process_tree(std::uint32_t pid, const ProcessSnapshot& snapshot);
// The same over a fresh snapshot. Blocks.
std::set<std::uint32_t> process_tree(std::uint32_t pid);

// Labelled rows, in process-id order.
std::vector<GpuProcessRow> label_rows(const ProcessBytes& bytes, const ProcessSnapshot& snapshot);

// The GPU memory each process holds, as the platform counts it: the Windows counter query, and
// here NVML's compute and graphics process lists of GPU 0. Empty without a source. Blocks.
std::vector<GpuProcessRow> gpu_process_memory();
// From the NVML library at `nvml` (ignored on Windows), labelled from `snapshot`.
std::vector<GpuProcessRow> gpu_process_memory(const std::filesystem::path& nvml, const ProcessSnapshot& snapshot);

// Whether a process label marks the local Ollama runtime's own processes: it holds
// "llama-server", or is the runtime's image name, in ASCII lower case.
bool is_ollama_runtime(std::string_view label);

}  // namespace dozez::vram
