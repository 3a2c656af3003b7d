/*
 * Builds one account of GPU memory from four readings taken side by side: the machine's processes
 * and totals, a figure from either voice lane, and the Ollama runtime's loaded models. `summary`
 * then charges memory in a fixed order: lanes, models, other processes, leftover. The order
 * matters, because the process step skips what the lanes and models have already covered, and the
 * leftover is what remains of the used total after the running sum `attributed`. A reading that
 * fails comes back empty and adds nothing, so the remaining rows still appear.
 */
#include "vram/summary.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http_client/client.hpp"
#include "llm/mind.hpp"
#include "ollama/models.hpp"
#include "runtime/blocking.hpp"
#include "vram/engine_readings.hpp"

namespace dozez::vram {

namespace {

struct LaneRow {
  std::string_view id;
  std::string_view name;  // followed by " · " and the engine's name when it is known
  VramOwner role;
};
constexpr LaneRow kTtsRow{"tts", "TTS", VramOwner::tts};
constexpr LaneRow kAsrRow{"asr", "ASR", VramOwner::asr};
constexpr std::string_view kLeftoverName = "CUDA pool / driver overhead";

// What the machine says at one moment: the snapshot, the per-process rows and GPU 0's totals.
struct Machine {
  ProcessSnapshot snapshot;
  std::vector<GpuProcessRow> rows;
  GpuMemory memory;
};

// The snapshot is taken first and kept, because it serves twice: it labels the per-process rows
// here, and `summary` later walks it to find the lanes' process trees.
Machine read_machine(const SummarySources& sources) {
  Machine m;
  m.snapshot = sources.processes ? sources.processes() : platform::list_processes();
  m.memory = gpu_memory(sources.nvml);
#ifdef _WIN32
  m.rows = gpu_process_memory(sources.nvml, m.snapshot);
#else
  // Here the per-process figures are NVML's own lists, read with the totals.
  m.rows = label_rows(m.memory.process_bytes, m.snapshot);
#endif
  return m;
}

// Compares `b` with the room left above `a`, since the sum itself would wrap round. With `a` 5
// below the maximum and `b` = 10, 10 > 5 gives the maximum instead of 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The models the runtime holds, in its order; none when it cannot be asked or read in time.
std::vector<ollama::PsModel> loaded_models(const std::string& root, std::chrono::milliseconds limit) {
  // This request blocks until it is answered or the limit runs out, so `summary` runs it on the
  // blocking pool.
  http_client::ClientRequest request;
  request.url = root + "/api/ps";
  request.total_timeout = limit;
  try {
    auto answer = http_client::Client().send(request);
    if (!answer || !answer->ok()) return {};
    auto ps = ollama::read_ps(answer->body);
    if (!ps) return {};
    // `ps->models` is a member, not a local variable, so without the move the return would copy
    // the whole list.
    return std::move(ps->models);
  } catch (const std::exception&) {  // an address the client refuses to form
    return {};
  }
}

// The lane's own figure: asked only of a ready lane.
boost::asio::awaitable<std::optional<std::uint64_t>> reported_bytes(const LaneReading& lane) {
  // A lane that is down or starting gives no figure, and `summary` falls back to what its
  // processes were measured to hold.
  if (lane.state != LaneReading::State::ready) co_return std::nullopt;
  co_return co_await allocated_bytes(lane.endpoint);
}

}  // namespace

std::string_view owner_name(VramOwner owner) {
  switch (owner) {
    case VramOwner::llm:
      return "llm";
    case VramOwner::tts:
      return "tts";
    case VramOwner::asr:
      return "asr";
    case VramOwner::other:
      return "other";
    case VramOwner::unattributed:
      // Leaves the switch for the return below it, which also covers a value outside the
      // enumerators.
      break;
  }
  return "unattributed";
}

// `ordered_json` keeps keys in the order they are inserted, so the order of these assignments is
// the order of the output.
nlohmann::ordered_json VramItem::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  out["role"] = owner_name(role);
  out["bytes"] = bytes;
  out["unloaded"] = unloaded;
  out["canUnload"] = can_unload;
  out["canLoad"] = can_load;
  out["canReload"] = can_reload;
  return out;
}

nlohmann::ordered_json VramSummary::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["totalUsedBytes"] = total_used_bytes;
  out["totalCapacityBytes"] = total_capacity_bytes;
  // Set before the loop so that a summary without rows still carries an empty array instead of
  // lacking the key.
  out["items"] = nlohmann::ordered_json::array();
  for (const VramItem& item : items) out["items"].push_back(item.to_json());
  return out;
}

