/*
 * Reads, checks and rewrites vesks.json, with plain and checked entry points sharing one path.
 * Reads go through rows_of, which turns a missing file into no rows and other failures into text.
 * Both writers hold the registry's file mutex from a fresh read to the atomic write, so a file
 * that does not read stops them before anything is replaced. The Shortage value passed down
 * decides whether a lack of descriptors or memory comes back as text or is thrown.
 */
#include "store/registry.hpp"

#include <mutex>
#include <system_error>

#include "json/record.hpp"
#include "json/write.hpp"
#include "runtime/console.hpp"
#include "store/file_lock.hpp"
#include "store/files.hpp"
#include "store/layout.hpp"
#include "store/path.hpp"

namespace dozez::store {

namespace {

fs::path registry_path(const fs::path& data_dir) { return data_dir / kRegistryFile; }

// The console line gets the "left untouched" ending; the caller gets the error without it.
std::expected<void, std::string> refuse(std::string error) {
  console::failure(error + " — left untouched");
  return std::unexpected(std::move(error));
}

// Whether a want of descriptors or memory is thrown (std::system_error) rather than returned as
// the registry's words.
enum class Shortage { returned, thrown };

// Callers hold the registry's file mutex and have checked that the file on disk may be
// replaced.
std::expected<void, std::string> write_locked(const fs::path& data_dir,
                                              const std::vector<VeskEntry>& entries,
                                              Shortage shortage_is = Shortage::returned) {
  // The whole text is built before the disk is touched, so rows that cannot be serialized leave
  // the old registry in place.
  std::string text;
  try {
    text = registry_text(entries);
  } catch (const json::WriteError& e) {
    return std::unexpected(std::string("cannot write vesks.json: ") + e.what());
  }
  if (auto written = write_atomic(registry_path(data_dir), text); !written) {
    // Must come before the general return below, or a passing shortage would reach a checked
    // caller as an ordinary write error.
    if (shortage_is == Shortage::thrown && shortage(written.error())) {
      throw std::system_error(written.error(), "writing vesks.json");
    }
    return std::unexpected("cannot write vesks.json: " + written.error().message());
  }
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const VeskEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["index"] = entry.index;
  out["legacy_oracle"] = entry.legacy_oracle;
  return out;
}

std::string registry_text(const std::vector<VeskEntry>& entries) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& e : entries) rows.push_back(to_json(e));
  return json::write_pretty(rows);
}

namespace {

std::expected<std::vector<VeskEntry>, std::string> rows_of(const std::expected<std::string, ReadError>& bytes) {
  if (!bytes) {
    // Only a missing file counts as an empty registry. Were other read errors treated so, a save
    // would replace rows that are still on disk.
    if (bytes.error().missing()) return std::vector<VeskEntry>{};
    return std::unexpected("vesks.json " + bytes.error().why);
  }
  auto rows = json::read<std::vector<VeskEntry>>(*bytes);
  if (!rows) return std::unexpected("vesks.json is damaged: " + rows.error().message);
  return std::move(*rows);
}

}  // namespace

std::expected<std::vector<VeskEntry>, std::string> read_registry(const fs::path& data_dir) {
  return rows_of(read_file(registry_path(data_dir), kRecordLimit));
}

std::expected<std::vector<VeskEntry>, std::string> read_registry_checked(const fs::path& data_dir) {
  const auto bytes = read_file(registry_path(data_dir), kRecordLimit);
  // Judged on the same read that rows_of then turns into rows: a second read could fail in another
  // way and report the shortage as the registry's fault.
  if (!bytes && shortage(bytes.error().code)) throw std::system_error(bytes.error().code, "reading vesks.json");
  return rows_of(bytes);
}

namespace {

std::expected<std::vector<VeskEntry>, std::string> read_for(Shortage shortage_is, const fs::path& data_dir) {
  return shortage_is == Shortage::thrown ? read_registry_checked(data_dir) : read_registry(data_dir);
}

std::expected<void, std::string> save(const fs::path& data_dir, const std::vector<VeskEntry>& entries,
                                      Shortage shortage_is) {
  // The same mutex as in update, so a save cannot fall between another task's read and its write.
  std::lock_guard lock(file_mutex(registry_path(data_dir)));
  // The rows read here are dropped; the read only proves that the file is missing or sound and may
  // be replaced.
  if (auto current = read_for(shortage_is, data_dir); !current) return refuse(current.error());
  return write_locked(data_dir, entries, shortage_is);
}

std::expected<std::vector<VeskEntry>, std::string> update(const fs::path& data_dir, const RegistryChange& change,
                                                          Shortage shortage_is) {
  std::lock_guard lock(file_mutex(registry_path(data_dir)));
  auto rows = read_for(shortage_is, data_dir);
  // refuse is called for its console line, and its error is rewrapped because this function's
  // result type differs.
  if (!rows) return std::unexpected(refuse(rows.error()).error());
  auto changed = change(*rows);
  // An error from `change` leaves before the write, so edits it had already made to the rows are
  // lost with the local copy.
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed) {
    if (auto saved = write_locked(data_dir, *rows, shortage_is); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  // With an answer of false these are still the rows as `change` left them, so a change that
  // declines to save should not have edited them.
  return std::move(*rows);
}

}  // namespace

std::vector<VeskEntry> load_registry(const fs::path& data_dir) {
  auto rows = read_registry(data_dir);
  // The reason is dropped here, so a caller cannot tell a damaged registry from an empty one and
  // must not save on the strength of this result.
  return rows ? std::move(*rows) : std::vector<VeskEntry>{};
}

std::expected<void, std::string> save_registry(const fs::path& data_dir,
                                               const std::vector<VeskEntry>& entries) {
  return save(data_dir, entries, Shortage::returned);
}

std::expected<void, std::string> save_registry_checked(const fs::path& data_dir,
                                                       const std::vector<VeskEntry>& entries) {
  return save(data_dir, entries, Shortage::thrown);
}

std::expected<std::vector<VeskEntry>, std::string> update_registry(const fs::path& data_dir,
                                                                   const RegistryChange& change) {
  return update(data_dir, change, Shortage::returned);
}

std::expected<std::vector<VeskEntry>, std::string> update_registry_checked(const fs::path& data_dir,
                                                                           const RegistryChange& change) {
  return update(data_dir, change, Shortage::thrown);
}

std::vector<VeskEntry> existing_entries(const fs::path& data_dir,
                                        const std::vector<VeskEntry>& entries) {
  std::vector<VeskEntry> out;
  for (const auto& e : entries) {
    // The name check comes first, so an id such as "../x" is never joined to a path or looked up.
    if (is_safe_component(e.id) && entry_exists(vesks_folder(data_dir) / e.id)) out.push_back(e);
  }
  return out;
}

std::vector<VeskEntry> without_entry(const std::vector<VeskEntry>& entries, std::string_view id) {
  std::vector<VeskEntry> out;
  for (const auto& e : entries) {
    if (e.id != id) out.push_back(e);
  }
  return out;
}

}  // namespace dozez::store
