#pragma once
// Node discovery that finds exactly the given bitcoin.conf and never runs a program.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/node_conf.hpp"

namespace dozez::testing {

inline chain::NodeDirSources node_dir_at(std::string conf) {
  chain::NodeDirSources sources;
  sources.env = [conf = std::move(conf)](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VESKS_NODE_CONF") return conf;
    return std::nullopt;
  };
  sources.run_capture = [](const std::vector<std::string>&) -> std::optional<std::string> { return std::nullopt; };
  return sources;
}

}  // namespace dozez::testing
