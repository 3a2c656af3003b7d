#include "sidecar/registry.hpp"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/console.hpp"
#include "runtime/once.hpp"
#include "settings/daemon_json.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/leftovers.hpp"
#include "sidecar/warm_up.hpp"
#include "store/files.hpp"

namespace dozez::sidecar {

namespace {

runtime::Once<SidecarRegistry>& the_registry() {
  static auto* one = new runtime::Once<SidecarRegistry>("sidecar::init");
  return *one;
}

SidecarState boot_state(const fs::path& data_dir, SidecarLane lane, const std::optional<settings::LaneCfg>& cfg,
                        runtime::Clock::time_point now) {
  SidecarState state;
  state.log_path = log_path(data_dir, lane);
  state.cfg = cfg;
  state.last_use = now;
  return state;
}

std::string_view found_text(const std::optional<settings::LaneCfg>& cfg) {
  return cfg ? "managed" : "not found — unmanaged";
}

nlohmann::json lane_json(const std::optional<settings::LaneCfg>& cfg) {
  return cfg ? nlohmann::json(cfg->to_json()) : nlohmann::json(nullptr);
}

// Both lanes into the file's root, every other key kept.
std::expected<void, std::string> write_lanes(const fs::path& data_dir, const settings::DaemonConfig& lanes) {
  return daemon_json::modify(data_dir, [&](nlohmann::json& root) -> std::expected<void, std::string> {
    root["tts"] = lane_json(lanes.tts);
    root["asr"] = lane_json(lanes.asr);
    return {};
  });
}

settings::DaemonConfig discover_both(const fs::path& data_dir) {
  return {discover_lane(data_dir, SidecarLane::tts, kTtsPort, kBootIdleSecs),
          discover_lane(data_dir, SidecarLane::asr, kAsrPort, kBootIdleSecs)};
}

}  // namespace

SidecarRegistry::SidecarRegistry(fs::path data_dir, const settings::DaemonConfig& settled,
                                 std::shared_ptr<runtime::Clock> clock)
    : data_dir_(std::move(data_dir)), clock_(std::move(clock)) {
  const auto now = clock_->now();
  tts_ = boot_state(data_dir_, SidecarLane::tts, settled.tts, now);
  asr_ = boot_state(data_dir_, SidecarLane::asr, settled.asr, now);
}

namespace {

settings::DaemonConfig settle(const fs::path& data_dir) {
  std::error_code ignored;
  fs::create_directories(log_dir(data_dir), ignored);

  const fs::path file = daemon_json::path(data_dir);
  auto text = store::read_file(file, store::kRecordLimit);
  if (!text && text.error().missing()) {
    settings::DaemonConfig found = discover_both(data_dir);
    if (auto written = write_lanes(data_dir, found); !written) {
      console::failure("could not write daemon.json: " + written.error());
    } else {
      console::progress("wrote " + file.string() + " (tts: " + std::string(found_text(found.tts)) +
                        ", asr: " + std::string(found_text(found.asr)) + ")");
    }
    return found;
  }
  if (!text) {
    // Replacing a file we cannot read would lose every other subsystem's settings.
    console::failure("daemon.json " + text.error().why + " — leaving it as it is; engines found now stay in memory");
    return discover_both(data_dir);
  }

  auto parsed = settings::DaemonConfig::deserialize(*text);
  if (!parsed) {
    console::failure("daemon.json is malformed (" + parsed.error().message + ") — sidecars unmanaged until fixed");
    return {};
  }

  settings::DaemonConfig settled = std::move(*parsed);
  bool healed = false;
  bool redeclared = false;
  for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
    auto& cfg = lane == SidecarLane::tts ? settled.tts : settled.asr;
    if (cfg) {
      // The engine may have been replaced since the copy was written (an upgrade, an engine pack).
      settings::LaneCfg fresh = with_declaration(lane, *cfg);
      redeclared = redeclared || fresh != *cfg;
      cfg = std::move(fresh);
      continue;
    }
    cfg = discover_lane(data_dir, lane, default_port(lane), kBootIdleSecs);
    healed = healed || cfg.has_value();
  }
  if (healed || redeclared) {
    if (auto written = write_lanes(data_dir, settled); !written) {
      console::failure("could not write daemon.json: " + written.error());
    } else {
      if (healed) console::progress("engines discovered on boot — lanes healed into daemon.json");
      if (redeclared) console::progress("engines declare themselves differently now — lanes updated in daemon.json");
    }
  }
  return settled;
}

// One line for each lane whose engine's declaration is damaged, at every start while it stays so.
void name_damaged_declarations(const settings::DaemonConfig& lanes) {
  for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
    const auto& cfg = lane == SidecarLane::tts ? lanes.tts : lanes.asr;
    if (!cfg) continue;
    if (const auto fault = declaration_fault(lane, *cfg)) {
      const std::string name(lane_name(lane));
      console::failure("the " + name + " engine's declaration is damaged — " + *fault + " — the " + name +
                       " lane won't start until it is repaired");
    }
  }
}

}  // namespace

settings::DaemonConfig settle_lanes(const fs::path& data_dir) {
  settings::DaemonConfig settled = settle(data_dir);
  name_damaged_declarations(settled);
  return settled;
}

void init(const fs::path& data_dir, std::shared_ptr<runtime::Clock> clock) {
  if (the_registry().ready()) return;
  // Engines an earlier run of this daemon left would hold the ports and never be its own.
  for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) end_leftovers(data_dir, lane);
  const settings::DaemonConfig settled = settle_lanes(data_dir);
  the_registry().init(data_dir, settled, std::move(clock));
}

SidecarRegistry& registry() { return the_registry().get(); }

bool has_download_consent(const SidecarRegistry& registry, SidecarLane lane) {
  return has_download_consent(registry.data_dir(), lane);
}

void record_download_consent(const SidecarRegistry& registry, SidecarLane lane) {
  record_download_consent(registry.data_dir(), lane);
}

}  // namespace dozez::sidecar
