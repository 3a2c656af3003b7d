/*
 * Stores a melted Vesk's record and epitaph as two files named by its id, and reads the records
 * back as a list. Writing, listing and the existence check all take the folder from
 * graveyard_folder, so they agree on where a grave lies. bury and has_grave test the id as a file
 * name before they build a path from it. No state is held between calls: the folder is consulted
 * anew each time.
 */
#include "store/graveyard.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>

#include "json/record.hpp"
#include "json/write.hpp"
#include "store/files.hpp"
#include "store/path.hpp"
#include "text/text.hpp"

namespace dozez::store {

namespace {

constexpr std::string_view kGraveyardFolder = "graveyard";
// A grave's texts (eulogy, last words) are a model's few paragraphs; room to spare.
constexpr std::uint64_t kGraveLimit = std::uint64_t{4} << 20;

// Puts the id into the path as it stands, so a caller must have passed it through
// is_safe_component; `ext` brings its own dot.
fs::path grave_file(const fs::path& data_dir, std::string_view id, std::string_view ext) {
  return graveyard_folder(data_dir) / (std::string(id) + std::string(ext));
}

}  // namespace

nlohmann::ordered_json to_json(const GraveRecord& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = r.id;
  out["name"] = r.name;
  out["eulogy"] = r.eulogy;
  out["lastWords"] = r.last_words;
  out["birthTxid"] = r.birth_txid ? nlohmann::ordered_json(*r.birth_txid) : nullptr;
  out["deathTxid"] = r.death_txid;
  out["meltedAt"] = r.melted_at;
  return out;
}

fs::path graveyard_folder(const fs::path& data_dir) {
  // For "/srv/data/" the loop drops the last slash and the result is "/srv/graveyard"; without it
  // the parent would be "/srv/data" and the graves would lie inside the data directory.
  fs::path dir = data_dir;
  // "a/b/" names the folder b, as "a/b" does.
  while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  if (!dir.has_relative_path()) return fs::path(kGraveyardFolder);  // a bare root
  const fs::path parent = dir.parent_path();
  if (parent.empty()) return fs::path(kGraveyardFolder);
  return parent / kGraveyardFolder;
}

std::expected<void, std::string> bury(const fs::path& data_dir, const GraveRecord& record, std::string_view epitaph) {
  const std::string head = "cannot write the grave of " + text::repair_utf8(record.id) + ": ";
  if (!is_safe_component(record.id + ".json")) return std::unexpected(head + "not a plain file name");
  std::error_code ec;
  // The error is not looked at here: without the folder the writes below fail, and their reason is
  // the one told.
  fs::create_directories(graveyard_folder(data_dir), ec);

  std::optional<std::string> failure;
  try {
    const std::string text = json::write_pretty(to_json(record));
    if (auto written = write_atomic(grave_file(data_dir, record.id, ".json"), text); !written) {
      failure = head + written.error().message();
    }
  } catch (const json::WriteError& e) {
    // Text that is not UTF-8 cannot be written as JSON; the epitaph is still kept.
    failure = head + e.what();
  }
  if (auto written = write_atomic(grave_file(data_dir, record.id, ".txt"), epitaph); !written && !failure) {
    failure = head + written.error().message();
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::vector<GraveRecord> list_graves(const fs::path& data_dir) {
  std::vector<GraveRecord> graves;
  std::error_code ec;
  fs::directory_iterator it(graveyard_folder(data_dir), ec);
  if (ec) return graves;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // Passes over the epitaphs and also a temporary file left by a crash: ".a.json.tmp-12-0" has
    // the extension ".tmp-12-0".
    if (path.extension() != ".json") continue;
    auto text = read_file(path, kGraveLimit);
    if (!text) continue;
    auto record = json::read<GraveRecord>(*text);
    if (record) graves.push_back(std::move(*record));
  }
  std::stable_sort(graves.begin(), graves.end(), [](const GraveRecord& a, const GraveRecord& b) {
    return a.melted_at > b.melted_at;
  });
  return graves;
}

bool has_grave(const fs::path& data_dir, std::string_view id) {
  if (!is_safe_component(std::string(id) + ".json")) return false;
  // Either file is enough, as bury may have kept the epitaph alone.
  return entry_exists(grave_file(data_dir, id, ".json")) ||
         entry_exists(grave_file(data_dir, id, ".txt"));
}

}  // namespace dozez::store
