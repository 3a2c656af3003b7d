#pragma once
// The graveyard: a folder beside the data directory (so emptying the data directory never
// touches it) holding, per melted Vesk, "<id>.json" (its GraveRecord) and "<id>.txt" (its
// epitaph). Grave files are named by the Vesk id, so an id whose grave exists is never given
// to a newborn.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

// Fields in the order of the written keys.
struct GraveRecord {
  std::string id;
  std::string name;
  std::string eulogy;
  std::string last_words;                 // lastWords
  std::optional<std::string> birth_txid;  // birthTxid: null (or absent on reading) when none
  std::string death_txid;                 // deathTxid
  std::uint64_t melted_at = 0;            // meltedAt, Unix seconds

  static constexpr std::string_view kName = "GraveRecord";
  void fields(auto& f) {
    f.required("id", id);
    f.required("name", name);
    f.required("eulogy", eulogy);
    f.required("lastWords", last_words);
    f.defaulted("birthTxid", birth_txid);
    f.required("deathTxid", death_txid);
    f.required("meltedAt", melted_at);
  }

  friend bool operator==(const GraveRecord&, const GraveRecord&) = default;
};

// Every key, birthTxid as null when none. Also the form of the graveyard route's array items.
nlohmann::ordered_json to_json(const GraveRecord& record);

// <parent of data>/graveyard; "graveyard" in the working directory when the data directory
// has no parent ("data", a bare root).
fs::path graveyard_folder(const fs::path& data_dir);

// Writes <id>.json (pretty) and <id>.txt (the epitaph bytes as given), each replaced whole,
// creating the graveyard first. Both are tried whatever befalls the other; the first failure
// is returned as "cannot write the grave of {id}: {reason}" (after the wipe the grave is the
// Vesk's only record, so its loss must be told). An id that is not a plain file name writes
// nothing and fails.
std::expected<void, std::string> bury(const fs::path& data_dir, const GraveRecord& record, std::string_view epitaph);

// The records of every "*.json" in the graveyard that reads as one, newest meltedAt first
// (ties keep the listing order). Empty when there is no graveyard; unreadable records are
// left out without a message.
std::vector<GraveRecord> list_graves(const fs::path& data_dir);

// True when the graveyard holds either file of this id.
bool has_grave(const fs::path& data_dir, std::string_view id);

}  // namespace dozez::store
