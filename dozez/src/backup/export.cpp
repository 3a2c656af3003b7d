/*
 * Packs one Vesk's folder, its registry row and a README into a zip and returns the bytes with a
 * file name. export_vesk checks the id, takes the name and mint id from state.json, then hands one
 * ZipWriter and one key checker to add_tree, which walks the folder and calls itself for
 * subfolders. The registry row and the README are added after the tree, and finish closes the
 * archive. A folder that cannot be opened or an entry the writer refuses ends the export with that
 * error's text, while single entries that cannot be examined are left out and the walk goes on.
 */
#include "backup/export.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json/read.hpp"
#include "json/write.hpp"
#include "runtime/wall_clock.hpp"
#include "store/files.hpp"
#include "store/layout.hpp"
#include "store/memory_file.hpp"
#include "store/path.hpp"
#include "store/registry.hpp"
#include "text/text.hpp"
#include "vesk/text.hpp"

namespace dozez::backup {

namespace {

// state.json as a JSON value; an empty object when it cannot be read or parsed.
nlohmann::json read_state(const fs::path& home) {
  auto bytes = store::read_file(home / "state.json", store::kRecordLimit);
  // The bytes are checked as UTF-8 before parsing; failing that check gives the same empty object
  // as a missing file, so the export goes on with the default name and mint text.
  if (!bytes || !text::is_valid_utf8(*bytes)) return nlohmann::json::object();
  auto parsed = json::parse_generic(*bytes);
  return parsed ? std::move(*parsed) : nlohmann::json::object();
}

// Tolerates a value that is no object, since state.json may parse to an array or a number. The
// type test comes before get, which throws on a non-string. An empty string counts as present and
// is returned as it is, not replaced by the default.
std::string string_member(const nlohmann::json& value, const char* key, std::string_view otherwise) {
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(otherwise);
}

std::expected<void, std::string> add_tree(ZipWriter& writer, const EntryOptions& options,
                                          const fs::path& folder, const std::string& prefix,
                                          store::PlaintextKeyFiles& keys, bool home) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // This applies at each depth: a subfolder that cannot be opened fails the whole export rather
  // than leaving a gap in the archive.
  if (ec) return std::unexpected(ec.message());
  // An entry the listing cannot read ends the listing without a word.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    // A writer's file in flight (state.json being replaced) is no file of the Vesk.
    if (store::atomic_temp_writer(name.native())) continue;
    // An archive is copied freely: a key in plain text stays home, whatever its name.
    if (store::plaintext_key_name(name.native())) continue;
    // Entry names are built with "/" from the prefix, not from the disk path, so a file a.wav in
    // voices of Vesk v1 becomes "vesks/v1/voices/a.wav". Names that are not valid UTF-8 are
    // repaired for the entry, while the file is still opened by its real path.
    const std::string entry = prefix + "/" + text::repair_utf8(name.native());
    std::error_code type_error;
    const fs::file_status status = it->symlink_status(type_error);
    if (type_error) continue;
    if (fs::is_directory(status)) {
      // Passing false drops the special treatment of the memory file, which holds only directly in
      // the Vesk's own folder; a file of that name deeper down is taken whole. A folder adds no
      // entry of its own, so an empty one leaves no trace in the archive.
      if (auto added = add_tree(writer, options, it->path(), entry, keys, false); !added) return added;
    } else if (fs::is_regular_file(status)) {
      struct stat file {};
      // A file that vanished since the listing fails lstat and is skipped without an error, as is
      // one the key checker recognises. This runs before add_file, so such a file never reaches
      // the archive.
      if (::lstat(it->path().c_str(), &file) != 0 || keys.is_key(it->path(), false, file)) continue;
      // Links are not followed: an archive the owner copies freely takes nothing from outside.
      const Take take = home && name == store::kMemoryFile ? Take::complete_records : Take::whole;
      if (auto added = writer.add_file(entry, it->path(), take, options); !added) return added;
    }
  }
  return {};
}

}  // namespace

