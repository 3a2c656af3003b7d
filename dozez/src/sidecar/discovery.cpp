#include "sidecar/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "asr/transcribe.hpp"
#include "json/record.hpp"
#include "platform/fd.hpp"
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
  // What is not a regular file is refused unopened: the open of a device may do something. The
  // type is checked again on what was opened, in case the entry was replaced in between; without
  // O_NONBLOCK a FIFO put there would hold the open until a writer came.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    const int err = errno;
    // Nothing there. A link to nothing is there, and broken.
    if (err == ENOTDIR || (err == ENOENT && !store::entry_exists(file))) return std::nullopt;
    return fault("cannot be read (" + platform::errno_text(err) + ")");
  }
  auto not_regular = [&fault](mode_t mode) -> std::optional<std::unexpected<std::string>> {
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode)) return fault("is a folder, not a file");
    if (S_ISFIFO(mode)) return fault("is a FIFO, not a regular file");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return fault("is a device, not a regular file");
    return fault("is not a regular file");
  };
  if (auto refused = not_regular(st.st_mode)) return std::move(*refused);
  platform::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fault("cannot be read (" + platform::errno_text(errno) + ")");
  if (::fstat(fd.get(), &st) != 0) return fault("cannot be read (" + platform::errno_text(errno) + ")");
  if (auto refused = not_regular(st.st_mode)) return std::move(*refused);
  const std::string too_large = "is larger than " + std::to_string(kDeclarationLimit / 1024) + " KiB";
  if (static_cast<std::uint64_t>(st.st_size) > kDeclarationLimit) return fault(too_large);
  // One byte past the limit tells a file that grew since the check.
  std::string text(kDeclarationLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fault("cannot be read (" + platform::errno_text(errno) + ")");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kDeclarationLimit) return fault(too_large);
  text.resize(got);
  auto declared = json::read<EngineDeclaration>(text);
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
  if (auto text = store::read_file(daemon_json::path(registry.data_dir()))) {
    if (auto parsed = settings::DaemonConfig::deserialize(*text)) {
      auto& configured = lane == SidecarLane::tts ? parsed->tts : parsed->asr;
      if (configured) chosen = std::move(configured);
    }
  }
  if (!chosen) return std::nullopt;
  return with_declaration(lane, std::move(*chosen));
}

}  // namespace dozez::sidecar
