/*
 * Turns a lane's configured command into a running engine: opens its log, builds the spawn
 * options, starts the process and records it for later clean-up. Failures up to and including the
 * spawn come back as text; once the process runs, a failed record is only printed and the child is
 * still returned.
 */
#include "sidecar/launch.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "runtime/env.hpp"
#include "sidecar/leftovers.hpp"
#include "sidecar/models.hpp"

namespace dozez::sidecar {

namespace {

std::chrono::milliseconds launch_hold() {
  const auto value = env::get("VESKS_LAUNCH_HOLD_MS");
  if (!value) return std::chrono::milliseconds(0);
  unsigned ms = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), ms);
  // The whole value must be a number in range: "250" holds for 250 ms, while "250ms", "-1" and
  // "60001" give no hold.
  if (error != std::errc() || end != value->data() + value->size() || ms > 60'000) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::expected<platform::Child, std::string> spawn_process(SidecarLane lane, const settings::LaneCfg& cfg,
                                                          const std::filesystem::path& log_path) {
  if (cfg.cmd.empty()) return std::unexpected(std::string("launch command is empty"));
  auto out = platform::FileHandle::open_append(log_path);
  if (!out) return std::unexpected("cannot open sidecar log: " + out.error());
  auto err = out->duplicate();
  if (!err) return std::unexpected("cannot clone log handle: " + err.error());

  platform::SpawnOptions options;
  options.program = cfg.cmd.front();
  options.args.assign(cfg.cmd.begin() + 1, cfg.cmd.end());
  // Appended after the configured words, so the command line still begins with cfg.cmd, which
  // free_port compares to recognise the lane's engine.
  if (lane == SidecarLane::asr) {
    options.args.emplace_back("--model-size");
    options.args.push_back(asr_model_size());
  }
  options.cwd = cfg.cwd;
  options.in = platform::Stdio::null();
  options.out = platform::Stdio::to(std::move(*out));
  options.err = platform::Stdio::to(std::move(*err));
  options.hidden = true;  // no console window, no terminal signals
  // The engine ends with the daemon, however the daemon ends; what it starts itself carries the
  // mark by which a later run finds it (sidecar/leftovers.hpp).
  options.end_with_parent = true;
  options.hold_after_fork = launch_hold();
  // One mark goes into both the environment and the record; end_leftovers finds processes by
  // matching the two.
  const std::string mark = new_mark();
  options.env.emplace_back(kMarkVariable, mark);
  auto child = platform::spawn(std::move(options));
  if (!child) return std::unexpected("could not launch (" + cfg.cmd.front() + "): " + child.error());
  write_record(log_path, {static_cast<std::uint64_t>(child->pid()), static_cast<std::uint64_t>(::getpid()), mark});
  return std::move(*child);
}

}  // namespace dozez::sidecar