// Built from the arguments alone, without reading files or the clock. The mint text is printed as
// given, at the top and under VERIFY, so a Vesk without one shows "(not yet minted)" in both
// places.
std::string readme_text(std::string_view name, std::string_view id, std::string_view mint,
                        std::uint64_t unix) {
  const std::string n(name), i(id), m(mint);
  return "VESKS BACKUP \u2014 " + n + " (" + i + ")\n"
         "genesis tx : " + m + "\n"
         "exported   : " + std::to_string(unix) + " (unix)\n"
         "\n"
         "This is " + n + "'s life: the encrypted memory chain, state, settings, and voices.\n"
         "Every sensitive file is encrypted under keys derived from your bloodline seed \u2014\n"
         "without the seed words this archive is noise. Guard the seed; copy this freely.\n"
         "\n"
         "RESTORE\n"
         "1. Install Vesks and recover your bloodline seed.\n"
         "2. Close the daemon.\n"
         "3. Unzip this archive into the Vesks data directory (it recreates vesks\\" + i + "\\).\n"
         "4. Merge REGISTRY-ENTRY.json into data\\vesks.json \u2014 the daemon cannot guess a\n"
         "soul's derivation index from files alone.\n"
         "5. Start the daemon and unlock. " + n + " wakes where it left off.\n"
         // Below the format's fixed lines: what they leave unsaid.
         "\n"
         "Before step 3, if the data directory already holds " + n + "'s folder, move that\n"
         "folder out of the data directory: unzip would ask about every file in it, and\n"
         "writing over it would mix two moments of " + n + ". vesks.json is a JSON array of\n"
         "such rows; a row already there stays. After step 4, delete the unzipped\n"
         "REGISTRY-ENTRY.json and README.txt: the daemon reads neither, and the next\n"
         "archive's unzip would ask about them.\n"
         "Step 5 needs a vault sealing the same seed words. Without one (a new machine, a\n"
         "lost keystore or passphrase), first write the 24 words to seed.phrase in an\n"
         "empty data directory, then do steps 3 and 4, start the daemon and create the\n"
         "vault with a new passphrase (POST /v1/vault/create) instead of unlocking. On the\n"
         "simulated chain the chain is the file sim-ledger.json of the data directory,\n"
         "which this archive does not hold: copy it into the new one beside seed.phrase.\n"
         "\n"
         + n + " wakes where this archive left it: its keys, and its memory up to the\n"
         "export, not what it lived after. When the vault unlocks it finds its identity\n"
         "again on the chain, minted before or after this archive, with the State NFT\n"
         "where it sits now, its badges and its balance; it says so once and never mints\n"
         "a second one. It finds it on an\n"
         "Electrum server; on a node that keeps every block since " + n + " was made (a\n"
         "node pruned below them finds the coins, not the identity, so " + n + " mints\n"
         "none: run the node without -prune, restarted once with -reindex); on the\n"
         "simulated chain only with the sim-ledger.json " + n + " lived on. The daemon's\n"
         "README gives the exact steps under \"Restoring from the recovery phrase\".\n"
         "\n"
         "VERIFY\n" +
         n + "'s memory anchors live on Bitcoin Cash; a restored chain can be checked\n"
         "against them. Genesis: " + m + "\n";
}

std::expected<void, std::string> add_dir(ZipWriter& writer, const EntryOptions& options,
                                         const fs::path& folder, const std::string& prefix,
                                         store::PlaintextKeyFiles& keys) {
  return add_tree(writer, options, folder, prefix, keys, true);
}

std::expected<Archive, std::string> export_vesk(const fs::path& data_dir, std::string_view id) {
  // The id becomes a path: only a plain folder name directly inside "vesks", never a link.
  if (!store::is_safe_component(id) || !text::is_valid_utf8(id)) {
    // A malformed id and a missing folder give the same text, so the caller cannot tell them
    // apart.
    return std::unexpected(std::string(kNoSuchSoul));
  }
  const std::string vesk_id(id);
  const fs::path home = store::vesks_folder(data_dir) / vesk_id;
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; the status it then returns is no
  // directory, so the id is refused.
  if (!fs::is_directory(fs::symlink_status(home, ec))) {
    return std::unexpected(std::string(kNoSuchSoul));
  }

  const nlohmann::json state = read_state(home);
  const std::string name = string_member(state, "name", "vesk");
  const std::string mint = string_member(state, "mint_txid", "(not yet minted)");
  // Stays empty when no row has this id; the export then succeeds without a registry entry. With
  // duplicate rows the first one wins.
  std::optional<store::VeskEntry> row;
  for (auto& entry : store::load_registry(data_dir)) {
    if (entry.id == vesk_id) {
      row = std::move(entry);
      break;
    }
  }

  auto writer = ZipWriter::create();
  if (!writer) return std::unexpected(std::move(writer.error()));
  const EntryOptions options;
  store::PlaintextKeyFiles keys({data_dir});
  if (auto added = add_dir(*writer, options, home, "vesks/" + vesk_id, keys); !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (row) {
    auto added = writer->add_bytes(kRegistryEntryName, json::write_pretty(store::to_json(*row)), options);
    if (!added) return std::unexpected(std::move(added.error()));
  }
  // Read once, so the README's export time and the file name's number agree. When the clock gives
  // no value, both show 0.
  const std::uint64_t unix = runtime::unix_seconds(*runtime::system_wall_clock()).value_or(0);
  if (auto added = writer->add_bytes(kReadmeName, readme_text(name, vesk_id, mint, unix), options);
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  auto bytes = writer->finish();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A Vesk named "Echo" with id "v1", exported at 1700000000, gives
  // "vesks-backup-echo-v1-1700000000.zip". Without a name in state.json the third part is "vesk".
  return Archive{.bytes = std::move(*bytes),
                 .file_name = "vesks-backup-" + vesk::text::to_lower(name) + "-" + vesk_id + "-" +
                              std::to_string(unix) + ".zip"};
}

}  // namespace dozez::backup
