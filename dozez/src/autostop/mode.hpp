#pragma once
// Which autostop watches VESKS_AUTOSTOP asks for: the browser watch (the daemon ends once no
// event stream has been open for a while) and the node watch (it ends when the node does).
// Read afresh on every call.
#include <filesystem>

namespace dozez::autostop {

struct Mode {
  bool browser = false;
  bool node = false;  // only ever true in the "node" chain mode: otherwise there is no node
  friend bool operator==(const Mode&, const Mode&) = default;
};

// "all" anywhere in the value, or the value trimmed to "1", asks for both; "browser" and "node"
// anywhere ask for one each (case counts). Unset or not UTF-8: neither. The chain mode is read
// (from `data_dir`'s daemon.json unless VESKS_CHAIN is set) only when the node watch is asked for.
Mode mode(const std::filesystem::path& data_dir);
// The same with the daemon's data directory.
Mode mode();

}  // namespace dozez::autostop
