// The repository's speech engine installed where the lanes' search looks, as `make run` puts it:
// the program and its declaration in <app>/sidecars/<lane>/<engine name>/.
#pragma once

#include <filesystem>

#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/warm_up.hpp"

namespace dozez::testing {

// The engine's folder.
inline std::filesystem::path install_engine(const std::filesystem::path& app, sidecar::SidecarLane lane,
                                            const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  const fs::path folder = app / "sidecars" / sidecar::lane_name(lane) / sidecar::engine_name(lane);
  fs::create_directories(folder);
  fs::copy_file(program, folder / sidecar::engine_executable(lane));
  const std::string declaration = sidecar::declaration_file_name(lane);
  fs::copy_file(program.parent_path() / declaration, folder / declaration);
  return folder;
}

}  // namespace dozez::testing
