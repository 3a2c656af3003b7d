#include "store/layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"
#include "store/graveyard.hpp"
#include "store/keystore_files.hpp"
#include "store/path.hpp"
#include "store/registry.hpp"
#include "store/vesk_state.hpp"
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

// When `file` was last written, in seconds since the epoch; none when it cannot be looked at.
std::optional<std::time_t> written_when(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim.tv_sec;
}

// A time as the console gives a time of day: HH:MM:SS on this machine's clock.
std::string time_of_day(std::optional<std::time_t> when) {
  std::tm local{};
  if (!when || ::localtime_r(&*when, &local) == nullptr) return "an unknown time";
  std::array<char, 16> text{};
  return std::string(text.data(), std::strftime(text.data(), text.size(), "%H:%M:%S", &local));
}

// Whether Vesks registered here live under a keystore sealed at `sealed` that never took its
// place, with no keystore.vk beside it: a registered Vesk whose folder is not marked .unshown
// (its words went out) and that was minted since can have been born under none other. Nothing
// when the registry does not read: it may list such Vesks.
std::optional<bool> vesks_live_under_unshown(const fs::path& data_dir, std::optional<std::time_t> sealed) {
  const auto rows = read_registry(data_dir);
  if (!rows) return std::nullopt;
  return std::any_of(rows->begin(), rows->end(), [&](const VeskEntry& row) {
    if (!is_safe_component(row.id)) return false;
    const fs::path home = vesks_folder(data_dir) / row.id;
    if (!entry_exists(home) || entry_exists(home / kUnshownMarker)) return false;
    const std::optional<std::uint64_t> minted = minted_at(home);
    return minted && (!sealed || *minted >= static_cast<std::uint64_t>(std::max<std::time_t>(*sealed, 0)));
  });
}

// What a create or first mint that drew a phrase left when the daemon ended before its keystore
// took its place: the answer showing the words had not begun, and nothing may stay under them. A
// keystore that Vesks live under is another matter (an earlier daemon showed its words and could
// not rename it): it is put in place, never removed. Whatever is done is said, with only what is
// known: when it was sealed, not whether anyone saw its words. An older Vesk registered without
// its keystore or phrase (minted before it) is no sign: nothing can be born under a phrase before
// it is sealed.
// False when it stays under its name; the folders marked with it then stay too.
bool settle_unshown_keystore(const fs::path& data_dir) {
  const fs::path unshown = unshown_keystore_path(data_dir);
  if (!entry_exists(unshown)) return true;
  const std::string name(kUnshownKeystoreFile);
  const std::optional<std::time_t> sealed = written_when(unshown);
  const std::string at = time_of_day(sealed);
  const std::optional<bool> living =
      keystore_exists(data_dir) ? false : vesks_live_under_unshown(data_dir, sealed);
  if (!living) {
    console::failure(name + " kept: vesks.json does not read, so Vesks registered here may live under the "
                     "recovery phrase it sealed at " + at);
    return false;
  }
  if (*living) {
    if (auto placed = place_unshown_keystore(data_dir); !placed) {
      console::failure(name + " kept under its name: Vesks registered here live under the recovery phrase it sealed at " +
                       at + ", but it could not take its place as keystore.vk (" + placed.error().message() +
                       ") — rename it to keystore.vk");
      return false;
    }
    sync_data_folder(data_dir);
    console::failure(name + " put in place as keystore.vk: Vesks registered here live under the recovery phrase it "
                     "sealed at " + at + " — unlock with your passphrase");
    return true;
  }
  remove_quietly(unshown);
  console::failure(name + " removed: it sealed a new recovery phrase at " + at +
                   " and never took its place as keystore.vk, so nothing under it is kept — if you were shown words "
                   "at " + at + " or soon after, they open nothing; create again");
  return true;
}

void forget_unshown(const fs::path& data_dir) {
  if (!settle_unshown_keystore(data_dir)) return;
  // A newborn's marker outlives its keystore's place only by the daemon's end: the keystore in
  // place, the marker goes; gone, the newborn goes with it.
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

// An empty folder under vesks/ that no row names: a mint ended between making it and writing into
// it. No Vesk has lived there; the folder alone would stay for good.
void remove_empty_homes(const fs::path& data_dir, const std::vector<VeskEntry>& rows) {
  for_each_entry(vesks_folder(data_dir), [&](const fs::path& home) {
    const std::string id = home.filename().string();
    const bool registered =
        std::any_of(rows.begin(), rows.end(), [&](const VeskEntry& row) { return row.id == id; });
    std::error_code ec;
    if (registered || !fs::is_directory(fs::symlink_status(home, ec))) return;
    if (!fs::is_empty(home, ec) || ec) return;
    // Removes only a folder that is still empty.
    if (fs::remove(home, ec)) {
      console::failure("vesks/" + id + " removed: an empty folder that no Vesk is registered under");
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
  // Only once the registry read: one that does not may name any folder.
  if (rows) remove_empty_homes(data_dir, *rows);
  return data_dir;
}

}  // namespace dozez::store
