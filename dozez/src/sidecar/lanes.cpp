/*
 * Holds the per-lane constants and derives each path from the data directory. The path functions
 * work on the text alone, so a relative data directory gives relative results; only the consent
 * functions touch the disk. Consent is the marker file's presence, so once recorded it lasts
 * across runs.
 */
#include "sidecar/lanes.hpp"

#include <system_error>

#include "runtime/console.hpp"
#include "sidecar/warm_up.hpp"
#include "store/files.hpp"
#include "text/text.hpp"

namespace dozez::sidecar {

namespace {

bool is_tts(SidecarLane lane) { return lane == SidecarLane::tts; }

// The lexical parent, or none when the path has no last component to drop.
std::optional<fs::path> lexical_parent(const fs::path& path) {
  // A root such as "/" has nothing to drop; without this test parent_path would give back the root
  // itself.
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  fs::path trimmed = path;
  // "data/" names the same folder as "data".
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  if (!trimmed.has_relative_path()) return std::nullopt;
  return trimmed.parent_path();
}

}  // namespace

std::uint16_t default_port(SidecarLane lane) { return is_tts(lane) ? kTtsPort : kAsrPort; }

std::string_view log_file_name(SidecarLane lane) { return is_tts(lane) ? "tts-sidecar.log" : "asr-sidecar.log"; }

std::uint64_t on_demand_idle_secs(SidecarLane lane) { return is_tts(lane) ? 600 : 300; }

std::uint64_t needed_free_mib(SidecarLane lane) { return is_tts(lane) ? 6000 : 1300; }

std::string engine_name(SidecarLane lane) { return "vesks-" + std::string(lane_name(lane)) + "-sidecar"; }

std::string engine_executable(SidecarLane lane) {
#ifdef _WIN32
  return engine_name(lane) + ".exe";
#else
  return engine_name(lane);
#endif
}

fs::path log_dir(const fs::path& data_dir) { return data_dir / "logs"; }

fs::path log_path(const fs::path& data_dir, SidecarLane lane) { return log_dir(data_dir) / log_file_name(lane); }

std::optional<fs::path> app_dir(const fs::path& data_dir) { return lexical_parent(data_dir); }

std::optional<fs::path> sibling_dir(const fs::path& data_dir) {
  const auto app = app_dir(data_dir);
  if (!app) return std::nullopt;
  // From "/srv/app/data" the app is "/srv/app" and the result "/srv/Pellan Desk"; from a bare
  // "data" the app is the empty path, which has no parent, so the answer is none.
  const auto above = lexical_parent(*app);
  if (!above) return std::nullopt;
  return *above / kSiblingFolder;
}

fs::path consent_marker_path(const fs::path& data_dir, SidecarLane lane) {
  return data_dir / (std::string(kConsentMarkerPrefix) + std::string(lane_name(lane)));
}

bool has_download_consent(const fs::path& data_dir, SidecarLane lane) {
  std::error_code ec;
  // With the error code a failed lookup does not throw and reads as no consent.
  return fs::exists(consent_marker_path(data_dir, lane), ec);
}

void record_download_consent(const fs::path& data_dir, SidecarLane lane) {
  auto written = store::write_atomic(consent_marker_path(data_dir, lane), "1");
  if (!written) console::failure("could not record download consent: " + written.error().message());
}

// Not reversible once a byte was replaced: the text may no longer name the file.
std::string path_text(const fs::path& path) { return text::repair_utf8(path.native()); }

}  // namespace dozez::sidecar
