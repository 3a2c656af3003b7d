/*
 * Enumerates the machine's Vulkan devices in a second run of the program and turns whatever comes
 * back into a DeviceListing. start_process_listing starts a detached thread that runs the child,
 * reads its output through listing_of and hands the result to publish. In the child,
 * print_device_listing fills the same type and writes it with listing_answer, so that writer and
 * read_listing_answer have to change together. Within the daemon a mutex-guarded ProcessListing
 * carries the result to the callers of process_listing, which without a stop word blocks until a
 * started listing has ended.
 */
#include "gpu/device_listing.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "gpu/vulkan_instance.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "runtime/console.hpp"
#include "text/text.hpp"

namespace dozez::gpu {

namespace {

constexpr std::string_view kListedOnTheCpu = " — the miner runs on the CPU";

// How often a making that waits for the listing asks its stop word.
constexpr std::chrono::milliseconds kListingAsks{20};

// Read in both directions, by kind_name and kind_named, so a name written by the child maps back
// to the same kind in the daemon. A new kind needs a row here, or it travels as "other".
constexpr std::pair<DeviceKind, std::string_view> kKinds[] = {{DeviceKind::Discrete, "discrete"},
                                                              {DeviceKind::Integrated, "integrated"},
                                                              {DeviceKind::Virtual, "virtual"},
                                                              {DeviceKind::Other, "other"},
                                                              {DeviceKind::Cpu, "cpu"}};

std::string_view kind_name(DeviceKind kind) {
  for (const auto& [k, name] : kKinds) {
    if (k == kind) return name;
  }
  return "other";
}

std::optional<DeviceKind> kind_named(std::string_view name) {
  for (const auto& [k, n] : kKinds) {
    if (n == name) return k;
  }
  return std::nullopt;
}

// Appends the CPU suffix itself, so callers pass the bare cause. The device list stays empty.
DeviceListing none(std::string why, bool fault = true) {
  DeviceListing listing;
  why += kListedOnTheCpu;
  listing.why_none = std::move(why);
  listing.fault = fault;
  return listing;
}

// %g drops trailing zeros: 10.0 becomes "10 s", 0.5 becomes "0.5 s". Its six significant digits
// fit the buffer even with an exponent.
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// The count becomes a double before the division, which keeps fractions: 1500 ms gives "1.5 s".
std::string seconds_text(std::chrono::milliseconds ms) { return seconds_text(static_cast<double>(ms.count()) / 1000); }

}  // namespace

std::string listing_answer(const DeviceListing& listing) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  if (listing.why_none) {
    answer["none"] = text::repair_utf8(*listing.why_none);
    answer["fault"] = listing.fault;
  } else {
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const DeviceInfo& d : listing.devices) {
      nlohmann::ordered_json device = nlohmann::ordered_json::object();
      device["name"] = text::repair_utf8(d.name);
      device["kind"] = std::string(kind_name(d.kind));
      // Written as null for a usable device, since the reader refuses a device whose "unusable"
      // key is absent.
      device["unusable"] = d.unusable ? nlohmann::ordered_json(text::repair_utf8(*d.unusable)) : nullptr;
      devices.push_back(std::move(device));
    }
    answer["devices"] = std::move(devices);
  }
  return json::write_compact(answer);
}

std::optional<DeviceListing> read_listing_answer(std::string_view line) {
  const auto answer = json::parse_generic(line);
  if (!answer || !answer->is_object()) return std::nullopt;
  DeviceListing listing;
  // Looked for first: a line with both "none" and "devices" counts as a failed listing.
  if (const auto* why = json::member(*answer, "none")) {
    const auto* fault = json::member(*answer, "fault");
    if (!why->is_string() || fault == nullptr || !fault->is_boolean()) return std::nullopt;
    listing.why_none = why->get<std::string>();
    listing.fault = fault->get<bool>();
    return listing;
  }
  const auto* devices = json::member(*answer, "devices");
  if (devices == nullptr || !devices->is_array()) return std::nullopt;
  for (const auto& d : *devices) {
    const auto* name = json::member(d, "name");
    const auto* kind = json::member(d, "kind");
    const auto* unusable = json::member(d, "unusable");
    // One malformed device refuses the whole line; a shortened list would shift the positions of
    // the devices after it.
    if (name == nullptr || !name->is_string() || kind == nullptr || !kind->is_string() || unusable == nullptr ||
        !(unusable->is_null() || unusable->is_string())) {
      return std::nullopt;
    }
    const auto known = kind_named(kind->get<std::string>());
    if (!known) return std::nullopt;
    DeviceInfo info;
    info.name = name->get<std::string>();
    info.kind = *known;
    if (unusable->is_string()) info.unusable = unusable->get<std::string>();
    listing.devices.push_back(std::move(info));
  }
  return listing;
}

