#pragma once
// The machine's Vulkan devices, listed in a child process: the daemon's own program run again with
// kListingArgument. Listing them makes the loader load every installed driver in calls that
// nothing ends halfway, so a driver that hangs there, aborts or crashes stalls or ends that child,
// never the daemon, which serves meanwhile; the miner then runs on the CPU and the console says
// why, once. The child answers with one line of JSON on its standard output, which the daemon
// reads as it reads a peer's answer.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/device_source.hpp"
#include "gpu/stop_word.hpp"
#include "platform/bounded_run.hpp"

namespace dozez::gpu {

// The argument that makes the daemon's program list the devices and exit.
inline constexpr std::string_view kListingArgument = "--list-vulkan-devices";
// The name of the daemon's thread that waits for the listing child, from its start until the
// listing is published, its pipe closed.
inline constexpr const char* kListingThreadName = "dozez-gpu-list";

// A healthy listing takes a fraction of a second of CPU, seconds of real time on a busy machine.
// One that uses no CPU for 5 s waits on a driver that stopped answering, one past 10 s of CPU is
// caught in a loop, and none needs a minute.
inline constexpr platform::RunLimits kListingLimits{std::chrono::seconds(5), 10.0, std::chrono::seconds(60)};

// What a listing found.
struct DeviceListing {
  std::vector<DeviceInfo> devices;  // in the loader's order
  // Why no device of the machine is used, as the console says it (once); nothing when the
  // listing went well, devices or none.
  std::optional<std::string> why_none;
  // `why_none` is a fault (a broken loader, a driver that failed, hung or crashed), not a machine
  // that simply has no Vulkan driver.
  bool fault = false;

  friend bool operator==(const DeviceListing&, const DeviceListing&) = default;
};

// The child's side: lists the devices through the loader in a child of its own, whose warden
// (platform::run_warded) ends whatever the drivers start once the listing or the daemon has ended;
// writes the answer to standard output and ends with status 0, leaving the drivers loaded:
// unloading them is no part of listing them.
[[noreturn]] void print_device_listing_and_exit();

// The child's answer line for `listing`, and what the daemon reads of such a line: nothing for a
// line that is not one (no JSON, a field missing or of the wrong type, an unknown kind).
std::string listing_answer(const DeviceListing& listing);
std::optional<DeviceListing> read_listing_answer(std::string_view line);

// What the daemon makes of a listing's run: the answer on the last line of its output when it
// reads, however the child ended; else why there was none, a fault: the limit of `limits` it
// passed, the signal that ended it or its warded work (a driver's crash or abort), its exit
// status, or `run`'s error when it could not be started.
DeviceListing listing_of(const std::expected<platform::BoundedRun, std::string>& run,
                         const platform::RunLimits& limits);

// Lists the devices in a child running `program` with kListingArgument under `limits`. Blocks.
DeviceListing list_in_child(const std::filesystem::path& program,
                            const platform::RunLimits& limits = kListingLimits);

// Starts the process's listing, list_in_child over `program` on a thread of its own, unless it was
// started already; why no device is used goes to the console then (a fault as a failure, a machine
// without a driver as progress). The daemon starts it once the stop signals are caught.
void start_process_listing(const std::filesystem::path& program = platform::own_program());

// The process's listing once it has ended, waited for with `stop` asked every 20 ms; nothing once
// `stop` said stop. Only start_process_listing starts it.
std::optional<DeviceListing> process_listing(const StopWord& stop = {});

}  // namespace dozez::gpu
