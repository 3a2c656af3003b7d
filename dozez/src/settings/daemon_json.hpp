#pragma once
// "daemon.json": the daemon-wide settings file in the data directory, one JSON object whose
// top-level members ("sections") belong to different subsystems. Each subsystem reads its
// sections with read_section and changes them with modify; neither touches another member.
//
// Reading never fails and never writes: a missing, unreadable, non-UTF-8 or non-JSON file, a
// root that is not an object and a missing key all give the section's defaults (nothing).
//
// Writing goes through modify, which holds the file's process-wide lock across read, change
// and write, so writers of different sections never lose one another's update. The file is
// written pretty with keys in ascending byte order and replaced atomically. A root that is
// valid JSON but not an object refuses every write ("daemon.json is not an object"); a file
// that is damaged (not valid JSON, no regular file, far too large) is moved aside (see
// store::move_aside) and replaced by one holding what the writer set. A file that could not be
// read just now (short of descriptors or memory, an I/O or permission error) fails the write
// and stays as it is: a write from less than it holds would drop every other section.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/files.hpp"

namespace dozez::daemon_json {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "daemon.json";

// <data>/daemon.json; without an argument the data directory is settings::data_dir().
fs::path path(const fs::path& data_dir);
fs::path path();

// The member `key` of the root as stored (any JSON type), or nothing (see above). The caller
// checks the type and falls back to its defaults.
std::optional<nlohmann::json> read_section(const fs::path& data_dir, std::string_view key);
std::optional<nlohmann::json> read_section(std::string_view key);

// Why the file was not read for a write, or not written: "cannot read daemon.json", "cannot
// write daemon.json", "daemon.json is not an object" or a change's own text, with the system's
// error when there is one.
using Failure = store::Failure;

// The root object for a write: an empty object when the file is missing or damaged (kept for
// modify to move aside); "daemon.json is not an object" for any other JSON value, and
// "cannot read daemon.json" with the system's error when it could not be read. Takes no lock:
// writers use modify.
std::expected<nlohmann::json, Failure> read_root(const fs::path& data_dir);
std::expected<nlohmann::json, Failure> read_root();

// Replaces the file with `root`, pretty-printed. Fails with the writer's own text or
// "cannot write daemon.json" and the system's error. Takes no lock: writers use modify.
std::expected<void, Failure> write_root(const fs::path& data_dir, const nlohmann::json& root);
std::expected<void, Failure> write_root(const nlohmann::json& root);

// One read-modify-write of the file under its lock. `change` edits the root; when it fails,
// its error is returned and nothing is written; nor is anything when the file could not be
// read. `change` runs under the lock: it must not call modify again, take another file's
// lock, or wait on anything outside the process.
using Change = std::function<std::expected<void, std::string>(nlohmann::json& root)>;
std::expected<void, Failure> modify(const fs::path& data_dir, const Change& change);
std::expected<void, Failure> modify(const Change& change);

// The object section `key` of `root`, inserted empty when absent; fails with
// "daemon.json {key} is not an object" when the member has another type.
std::expected<nlohmann::json*, std::string> object_section(nlohmann::json& root,
                                                           std::string_view key);

}  // namespace dozez::daemon_json