DeviceListing listing_of(const std::expected<platform::BoundedRun, std::string>& run,
                         const platform::RunLimits& limits) {
  if (!run) return none("cannot list the Vulkan devices (" + run.error() + ")");
  // The answer is the child's last line; a driver may have printed before it.
  std::string_view out = run->out;
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  const auto lf = out.rfind('\n');
  // Tried before the limits and the exit status, so a complete answer counts even if the child
  // then hung or crashed.
  if (auto answer = read_listing_answer(lf == std::string_view::npos ? out : out.substr(lf + 1))) return *answer;
  // Comes before the exit status, so that a passed limit is named as the cause whatever that
  // status says.
  if (run->overrun) {
    switch (*run->overrun) {
      case platform::Overrun::stalled:
        return none("a Vulkan driver stopped answering while the devices were listed (no progress for " +
                    seconds_text(limits.stall) + ")");
      case platform::Overrun::spent:
        return none("a Vulkan driver kept a core busy while the devices were listed (over " +
                    seconds_text(limits.cpu_seconds) + " of CPU)");
      case platform::Overrun::outlasted:
        return none("listing the Vulkan devices took over " + seconds_text(limits.wall));
    }
  }
  const platform::ExitStatus status = platform::warded_status(run->status);
  if (status.signal != 0) {
    return none("a Vulkan driver crashed while the devices were listed (" + platform::signal_name(status.signal) + ")");
  }
  if (status.code && *status.code != 0) {
    return none("listing the Vulkan devices failed (exit status " + std::to_string(*status.code) + ")");
  }
  // Left for a run that passed no limit and reported neither a signal nor a nonzero code, yet
  // whose last line did not parse.
  return none("listing the Vulkan devices gave no answer");
}

DeviceListing list_in_child(const std::filesystem::path& program, const platform::RunLimits& limits) {
  // The limits go in twice: run_bounded applies them, listing_of quotes the one that was passed.
  return listing_of(platform::run_bounded(program, {std::string(kListingArgument)}, limits), limits);
}

namespace {

[[noreturn]] void print_device_listing() {
  DeviceListing listing;
  auto loader = vulkan::process_loader();
  if (!loader) {
    listing = none("cannot load Vulkan (" + loader.error() + ")");
  } else if (auto instance = vulkan::Instance::create(*loader); !instance) {
    // The Vulkan loader's result when it finds no usable driver: an ordinary state of a machine,
    // hence no fault, and publish reports it as progress.
    if (instance.error().result == VK_ERROR_INCOMPATIBLE_DRIVER) {
      listing = none("no Vulkan driver is installed", false);
    } else {
      listing = none("cannot start Vulkan (" + instance.error().text + ")");
    }
  } else {
    for (VkPhysicalDevice d : (*instance)->physical_devices()) listing.devices.push_back((*instance)->describe(d));
    // Kept: destroying it would unload the drivers, which the exit below leaves undone.
    (void)new std::shared_ptr<vulkan::Instance>(std::move(*instance));
  }
  // On a line of its own, whatever a driver printed before it.
  const std::string line = "\n" + listing_answer(listing) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // _Exit need not flush stdio buffers, so without this the answer could be lost. It also skips
  // static destructors and exit handlers, driver ones included.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

// The drivers load in a child of this process, which stays behind as the warden of whatever they start.
void print_device_listing_and_exit() { platform::run_warded(print_device_listing); }

namespace {

// `mutex` guards both `started` and `listed`. Each changes once and is never reset, so a process
// has one listing for its lifetime.
struct ProcessListing {
  std::mutex mutex;
  std::condition_variable ended;
  bool started = false;
  std::optional<DeviceListing> listed;
};

// Never freed: the listing's thread may still run while the process exits.
ProcessListing& process_state() {
  static auto* const state = new ProcessListing();
  return *state;
}

// Prints before it takes the lock, so the console has the reason before a waiter can act on the
// listing, and no waiter is held up by the output.
void publish(DeviceListing listing) {
  if (listing.why_none) {
    if (listing.fault) {
      console::failure(*listing.why_none);
    } else {
      console::progress(*listing.why_none);
    }
  }
  ProcessListing& state = process_state();
  std::lock_guard lock(state.mutex);
  state.listed = std::move(listing);
  state.ended.notify_all();
}

}  // namespace

void start_process_listing(const std::filesystem::path& program) {
  ProcessListing& state = process_state();
  {
    // Check and set share one lock, so of several concurrent calls one starts the thread. The
    // scope ends before the thread starts because publish, also called in the handler below, takes
    // the same mutex.
    std::lock_guard lock(state.mutex);
    if (state.started) return;
    state.started = true;
  }
  try {
    // The path is captured by value: the detached thread can outlive the caller's reference.
    std::thread listing([program] { publish(list_in_child(program)); });
    // Named before start_process_listing returns, so that it is seen for as long as it lives.
    ::pthread_setname_np(listing.native_handle(), kListingThreadName);
    listing.detach();
  } catch (const std::system_error& e) {
    // The thread could not be created, so the failure is published from here; otherwise
    // process_listing would wait for a result that never comes.
    publish(none("cannot list the Vulkan devices (" + std::string(e.what()) + ")"));
  }
}

std::optional<DeviceListing> process_listing(const StopWord& stop) {
  ProcessListing& state = process_state();
  std::unique_lock lock(state.mutex);
  while (!state.listed) {
    if (!stop) {
      state.ended.wait(lock, [&] { return state.listed.has_value(); });
      break;
    }
    // The stop word is the caller's own code: asked without the lock.
    lock.unlock();
    const bool stopped = stop();
    lock.lock();
    // A listing published while the lock was released wins over a stop said in the same moment.
    if (state.listed) break;
    if (stopped) return std::nullopt;
    state.ended.wait_for(lock, kListingAsks, [&] { return state.listed.has_value(); });
  }
  return state.listed;
}

}  // namespace dozez::gpu
