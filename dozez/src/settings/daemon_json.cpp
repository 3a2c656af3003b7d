#include "settings/daemon_json.hpp"

#include <mutex>

#include "json/read.hpp"
#include "json/write.hpp"
#include "settings/settings.hpp"
#include "store/file_lock.hpp"
#include "store/files.hpp"
#include "text/text.hpp"

namespace dozez::daemon_json {

namespace {

// What a writer finds on disk.
struct Found {
  nlohmann::json root = nlohmann::json::object();
  std::string damaged;  // why an existing file is damaged, when it is
};

std::expected<Found, Failure> find_root(const fs::path& data_dir) {
  Found found;
  auto bytes = store::read_file(path(data_dir), store::kRecordLimit);
  if (!bytes) {
    const store::ReadError& error = bytes.error();
    if (error.refused()) {
      found.damaged = error.why;
    } else if (!error.missing()) {
      // Not the file's fault, and what it holds is not known: nothing may replace it.
      return std::unexpected(Failure{"cannot read daemon.json", error.code});
    }
    return found;
  }
  auto parsed = text::is_valid_utf8(*bytes) ? json::parse_generic(*bytes) : std::nullopt;
  if (!parsed) {
    found.damaged = "is not valid JSON";
    return found;
  }
  if (!parsed->is_object()) return std::unexpected(Failure{"daemon.json is not an object", {}});
  found.root = std::move(*parsed);
  return found;
}

}  // namespace

fs::path path(const fs::path& data_dir) { return data_dir / kFileName; }
fs::path path() { return path(settings::data_dir()); }

std::optional<nlohmann::json> read_section(const fs::path& data_dir, std::string_view key) {
  auto bytes = store::read_file(path(data_dir), store::kRecordLimit);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto root = json::parse_generic(*bytes);
  if (!root || !root->is_object()) return std::nullopt;
  auto it = root->find(key);
  if (it == root->end()) return std::nullopt;
  return std::move(*it);
}

std::optional<nlohmann::json> read_section(std::string_view key) {
  return read_section(settings::data_dir(), key);
}

std::expected<nlohmann::json, Failure> read_root(const fs::path& data_dir) {
  auto found = find_root(data_dir);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->root);
}

std::expected<nlohmann::json, Failure> read_root() { return read_root(settings::data_dir()); }

std::expected<void, Failure> write_root(const fs::path& data_dir, const nlohmann::json& root) {
  std::string text;
  try {
    text = json::write_pretty(root);
  } catch (const json::WriteError& e) {
    return std::unexpected(Failure{e.what(), {}});
  }
  if (auto written = store::write_atomic(path(data_dir), text); !written) {
    return std::unexpected(Failure{"cannot write daemon.json", written.error()});
  }
  return {};
}

std::expected<void, Failure> write_root(const nlohmann::json& root) {
  return write_root(settings::data_dir(), root);
}

std::expected<void, Failure> modify(const fs::path& data_dir, const Change& change) {
  const fs::path file = path(data_dir);
  std::lock_guard lock(store::file_mutex(file));
  auto found = find_root(data_dir);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto changed = change(found->root); !changed) {
    return std::unexpected(Failure{std::move(changed.error()), {}});
  }
  // Keep what a damaged file held; if it cannot be moved, the write replaces it as before.
  if (!found->damaged.empty()) (void)store::move_aside(file, found->damaged);
  return write_root(data_dir, found->root);
}

std::expected<void, Failure> modify(const Change& change) {
  return modify(settings::data_dir(), change);
}

std::expected<nlohmann::json*, std::string> object_section(nlohmann::json& root,
                                                           std::string_view key) {
  auto it = root.find(key);
  if (it == root.end()) it = root.emplace(std::string(key), nlohmann::json::object()).first;
  if (!it->is_object()) {
    return std::unexpected("daemon.json " + std::string(key) + " is not an object");
  }
  return &*it;
}

}  // namespace dozez::daemon_json
