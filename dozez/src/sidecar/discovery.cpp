#include "sidecar/discovery.hpp"

#include <system_error>

#include "asr/transcribe.hpp"
#include "json/record.hpp"
#include "settings/daemon_json.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/registry.hpp"
#include "sidecar/warm_up.hpp"
#include "store/files.hpp"
#include "voice/synthesis.hpp"

namespace dozez::sidecar {

namespace {

// Something, file or folder, is there; a path that cannot be inspected counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

fs::path venv_python(const fs::path& root) {
#ifdef _WIN32
  return root / ".venv" / "Scripts" / "python.exe";
#else
  return root / ".venv" / "bin" / "python";
#endif
}

}  // namespace

std::string declaration_file_name(SidecarLane lane) { return engine_name(lane) + ".engine.json"; }

std::expected<std::optional<EngineDeclaration>, std::string> read_declaration(const fs::path& file) {
  auto fault = [&file](std::string_view why) { return std::unexpected(path_text(file) + ": " + std::string(why)); };
  auto text = store::read_file(file, kDeclarationLimit);
  if (!text) {
    if (text.error().missing()) return std::nullopt;
    return fault(text.error().why);
  }
  auto declared = json::read<EngineDeclaration>(*text);
  if (!declared) return fault(declared.error().message);
  return std::optional<EngineDeclaration>(std::move(*declared));
}

std::optional<fs::path> declaration_path(SidecarLane lane, const settings::LaneCfg& cfg) {
  if (cfg.cmd.empty() || !fs::path(cfg.cmd.front()).has_parent_path()) return std::nullopt;
  return fs::path(cfg.cmd.front()).parent_path() / declaration_file_name(lane);
}

settings::LaneCfg with_declaration(SidecarLane lane, settings::LaneCfg cfg) {
  std::optional<EngineDeclaration> declared;
  if (const auto file = declaration_path(lane, cfg)) {
    auto read = read_declaration(*file);
    // What the configuration holds stays until the declaration reads again; the lane is refused
    // its start meanwhile.
    if (!read) return cfg;
    declared = std::move(*read);
  }
  cfg.engine.reset();
  cfg.downloads_models.reset();
  cfg.uses_gpu.reset();
  if (declared) {
    cfg.engine = std::move(declared->engine);
    cfg.downloads_models = declared->downloads_models;
    cfg.uses_gpu = declared->uses_gpu;
  }
  return cfg;
}

std::optional<std::string> declaration_fault(SidecarLane lane, const settings::LaneCfg& cfg) {
  const auto file = declaration_path(lane, cfg);
  if (!file) return std::nullopt;
  auto read = read_declaration(*file);
  if (read) return std::nullopt;
  return std::move(read.error());
}

std::uint16_t lane_port(SidecarLane lane) {
  const std::string endpoint = lane == SidecarLane::tts ? voice::endpoint() : asr::endpoint();
  const auto colon = endpoint.rfind(':');
  const std::string_view tail =
      colon == std::string::npos ? std::string_view(endpoint) : std::string_view(endpoint).substr(colon + 1);
  return parse_port(tail).value_or(default_port(lane));
}

std::vector<std::string> base_command(std::uint16_t port, const fs::path& data_dir, const std::string& program) {
  return {program, "--port", std::to_string(port), "--host", "127.0.0.1", "--logs-dir", path_text(log_dir(data_dir))};
}

std::optional<settings::LaneCfg> discover_lane(const fs::path& data_dir, SidecarLane lane, std::uint16_t port,
                                               std::uint64_t idle_secs) {
  const auto app = app_dir(data_dir);
  const auto sibling = sibling_dir(data_dir);
  const std::string name(lane_name(lane));
  std::optional<fs::path> lane_dir;
  if (app) lane_dir = *app / "sidecars" / name;

  if (lane_dir) {
    const std::string engine = engine_name(lane);
    for (const fs::path& program : {*lane_dir / engine / engine_executable(lane),
                                    *lane_dir / "dist" / engine / engine_executable(lane)}) {
      if (!present(program)) continue;
      const fs::path folder = program.has_parent_path() ? program.parent_path() : *lane_dir;
      return with_declaration(lane, {base_command(port, data_dir, path_text(program)), path_text(folder), idle_secs});
    }
  }

  std::optional<fs::path> backend;
  if (sibling) backend = *sibling / "backend" / name;
  std::optional<fs::path> root;
  bool from_sibling = false;
  if (lane_dir && present(*lane_dir / "sidecar" / "__main__.py")) {
    root = lane_dir;
  } else if (backend && present(*backend / "sidecar" / "__main__.py")) {
    root = backend;
    from_sibling = true;
  }
  if (!root) return std::nullopt;

  std::optional<fs::path> interpreter;
  if (present(venv_python(*root))) {
    interpreter = venv_python(*root);
  } else if (backend && present(venv_python(*backend))) {
    interpreter = venv_python(*backend);
  }
  if (!interpreter) return std::nullopt;

  std::vector<std::string> cmd = base_command(port, data_dir, path_text(*interpreter));
  cmd.insert(cmd.begin() + 1, {"-m", "sidecar"});
  if (from_sibling) {
    cmd.emplace_back("--voices-dir");
    cmd.push_back(path_text(*sibling / "app" / "voices"));
  }
  return with_declaration(lane, {std::move(cmd), path_text(*root), idle_secs});
}

std::optional<settings::LaneCfg> lane_config(const SidecarRegistry& registry, SidecarLane lane,
                                             const std::optional<settings::LaneCfg>& current) {
  std::optional<settings::LaneCfg> chosen = current;
  if (auto text = store::read_file(daemon_json::path(registry.data_dir()), store::kRecordLimit)) {
    if (auto parsed = settings::DaemonConfig::deserialize(*text)) {
      auto& configured = lane == SidecarLane::tts ? parsed->tts : parsed->asr;
      if (configured) chosen = std::move(configured);
    }
  }
  if (!chosen) return std::nullopt;
  return with_declaration(lane, std::move(*chosen));
}

}  // namespace dozez::sidecar
