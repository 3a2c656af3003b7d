/*
 * Stores a list of owed address scans as JSON and changes it by reading the whole list, editing it
 * in memory and replacing the file. The parser and the writer mirror each other, so a field added
 * to one needs its place in the other. A change runs under one mutex from load to write; loading
 * alone takes no lock. A missing or damaged file lets a change start from an empty list, while one
 * that could not be read just now stops it, so that a list still on disk is not overwritten.
 */
#include "store/owed_scans.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "json/read.hpp"
#include "json/write.hpp"
#include "store/files.hpp"

namespace dozez::store {

namespace {

using Json = nlohmann::json;

// All or nothing: a single malformed entry rejects the whole text, and the loader then sets the
// file aside.
std::optional<OwedScans> parse(std::string_view text) {
  const auto tree = json::parse_generic(text);
  const Json* owed = tree ? json::member(*tree, "owed") : nullptr;
  if (owed == nullptr || !owed->is_array()) return std::nullopt;
  OwedScans out;
  for (const auto& entry : *owed) {
    const Json* address = json::member(entry, "address");
    const Json* scanned = json::member(entry, "scanned");
    const Json* found = json::member(entry, "found");
    const Json* history = json::member(entry, "history");
    const Json* read = json::member(entry, "read");
    if (address == nullptr || !address->is_string() || scanned == nullptr || !scanned->is_boolean() ||
        found == nullptr || !found->is_array() || (history != nullptr && !history->is_boolean())) {
      return std::nullopt;
    }
    // A missing "history" counts as false, which is why the writer puts it in only when true.
    OwedScan o{address->get<std::string>(), scanned->get<bool>(), *found, history != nullptr && history->get<bool>(),
               std::nullopt};
    if (read != nullptr) {
      const Json* height = json::member(*read, "height");
      const Json* hash = json::member(*read, "hash");
      const auto h = height != nullptr ? json::non_negative_integer(*height) : std::nullopt;
      if (!h || hash == nullptr || !hash->is_string()) return std::nullopt;
      // "read" must be well formed wherever it appears, but is kept only for an entry with
      // history.
      if (o.history) o.read = PastRead{*h, hash->get<std::string>()};
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::string text_of(const OwedScans& owed) {
  Json entries = Json::array();
  for (const auto& o : owed) {
    Json entry{{"address", o.address}, {"scanned", o.scanned}, {"found", o.found}};
    if (o.history) entry["history"] = true;
    if (o.history && o.read) entry["read"] = Json{{"hash", o.read->hash}, {"height", o.read->height}};
    entries.push_back(std::move(entry));
  }
  return json::write_pretty(Json{{"owed", std::move(entries)}});
}

// Every change of every such file, so that a read and the write after it see no other writer.
std::mutex& changing() {
  // Created on first use and shared by all files in this process. It is not recursive, so a
  // `change` callback that calls change_owed_scans again would deadlock.
  static std::mutex m;
  return m;
}

}  // namespace

std::expected<OwedScans, LoadError> load_owed_scans(const fs::path& file) {
  const auto text = read_file(file, kOwedScansLimit);
  if (!text && text.error().missing()) return OwedScans{};
  // A read that failed says nothing of the file: it stays, and is read again later.
  if (!text && !text.error().refused()) {
    return std::unexpected(LoadError{LoadError::Kind::unread, text.error()});
  }
  if (text) {
    if (auto owed = parse(*text)) return std::move(*owed);
  }
  // Reached with text only when parsing failed; otherwise the reason is that of the refused read.
  const std::string why = text ? "does not read" : text.error().why;
  (void)move_aside(file, why + " — every address is looked up again");
  return std::unexpected(LoadError{});
}

std::expected<void, std::string> change_owed_scans(const fs::path& file,
                                                   const std::function<void(OwedScans&)>& change) {
  std::lock_guard lock(changing());
  auto loaded = load_owed_scans(file);
  if (!loaded && loaded.error().unread()) return std::unexpected(file.filename().string() + " " + loaded.error().read.why);
  // Only a file that was set aside still carries an error here, and its list starts empty.
  OwedScans owed = std::move(loaded).value_or(OwedScans{});
  change(owed);
  std::string text;
  try {
    // Built before the file is touched, so a list that cannot be written as JSON never reaches
    // write_atomic.
    text = text_of(owed);
  } catch (const json::WriteError& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (auto written = write_atomic(file, text); !written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace dozez::store
