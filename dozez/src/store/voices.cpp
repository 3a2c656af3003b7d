#include "store/voices.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "json/record.hpp"
#include "json/write.hpp"
#include "store/absolute_path.hpp"
#include "store/file_lock.hpp"
#include "store/files.hpp"
#include "text/text.hpp"

namespace dozez::store {

namespace {

fs::path voices_dir(const fs::path& folder) { return folder / kVoicesFolder; }
fs::path manifest_file(const fs::path& folder) { return voices_dir(folder) / kVoiceManifest; }
fs::path clip_file(const fs::path& folder, std::string_view id) {
  return voices_dir(folder) / (std::string(id) + ".wav");
}

VoiceError io_error(std::error_code code) { return {code, code.message()}; }

// An id as an unsigned 64-bit decimal number: digits with an optional leading "+", no overflow.
std::optional<std::uint64_t> numeric_id(std::string_view id) {
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Whether any row of the manifest text carries a "genesis" key, whatever its value.
bool any_genesis_key(const std::string& text) {
  const auto rows = nlohmann::json::parse(text, nullptr, false);
  if (!rows.is_array()) return false;
  return std::any_of(rows.begin(), rows.end(),
                     [](const nlohmann::json& row) { return row.is_object() && row.contains("genesis"); });
}

struct Manifest {
  std::vector<VoiceEntry> entries;
  std::optional<std::string> damaged;  // why the file that is there does not read
  std::optional<ReadError> unread;     // why it could not be read just now
};

Manifest read_manifest(const fs::path& folder) {
  const fs::path file = manifest_file(folder);
  Manifest m;
  auto text = read_file(file, kRecordLimit);
  if (!text) {
    if (text.error().refused()) {
      m.damaged = text.error().why;
    } else if (!text.error().missing()) {
      m.unread = std::move(text.error());
    }
    return m;
  }
  auto entries = json::read<std::vector<VoiceEntry>>(*text);
  if (!entries) {
    m.damaged = "does not read";
    return m;
  }
  m.entries = std::move(*entries);
  // Only manifests of older writers, which never wrote the key, imply the genesis voice: one of
  // ours without a marked row has none (an owner's first upload is an ordinary voice).
  if (!any_genesis_key(*text)) {
    auto first = std::find_if(m.entries.begin(), m.entries.end(),
                              [](const VoiceEntry& e) { return e.id == "1"; });
    if (first != m.entries.end()) first->genesis = true;
  }
  return m;
}

// A change to a manifest that could not be read just now: the rows it holds are not known, so
// nothing may be written over it.
std::optional<VoiceError> unread_refusal(const Manifest& m) {
  if (!m.unread) return std::nullopt;
  return VoiceError{m.unread->code, std::string(kVoiceManifest) + " " + m.unread->why};
}

// A manifest that did not read is kept aside rather than written over.
std::expected<void, VoiceError> write_manifest(const fs::path& folder, const Manifest& m) {
  const fs::path file = manifest_file(folder);
  if (auto refusal = unread_refusal(m)) return std::unexpected(std::move(*refusal));
  std::string text;
  try {
    text = manifest_text(m.entries);
  } catch (const json::WriteError& e) {
    return std::unexpected(VoiceError{std::make_error_code(std::errc::invalid_argument), e.what()});
  }
  if (m.damaged) {
    if (auto moved = move_aside(file, *m.damaged); !moved) {
      return std::unexpected(io_error(moved.error()));
    }
  }
  if (auto written = write_atomic(file, text); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

VoiceError bad_id() {
  return {std::make_error_code(std::errc::invalid_argument), std::string(kBadVoiceId)};
}

}  // namespace

std::string manifest_text(const std::vector<VoiceEntry>& entries) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const VoiceEntry& e : entries) {
    nlohmann::ordered_json row;
    row["id"] = e.id;
    row["name"] = e.name;
    row["genesis"] = e.genesis;
    rows.push_back(std::move(row));
  }
  return json::write_compact(rows);
}

bool is_voice_id(std::string_view id) {
  return !id.empty() && id.size() <= 20 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<VoiceEntry> list_voices(const fs::path& folder) {
  return read_manifest(folder).entries;
}

std::expected<AddedVoice, VoiceError> add_voice(const fs::path& folder,
                                                std::optional<std::string_view> name,
                                                std::string_view clip, bool genesis) {
  std::error_code ec;
  fs::create_directories(voices_dir(folder), ec);
  if (ec) return std::unexpected(io_error(ec));

  // Each change reads the manifest, edits it and writes it whole; two at once would lose one.
  std::lock_guard lock(file_mutex(manifest_file(folder)));
  Manifest m = read_manifest(folder);
  if (auto refusal = unread_refusal(m)) return std::unexpected(std::move(*refusal));
  std::uint64_t largest = 0;
  bool any = false;
  for (const VoiceEntry& e : m.entries) {
    if (auto n = numeric_id(e.id)) {
      largest = any ? std::max(largest, *n) : *n;
      any = true;
    }
  }
  if (any && largest == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(
        VoiceError{std::make_error_code(std::errc::value_too_large), "no voice id is left"});
  }
  const std::string id = std::to_string(any ? largest + 1 : 1);

  const fs::path clip_path = clip_file(folder, id);
  if (auto written = write_atomic(clip_path, clip); !written) {
    return std::unexpected(io_error(written.error()));
  }

  std::string trimmed = name ? text::repair_utf8(*name) : std::string();
  trimmed = std::string(text::trim_white_space(trimmed));
  if (trimmed.empty()) trimmed = "Voice " + id;
  // One genesis voice at most: a second copy of it could never be deleted.
  const bool has_genesis = std::any_of(m.entries.begin(), m.entries.end(),
                                       [](const VoiceEntry& e) { return e.genesis; });
  m.entries.push_back(VoiceEntry{id, std::move(trimmed), genesis && !has_genesis});
  if (auto written = write_manifest(folder, m); !written) return std::unexpected(written.error());

  return AddedVoice{id, absolute_path(clip_path)};
}

std::optional<std::string> voice_path(const fs::path& folder, std::string_view id) {
  if (!is_voice_id(id)) return std::nullopt;
  const fs::path clip = clip_file(folder, id);
  // Only a file of the folder's own: a link could lead a reader anywhere.
  std::error_code ec;
  if (fs::symlink_status(clip, ec).type() != fs::file_type::regular) return std::nullopt;
  return absolute_path(clip);
}

std::expected<void, VoiceError> rename_voice(const fs::path& folder, std::string_view id,
                                             std::string_view name) {
  std::lock_guard lock(file_mutex(manifest_file(folder)));
  Manifest m = read_manifest(folder);
  if (auto refusal = unread_refusal(m)) return std::unexpected(std::move(*refusal));
  auto it = std::find_if(m.entries.begin(), m.entries.end(),
                         [&](const VoiceEntry& e) { return e.id == id; });
  if (it == m.entries.end()) {
    return std::unexpected(VoiceError{std::make_error_code(std::errc::no_such_file_or_directory),
                                      std::string(kNoSuchVoice)});
  }
  it->name = text::repair_utf8(name);
  return write_manifest(folder, m);
}

std::expected<void, VoiceError> forget_voice(const fs::path& folder, std::string_view id) {
  if (!is_voice_id(id)) return std::unexpected(bad_id());
  std::lock_guard lock(file_mutex(manifest_file(folder)));
  {
    const Manifest m = read_manifest(folder);
    if (auto refusal = unread_refusal(m)) return std::unexpected(std::move(*refusal));
    const bool genesis = std::any_of(m.entries.begin(), m.entries.end(), [&](const VoiceEntry& e) {
      return e.id == id && e.genesis;
    });
    if (genesis) {
      return std::unexpected(VoiceError{std::make_error_code(std::errc::operation_not_permitted),
                                        std::string(kGenesisVoiceRefusal)});
    }
  }
  std::error_code ec;
  fs::remove(clip_file(folder, id), ec);

  Manifest m = read_manifest(folder);
  std::erase_if(m.entries, [&](const VoiceEntry& e) { return e.id == id; });
  (void)write_manifest(folder, m);
  return {};
}

std::optional<std::string> resolve_voice_path(const fs::path& folder, std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  const fs::path path{std::string(stored)};
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::regular) {
    const fs::path clips = fs::canonical(voices_dir(folder), ec);
    const fs::path resolved = ec ? fs::path() : fs::canonical(path, ec);
    if (!ec && resolved.parent_path() == clips && resolved.extension() == ".wav" &&
        is_voice_id(resolved.stem().native())) {
      return absolute_path(resolved);
    }
  }
  // A selection made before the folder moved (or one that points elsewhere): look its clip up
  // by id in this folder.
  return voice_path(folder, path.stem().native());
}

}  // namespace dozez::store
