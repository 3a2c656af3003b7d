/*
 * Maps VESKS_AUTOSTOP to the two watch flags; both overloads share one template and differ only in
 * the chain-mode reader they hand it.
 */
#include "autostop/mode.hpp"

#include <string>

#include "chain/chain_window.hpp"
#include "runtime/env.hpp"
#include "text/text.hpp"

namespace dozez::autostop {

namespace {

template <class ReadChainMode>
Mode read_mode(ReadChainMode chain_mode) {
  const std::string value = env::get("VESKS_AUTOSTOP").value_or("");
  // Plain substring search: "browser,node" sets both flags, while "ALL" or "11" sets neither.
  const bool all = value.find("all") != std::string::npos || text::trim_white_space(value) == "1";
  Mode m;
  m.browser = all || value.find("browser") != std::string::npos;
  const bool node_wanted = all || value.find("node") != std::string::npos;
  m.node = node_wanted && chain_mode() == chain_window::ChainMode::Node;
  return m;
}

}  // namespace

Mode mode(const std::filesystem::path& data_dir) {
  return read_mode([&] { return chain_window::chain_mode(data_dir); });
}

Mode mode() {
  return read_mode([] { return chain_window::chain_mode(); });
}

}  // namespace dozez::autostop
