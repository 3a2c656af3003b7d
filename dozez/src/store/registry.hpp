#pragma once
// The registry "vesks.json" in the data directory: the Vesks of this machine in registry
// order (the order worlds are opened and listed). Rows are appended, or a registry of one row
// replaces the file; the melt removes rows; nothing reorders or edits a row in place.
//
// A registry that exists but does not read (unreadable, bad JSON, a bad row) reads as empty
// for listing, but is never written over: save_registry and update_registry refuse and leave
// the file for the owner to mend, since writing would unregister every Vesk it holds.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kRegistryFile = "vesks.json";

// One row. Written with the keys in this order.
struct VeskEntry {
  std::string id;               // also the name of its folder under "vesks"
  std::uint32_t index = 0;      // HD account of its key (its oracle key: index + 1,000,000)
  bool legacy_oracle = false;   // carried over from the flat layout: uses the keystore's oracle key

  // `id` and `index` required, `legacy_oracle` optional (false), other keys ignored.
  static constexpr std::string_view kName = "VeskEntry";
  void fields(auto& f) {
    f.required("id", id);
    f.required("index", index);
    f.defaulted("legacy_oracle", legacy_oracle);
  }

  friend bool operator==(const VeskEntry&, const VeskEntry&) = default;
};

nlohmann::ordered_json to_json(const VeskEntry& entry);

// The written form: pretty, two-space indent, no line end after the closing bracket; "[]" when
// empty.
std::string registry_text(const std::vector<VeskEntry>& entries);

// The rows, or the empty list when the file is missing, unreadable or damaged. Never writes.
std::vector<VeskEntry> load_registry(const fs::path& data_dir);

// The rows (empty when the file is missing), or the reason the file cannot be used:
// "vesks.json {why it does not read}" (store::ReadError) or "vesks.json is damaged: {reader error}".
std::expected<std::vector<VeskEntry>, std::string> read_registry(const fs::path& data_dir);

// read_registry for a request that must not go on without the rows: a want of descriptors or
// memory is thrown as std::system_error (the daemon was short, the registry is not at fault).
std::expected<std::vector<VeskEntry>, std::string> read_registry_checked(const fs::path& data_dir);

// Replaces the registry with `entries`. Refuses, with a console line and the file untouched,
// when the registry on disk exists but cannot be read (see above); otherwise fails only with
// "cannot write vesks.json: {os error}".
[[nodiscard]] std::expected<void, std::string> save_registry(const fs::path& data_dir,
                                                             const std::vector<VeskEntry>& entries);

// Reads the rows, lets `change` edit them, and saves them, all under the registry's
// process-wide lock so that two updates never lose one another. `change` answers true to save,
// false to leave the file as it is, or an error, which is returned with nothing written. A
// registry that does not read is refused as by save_registry. Returns the rows as they stand.
// `change` runs under the lock: it must not touch the registry itself or take another file's
// lock.
using RegistryChange =
    std::function<std::expected<bool, std::string>(std::vector<VeskEntry>&)>;
std::expected<std::vector<VeskEntry>, std::string> update_registry(const fs::path& data_dir,
                                                                   const RegistryChange& change);

// save_registry and update_registry for a request that must not take the daemon's passing want
// for the registry's refusal: a want of descriptors or memory, reading or writing, is thrown as
// std::system_error with the file untouched.
[[nodiscard]] std::expected<void, std::string> save_registry_checked(const fs::path& data_dir,
                                                                     const std::vector<VeskEntry>& entries);
std::expected<std::vector<VeskEntry>, std::string> update_registry_checked(const fs::path& data_dir,
                                                                           const RegistryChange& change);

// Copies of the rows whose folder <data>/vesks/<id> exists, in order. A row whose id is not a
// plain folder name has no folder.
std::vector<VeskEntry> existing_entries(const fs::path& data_dir,
                                        const std::vector<VeskEntry>& entries);

// The rows without every row whose id equals `id`, order kept.
std::vector<VeskEntry> without_entry(const std::vector<VeskEntry>& entries, std::string_view id);

}  // namespace dozez::store
