#pragma once
// The data directory's layout: each Vesk's folder <data>/vesks/<id>, deleting one, the melt
// markers ".melt", the start-up reconciliation and the move from the older single-Vesk ("flat")
// layout. Paths are the data directory as given (never made absolute) joined with fixed names.
//
// <data>: daemon.json, vesks.json, keystore.vk, sim-ledger.json (the simulated chain's books),
// .melt, vesks/<id>/, logs/ (and, in the flat layout only, the per-Vesk files themselves).
// <data>/vesks/<id>: state.json, settings.json, spend.json, memory.vmem, memory.vmem.damaged,
// avatar.dat, voices/, voice/, .melt.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kMeltMarker = ".melt";
// In the folder of a Vesk minted under a phrase whose words are not shown yet (the first mint of a
// machine, until its answer has gone out): it goes with the unshown keystore should the daemon end
// first.
inline constexpr std::string_view kUnshownMarker = ".unshown";

// <data>/vesks
fs::path vesks_folder(const fs::path& data_dir);

// Creates <data>/vesks/<id> with any missing parents and returns it. An id that is not a plain
// folder name (store/path.hpp) fails with errc::invalid_argument and creates nothing.
std::expected<fs::path, std::error_code> vesk_dir(const fs::path& data_dir, std::string_view id);

// Deletes <data>/vesks/<id> with its contents: up to 5 attempts, 120 ms apart (a wait follows
// every attempt that leaves the folder, the fifth included), then a last look. True when the
// folder is gone (or never was). An unsafe id removes nothing and gives false.
bool remove_vesk_dir(const fs::path& data_dir, std::string_view id);

// Writes <folder>/.melt holding "1": the folder is to be deleted at the next start-up.
// A failure is ignored (the caller has nothing better to do).
void mark_melting(const fs::path& folder);

// Writes <folder>/.unshown, and takes it away once the words have been shown. A failure to write
// it is returned (the mint must not go on without it); one to remove it is ignored.
std::expected<void, std::error_code> mark_unshown(const fs::path& folder);
void unmark_unshown(const fs::path& folder);

// True when <folder>/state.json or <folder>/memory.vmem exists.
bool has_flat_files(const fs::path& folder);

// Moves the flat-layout files of <data> into the Vesk's folder (created first; its error is
// returned and nothing moves). Each entry that is missing, or cannot be moved, stays where it
// is; nothing already in the Vesk's folder is overwritten. Returns the folder.
std::expected<fs::path, std::error_code> migrate_flat_layout(const fs::path& data_dir,
                                                             std::string_view id);

// The start-up repair, run before anything else reads the data directory:
//  1. create the data directory (its error is returned, nothing else is done);
//  2. a <data>/.melt marker empties the whole data directory, the marker included; then a
//     keystore.vk.unshown (a create or first mint that drew a phrase, the daemon ended before the
//     keystore took its place and so before its answer began) is removed with a console line
//     naming the time it was sealed, and with it every <data>/vesks/<entry> marked .unshown,
//     unless a keystore.vk stands there (the keystore took its place, the daemon ended before it
//     took the marker away): then only the marker goes. A keystore.vk.unshown that registered
//     Vesks live under (a folder not marked .unshown, no keystore.vk) is never removed: it is put
//     in place as keystore.vk, or kept under its name when that is refused, and so is one beside a
//     registry that does not read; each said on the console;
//  3. every <data>/vesks/<entry> holding a .melt marker is removed;
//  4. registry rows whose folder is gone are dropped (the file is rewritten only then; a
//     registry that does not read is reported on the console and left untouched);
//  5. the temporary files write_atomic leaves when a crash comes between writing and renaming
//     are removed from every folder it writes in: <data>, <data>/vesks/<id>, their voices and
//     the graveyard. One whose writer is another live process is in use and stays;
//  6. an empty <data>/vesks/<entry> folder that no registry row names (a mint ended between
//     making it and writing into it) is removed with a console line; nothing is when the
//     registry does not read.
// Other failures are ignored. Returns the data directory.
std::expected<fs::path, std::error_code> reconcile(const fs::path& data_dir);

namespace detail {

// The steps of remove_vesk_dir, replaceable so that tests need not wait or find a folder that
// refuses deletion.
struct RemoveSteps {
  std::function<void(const fs::path&)> remove;
  std::function<void(std::chrono::milliseconds)> wait;
};
bool remove_dir_retrying(const fs::path& dir, const RemoveSteps& steps);

}  // namespace detail

}  // namespace dozez::store
