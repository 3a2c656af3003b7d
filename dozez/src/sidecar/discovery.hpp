#pragma once
// Where a lane's engine is installed and how it is launched: the search of the app directory
// and the sibling application's folder, and the configuration in force at a start.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/daemon_config.hpp"
#include "sidecar/lane_state.hpp"

namespace dozez::sidecar {

class SidecarRegistry;
namespace fs = std::filesystem;

// What an engine says of itself in "<engine name>.engine.json" beside its program: its name,
// whether it fetches models when it starts, whether it holds GPU memory. All three keys are
// required.
struct EngineDeclaration {
  std::string engine;
  bool downloads_models = true;
  bool uses_gpu = true;

  static constexpr std::string_view kName = "EngineDeclaration";
  void fields(auto& f) {
    f.required("engine", engine);
    f.required("downloadsModels", downloads_models);
    f.required("usesGpu", uses_gpu);
  }
};

// A declaration is a small regular file; anything larger is refused unread.
inline constexpr std::size_t kDeclarationLimit = 64 * 1024;

// "vesks-tts-sidecar.engine.json" or "vesks-asr-sidecar.engine.json".
std::string declaration_file_name(SidecarLane lane);

// The declaration in `file`: none when nothing is there; the fault, "<file>: <why>", when what
// is there is no declaration (not JSON or cut off, with the reader's error; a key missing or of
// the wrong type, named; a folder, a FIFO, a device, a file over kDeclarationLimit, an unreadable
// file). Never waits on a FIFO and never reads more than the limit. Blocks (one small read).
std::expected<std::optional<EngineDeclaration>, std::string> read_declaration(const fs::path& file);

// The declaration file beside the command's program: none for a bare name (looked up in PATH at
// the launch, so no folder to look beside) or an empty command.
std::optional<fs::path> declaration_path(SidecarLane lane, const settings::LaneCfg& cfg);

// `cfg` with what the engine beside its program (the command's first word, when it names a folder)
// declares now: its name, model needs and GPU use. Without a declaration there (a command set by
// hand, a declaration removed) the three are cleared, which counts as an engine that fetches its
// models and holds GPU memory. A damaged declaration changes nothing: the lane will not start
// while it stays so (declaration_fault). Read afresh on every call, so an engine replaced in place
// (an upgrade, an engine pack unpacked over it) is known by what it says of itself now. Blocks
// (one small file read).
settings::LaneCfg with_declaration(SidecarLane lane, settings::LaneCfg cfg);

// Why the declaration beside the command's program is no declaration ("<file>: <why>"); none when
// it reads or is not there. Blocks (one small file read).
std::optional<std::string> declaration_fault(SidecarLane lane, const settings::LaneCfg& cfg);

// The port of the lane's endpoint (the text after its last ":", or all of it): ASCII digits with
// one optional leading "+", at most 65535; the lane's default port otherwise.
std::uint16_t lane_port(SidecarLane lane);

// program --port <port> --host 127.0.0.1 --logs-dir <data>/logs
std::vector<std::string> base_command(std::uint16_t port, const fs::path& data_dir, const std::string& program);

// A launch command for the lane's engine, found by testing at most nine paths, in order: the
// packaged engine under <app>/sidecars/<lane> (then its "dist" variant), else a source tree there
// or in the sibling application's backend with an interpreter from either. The declaration beside
// the program, when there is one, goes into the configuration. None when nothing is installed.
// Nothing is remembered between calls.
std::optional<settings::LaneCfg> discover_lane(const fs::path& data_dir, SidecarLane lane, std::uint16_t port,
                                               std::uint64_t idle_secs);

// The lane's configuration in <data>/daemon.json when the file reads as a valid configuration
// and names one for the lane; else `current`. Either with its engine's declaration read afresh
// (with_declaration). An edit of the file takes effect at the next start.
std::optional<settings::LaneCfg> lane_config(const SidecarRegistry& registry, SidecarLane lane,
                                             const std::optional<settings::LaneCfg>& current);

}  // namespace dozez::sidecar
