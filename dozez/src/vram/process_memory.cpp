/*
 * Finds out which processes hold GPU memory and gives them readable names. On Windows the figures
 * come from performance counters printed by PowerShell and parsed line by line; elsewhere they
 * come from NVML through gpu_memory. Both paths end in label_rows, which names each pid from a
 * process snapshot given by the caller. The parsing, labelling and tree functions work only on
 * their arguments, so they can be run on made-up input.
 */
#include "vram/process_memory.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "text/text.hpp"
#include "vram/gpu_stats.hpp"

#ifdef _WIN32
#include "platform/process.hpp"
#endif

namespace dozez::vram {

namespace {

// Takes the number between "pid_" and the next underscore: "pid_1234_luid_0x0" gives 1234. Without
// a second underscore the whole rest has to be the number. Letters, a minus sign or a value past
// 32 bits give none.
std::optional<std::uint32_t> instance_pid(std::string_view instance) {
  constexpr std::string_view kPrefix = "pid_";
  if (!instance.starts_with(kPrefix)) return std::nullopt;
  instance.remove_prefix(kPrefix.size());
  std::string_view digits = instance.substr(0, instance.find('_'));
  // std::from_chars takes no leading plus, so it is removed by hand; the same goes for
  // counter_bytes.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

std::uint64_t counter_bytes(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) {
    // A value past the range is still a number: it gives the largest count.
    if (ec == std::errc::result_out_of_range && text.front() != '-' && text.find("e-") == std::string_view::npos &&
        text.find("E-") == std::string_view::npos) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return 0;
  }
  if (ec == std::errc::result_out_of_range) {
    return text.front() == '-' || std::abs(value) < 1 ? 0 : std::numeric_limits<std::uint64_t>::max();
  }
  if (std::isnan(value) || value <= 0) return 0;
  // The constant is 2^64, the first value that doesn't fit. Converting such a double to the
  // integer type would be undefined, so it is capped before the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

#ifdef _WIN32
// Prints one "instance|value" line for each sample above zero. parse_counter_lines splits at that
// bar, so the two must change together.
constexpr const char* kCounterScript =
    "Get-Counter '\\GPU Process Memory(*)\\Local Usage' -ErrorAction SilentlyContinue | Select-Object -ExpandProperty "
    "CounterSamples | Where-Object { $_.CookedValue -gt 0 } | ForEach-Object { \"$($_.InstanceName)|$($_.CookedValue)\" }";
constexpr std::string_view kOllamaImage = "ollama.exe";
#else
constexpr std::string_view kOllamaImage = "ollama";
#endif

}  // namespace

// Sums the lines by process, since one process can have several counter instances: "pid_42_a|100"
// and "pid_42_b|50" give 150 for 42. Lines without a bar or a readable pid are passed over.
ProcessBytes parse_counter_lines(std::string_view output) {
  ProcessBytes totals;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = text::trim_white_space(output.substr(0, end));
    // A last line without a newline leaves the output empty, which ends the loop.
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    const auto pid = instance_pid(line.substr(0, bar));
    if (!pid) continue;
    auto& total = totals[*pid];
    const std::uint64_t bytes = counter_bytes(line.substr(bar + 1));
    // The room left is checked before adding, so a sum too large stays at the maximum and doesn't
    // wrap round to a small number.
    total = bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + bytes;
  }
  return totals;
}

// Tries the file name of the image, then the process name, then falls back to "pid 1234".
std::string process_label(std::uint32_t pid, const ProcessSnapshot& snapshot) {
  for (const platform::ProcessInfo& p : snapshot) {
    // Negative pids are skipped before the cast, which would turn them into large positive ones.
    if (p.pid < 0 || static_cast<std::uint32_t>(p.pid) != pid) continue;
    if (!p.image.empty()) {
      std::string name = std::filesystem::path(p.image).filename().string();
      if (!name.empty()) return name;
    }
    if (!p.name.empty()) return p.name;
    break;
  }
  return "pid " + std::to_string(pid);
}

// Walks the snapshot again until a pass adds nothing, because a child may be listed before its
// parent. From 10, with 30 (parent 20) listed before 20 (parent 10), the first pass adds 20, the
// second 30, and the third ends it. The root is in the result even when the snapshot lacks it, and
// the membership test ends the walk even if parents form a loop.
std::set<std::uint32_t> process_tree(std::uint32_t pid, const ProcessSnapshot& snapshot) {
  std::set<std::uint32_t> tree{pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const platform::ProcessInfo& p : snapshot) {
      if (p.pid < 0 || p.parent_pid < 0) continue;
      const auto id = static_cast<std::uint32_t>(p.pid);
      if (!tree.contains(id) && tree.contains(static_cast<std::uint32_t>(p.parent_pid))) {
        tree.insert(id);
        grew = true;
      }
    }
  }
  return tree;
}

std::set<std::uint32_t> process_tree(std::uint32_t pid) { return process_tree(pid, platform::list_processes()); }

std::vector<GpuProcessRow> label_rows(const ProcessBytes& bytes, const ProcessSnapshot& snapshot) {
  std::vector<GpuProcessRow> rows;
  rows.reserve(bytes.size());
  for (const auto& [pid, held] : bytes) rows.push_back({process_label(pid, snapshot), pid, held});
  return rows;
}

std::vector<GpuProcessRow> gpu_process_memory() {
  return gpu_process_memory(kNvmlLibrary, platform::list_processes());
}

std::vector<GpuProcessRow> gpu_process_memory([[maybe_unused]] const std::filesystem::path& nvml,
                                              const ProcessSnapshot& snapshot) {
#ifdef _WIN32
  // Without -NoProfile a user's profile script could print into the captured output. A failed run
  // gives no rows.
  auto run = platform::run_capture("powershell", {"-NoProfile", "-Command", kCounterScript});
  if (!run || !run->status.success()) return {};
  return label_rows(parse_counter_lines(run->out), snapshot);
#else
  return label_rows(gpu_memory(nvml).process_bytes, snapshot);
#endif
}

// The label is lowered first, so kOllamaImage must stay in lower case. "llama-server" may stand
// anywhere in the label, but the other name must match whole: "ollama-helper" is not counted.
bool is_ollama_runtime(std::string_view label) {
  const std::string lower = text::ascii_lower(label);
  return lower.find("llama-server") != std::string::npos || lower == kOllamaImage;
}

}  // namespace dozez::vram