boost::asio::awaitable<VramSummary> summary(std::string ollama_address, LaneReading tts, LaneReading asr,
                                            SummarySources sources) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The sources answer independently of one another: all asked at once.
  const std::string root = llm::ollama_root(ollama_address);
  // This `&&` is the awaitable operator: it starts all four and waits for all of them, with no
  // short circuit. The lambdas and `reported_bytes` hold references to `sources`, `root`, `tts`
  // and `asr`, which is sound because these live in this coroutine's frame until the wait is over.
  const auto [machine, tts_reported, asr_reported, models] = co_await (
      runtime::run_blocking([&sources] { return read_machine(sources); }) && reported_bytes(tts) &&
      reported_bytes(asr) && runtime::run_blocking([&] { return loaded_models(root, sources.ollama_limit); }));

  VramSummary out;
  out.total_used_bytes = machine.memory.used_bytes;
  out.total_capacity_bytes = machine.memory.total_bytes;
  std::uint64_t attributed = 0;
  std::set<std::uint32_t> lane_processes;

  for (const auto& [lane, reported, row] :
       {std::tuple{&tts, tts_reported, kTtsRow}, std::tuple{&asr, asr_reported, kAsrRow}}) {
    std::uint64_t measured = 0;
    if (lane->pid) {
      // The whole tree is summed, so memory held by a child of the lane's process counts for the
      // lane.
      const std::set<std::uint32_t> tree = process_tree(*lane->pid, machine.snapshot);
      for (const GpuProcessRow& p : machine.rows) {
        if (tree.contains(p.pid)) measured = saturating_add(measured, p.bytes);
      }
      // Done even when the lane's own figure is used below; otherwise the same processes would be
      // listed again as "other".
      lane_processes.insert(tree.begin(), tree.end());
    }
    // The lane's own figure wins unless it is missing or 0. With 900 MiB reported and 1200 MiB
    // measured, the row shows 900 and the other 300 MiB fall to the leftover, since the lane's
    // processes get no row of their own.
    const std::uint64_t figure = reported && *reported > 0 ? *reported : measured;
    attributed = saturating_add(attributed, figure);
    const bool down = lane->state == LaneReading::State::down;
    std::string name(row.name);
    if (lane->engine) name += " \u00b7 " + *lane->engine;
    // A lane gets its row even at 0 bytes, so that it can be loaded from there. The last four
    // values are unloaded, can_unload, can_load and can_reload: a lane that is down offers load, a
    // starting or ready one offers reload.
    out.items.push_back({std::string(row.id), std::move(name), row.role, figure, down, false, down, !down});
  }

  for (const ollama::PsModel& model : models) {
    attributed = saturating_add(attributed, model.size_vram);
    out.items.push_back({"ollama:" + model.name, model.name, VramOwner::llm, model.size_vram, false, true, false, false});
  }

  for (const GpuProcessRow& p : machine.rows) {
    // A process under the limit is not added to `attributed`, so its memory stays in the leftover:
    // three processes of 20 MiB can together produce a 60 MiB "unattributed" row.
    if (p.bytes < kListedBytes || lane_processes.contains(p.pid)) continue;
    // The runtime's own memory is already in the model rows.
    if (!models.empty() && is_ollama_runtime(p.label)) continue;
    attributed = saturating_add(attributed, p.bytes);
    out.items.push_back({"other:" + std::to_string(p.pid), p.label, VramOwner::other, p.bytes, false, false, false, false});
  }

  // The figures come from different sources and moments, so their sum may exceed the used total;
  // the comparison keeps the unsigned subtraction from wrapping to a huge number.
  const std::uint64_t leftover = out.total_used_bytes > attributed ? out.total_used_bytes - attributed : 0;
  if (leftover >= kListedBytes) {
    out.items.push_back({"unattributed", std::string(kLeftoverName), VramOwner::unattributed, leftover, false, false,
                         false, false});
  }

  // Groups rows by the declaration order of `VramOwner`, largest first within a group. Being
  // stable, the sort leaves rows of equal size in the order they were added.
  std::ranges::stable_sort(out.items, [](const VramItem& a, const VramItem& b) {
    if (a.role != b.role) return a.role < b.role;
    return a.bytes > b.bytes;
  });
  co_return out;
}

}  // namespace dozez::vram
