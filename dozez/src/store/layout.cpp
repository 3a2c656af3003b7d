#include "store/layout.hpp"

#include <unistd.h>

#include <array>
#include <thread>

#include "platform/process.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"
#include "store/graveyard.hpp"
#include "store/keystore_files.hpp"
#include "store/path.hpp"
#include "store/registry.hpp"
#include "store/voices.hpp"

namespace dozez::store {

namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Each entry of `folder`, or nothing when it cannot be listed; entries that cannot be read are
// skipped.
template <class Fn>
void for_each_entry(const fs::path& folder, Fn&& fn) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> entries;  // listed first: removing while iterating is unspecified
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& p : entries) fn(p);
}

// Removes the temporary files of write_atomic in `folder` whose writer is this process (a
// process id used again) or no longer runs.
void remove_writer_leftovers(const fs::path& folder) {
  const int self = static_cast<int>(::getpid());
  for_each_entry(folder, [&](const fs::path& entry) {
    const auto writer = atomic_temp_writer(entry.filename().string());
    if (!writer) return;
    if (*writer != self && platform::process_exists(*writer)) return;
    std::error_code ec;
    if (fs::symlink_status(entry, ec).type() == fs::file_type::regular) fs::remove(entry, ec);
  });
}

// What a create or first mint that drew a phrase left when the daemon ended before its answer:
// nobody holds the words, so nothing sealed or minted under them may stay.
void forget_unshown(const fs::path& data_dir) {
  const fs::path unshown = unshown_keystore_path(data_dir);
  if (entry_exists(unshown)) {
    remove_quietly(unshown);
    console::failure(std::string(kUnshownKeystoreFile) +
                     " removed: the daemon ended before showing the words of the recovery phrase it sealed, so "
                     "nothing under them is kept — the vault is as before the create or mint that drew them");
  }
  const bool kept = keystore_exists(data_dir);
  for_each_entry(vesks_folder(data_dir), [&](const fs::path& home) {
    if (!entry_exists(home / kUnshownMarker)) return;
    if (kept) {
      std::error_code ec;
      fs::remove(home / kUnshownMarker, ec);
    } else {
      remove_quietly(home);
    }
  });
}

}  // namespace

fs::path vesks_folder(const fs::path& data_dir) { return data_dir / "vesks"; }

std::expected<fs::path, std::error_code> vesk_dir(const fs::path& data_dir, std::string_view id) {
  if (!is_safe_component(id)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  fs::path folder = vesks_folder(data_dir) / id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  return folder;
}

namespace detail {

bool remove_dir_retrying(const fs::path& dir, const RemoveSteps& steps) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    steps.remove(dir);
    if (!entry_exists(dir)) return true;
    steps.wait(std::chrono::milliseconds(120));
  }
  return !entry_exists(dir);
}

}  // namespace detail

bool remove_vesk_dir(const fs::path& data_dir, std::string_view id) {
  if (!is_safe_component(id)) return false;
  return detail::remove_dir_retrying(
      vesks_folder(data_dir) / id,
      {remove_quietly, [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }});
}

void mark_melting(const fs::path& folder) {
  (void)write_atomic(folder / kMeltMarker, "1");
}

std::expected<void, std::error_code> mark_unshown(const fs::path& folder) {
  return write_atomic(folder / kUnshownMarker, "1");
}

void unmark_unshown(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / kUnshownMarker, ec);
}

bool has_flat_files(const fs::path& folder) {
  return entry_exists(folder / "state.json") || entry_exists(folder / "memory.vmem");
}

std::expected<fs::path, std::error_code> migrate_flat_layout(const fs::path& data_dir,
                                                             std::string_view id) {
  auto folder = vesk_dir(data_dir, id);
  if (!folder) return folder;
  static constexpr std::array<std::string_view, 5> kFiles = {
      "state.json", "memory.vmem", "memory.vmem.damaged", "settings.json", "avatar.dat"};
  for (const auto name : kFiles) {
    const fs::path from = data_dir / name;
    if (entry_exists(from)) (void)rename_no_replace(from, *folder / name);
  }
  for (const std::string_view name : {"voices", "voice"}) {
    const fs::path from = data_dir / name;
    std::error_code ec;
    if (fs::is_directory(from, ec)) (void)rename_no_replace(from, *folder / name);
  }
  return folder;
}

std::expected<fs::path, std::error_code> reconcile(const fs::path& data_dir) {
  // An empty path is the working directory, which exists.
  if (!data_dir.empty()) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return std::unexpected(ec);
  }

  if (entry_exists(data_dir / kMeltMarker)) for_each_entry(data_dir, remove_quietly);
  forget_unshown(data_dir);

  for_each_entry(vesks_folder(data_dir), [](const fs::path& entry) {
    if (entry_exists(entry / kMeltMarker)) remove_quietly(entry);
  });

  // Refusal of a damaged registry is reported by update_registry itself.
  const auto rows = update_registry(
      data_dir, [&](std::vector<VeskEntry>& rows) -> std::expected<bool, std::string> {
        auto kept = existing_entries(data_dir, rows);
        if (kept.size() == rows.size()) return false;
        rows = std::move(kept);
        return true;
      });
  if (!rows && rows.error().starts_with("cannot write")) console::failure(rows.error());

  remove_writer_leftovers(data_dir);
  for_each_entry(vesks_folder(data_dir), [](const fs::path& home) {
    remove_writer_leftovers(home);
    remove_writer_leftovers(home / kVoicesFolder);
  });
  remove_writer_leftovers(graveyard_folder(data_dir));
  return data_dir;
}

}  // namespace dozez::store
