#pragma once
// A Vesk's voice library, <folder>/voices: "manifest.json" (a compact JSON array of VoiceEntry
// in the order the voices were added) and one clip "<vid>.wav" per voice, stored byte for byte.
// Voice ids become file names, so every operation that builds a path from one refuses anything
// but decimal digits before a file is touched. Changes to one manifest are serialised by its
// process-wide file lock.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/read.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kVoicesFolder = "voices";
inline constexpr std::string_view kVoiceManifest = "manifest.json";

// One row of the manifest. Written with the keys in this order.
struct VoiceEntry {
  std::string id;        // "1", "2", ... for the voices added here
  std::string name;
  bool genesis = false;  // the Vesk's genesis voice, which cannot be forgotten

  // `id` and `name` required, `genesis` optional (false), other keys ignored.
  static constexpr std::string_view kName = "VoiceEntry";
  void fields(auto& f) {
    f.required("id", id);
    f.required("name", name);
    f.defaulted("genesis", genesis);
  }

  friend bool operator==(const VoiceEntry&, const VoiceEntry&) = default;
};

// The manifest's written form: compact, one line, no line end; "[]" when empty.
std::string manifest_text(const std::vector<VoiceEntry>& entries);

// A failed voice operation: the kind as an error code, and the text to show.
struct VoiceError {
  std::error_code code;
  std::string message;
};

inline constexpr std::string_view kNoSuchVoice = "no such voice";
inline constexpr std::string_view kGenesisVoiceRefusal =
    "the genesis voice is part of the soul — it cannot be forgotten";
inline constexpr std::string_view kBadVoiceId = "not a voice id";

// True for the ids a clip may be stored under: 1 to 20 decimal digits.
bool is_voice_id(std::string_view id);

// The rows in file order, empty when the manifest is missing, does not read or could not be
// read just now. When no row
// carries a "genesis" key at all (as older writers left manifests), the first row with id "1" is
// the genesis voice.
std::vector<VoiceEntry> list_voices(const fs::path& folder);

struct AddedVoice {
  std::string id;
  std::string path;  // absolute path of the clip
};

// Stores the clip under the next free id (one more than the largest numeric id, else "1") and
// appends its row. The name is trimmed; without one it is "Voice <id>". `genesis` marks the row
// only while no row of the library is marked. A manifest that does
// not read is moved aside before the new one is written; one that could not be read just now
// fails the change (with the system's error as its code) before anything is written. A failed
// manifest write leaves the clip in place.
std::expected<AddedVoice, VoiceError> add_voice(const fs::path& folder,
                                                std::optional<std::string_view> name,
                                                std::string_view clip, bool genesis);

// The absolute path of <folder>/voices/<vid>.wav when that file exists. The manifest is not
// consulted. None for an id that is not a voice id.
std::optional<std::string> voice_path(const fs::path& folder, std::string_view id);

// Sets the name of the first row with this id, exactly as given. A manifest that could not be
// read just now fails it, as for add_voice.
std::expected<void, VoiceError> rename_voice(const fs::path& folder, std::string_view id,
                                             std::string_view name);

// Deletes the clip and every row with this id; refuses the genesis voice, and fails with nothing
// deleted when the manifest could not be read just now. Failures to delete the clip or to
// rewrite the manifest are ignored; an unknown id succeeds.
std::expected<void, VoiceError> forget_voice(const fs::path& folder, std::string_view id);

// A stored voice selection (the settings' voicePath) as a clip of this Vesk: the path itself
// when it names an existing clip inside <folder>/voices, else the clip whose id is the path's
// file stem. None for an empty path or when neither finds a clip. Nothing outside the folder is
// ever taken.
std::optional<std::string> resolve_voice_path(const fs::path& folder, std::string_view stored);

}  // namespace dozez::store
