#pragma once
// owed-scans.json in a Vesk's folder: the Vesk's addresses whose coins from before the node's
// watch wallet watched them are still to be looked up, so that a failed or interrupted look-up,
// or a rescan the node refuses, never loses them:
//   {"owed": [{"address": …, "found": [ … ], "history": true, "read": {"hash": …, "height": …},
//              "scanned": false}, …]}
// "scanned" false: imported (or about to be) and not yet looked up in the UTXO set; true: looked
// up, `found` holding the scan's rows of the outputs the wallet did not list yet. "history" true
// (absent: false): the wallet has not yet been shown the address's past, every block from the
// Vesk's creation on, as far as the node said; "read" (absent: none yet) the blocks the node said
// it read of that past, from its first through `height`, whose block had `hash` when it was
// asked. An "asked" an older version wrote is passed over. An address leaves the file once it is
// scanned, the wallet lists all it found and its past is shown.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/files.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kOwedScansFile = "owed-scans.json";
// A few addresses with the rows of what a scan found at them: room for many thousand outputs.
inline constexpr std::uint64_t kOwedScansLimit = std::uint64_t{16} << 20;

// The blocks of an address's past the node said its wallet read: from the first through
// `height`, whose block's hash was `hash`.
struct PastRead {
  std::uint64_t height = 0;
  std::string hash;
  friend bool operator==(const PastRead&, const PastRead&) = default;
};

struct OwedScan {
  std::string address;
  bool scanned = false;
  nlohmann::json found = nlohmann::json::array();  // rows as the node's scan gave them
  bool history = false;
  std::optional<PastRead> read;  // with `history` only
  friend bool operator==(const OwedScan&, const OwedScan&) = default;
};
using OwedScans = std::vector<OwedScan>;

// A missing file reads as nothing owed. A damaged one (no regular file, too large, text that does
// not read as the record) has been moved aside with its console line, and the caller must assume
// any address may be owed a look-up; one not read just now is left where it is, to be read again
// later (LoadError).
std::expected<OwedScans, LoadError> load_owed_scans(const fs::path& file);

// Reads `file`, lets `change` alter what it holds and writes the result back, under one lock of
// the process for every such file, so that the changes of several tasks (and of the Worlds of
// one Vesk) never undo each other; `change` runs under that lock. A damaged file counts as
// holding nothing (moved aside as load_owed_scans does); one that cannot be read just now is
// neither changed nor written over. The error text. File work.
std::expected<void, std::string> change_owed_scans(const fs::path& file,
                                                   const std::function<void(OwedScans&)>& change);

}  // namespace dozez::store
