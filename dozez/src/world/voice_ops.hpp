#pragma once
// A Vesk's voices: whether it speaks, which clip of its library it speaks with, the library
// itself (<folder>/voices, kept by the store) and the audition candidates the owner previews.
// A voice is in the library when its clip file is there (store::voice_path). The World keeps
// only the selected clip's path and the speaking flag, both in settings.json, and the previewed
// candidates in memory.
//
// Changes to the library (a clip stored, renamed or deleted) run their file work on the
// blocking pool under the World's voice-store lock, which keeps new voice ids unique; the state
// lock is taken inside it, never the reverse. Failures are the texts the owner is told.
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/bytes.hpp"
#include "world/settings_ops.hpp"
#include "world/world.hpp"

namespace dozez::world {

inline constexpr std::string_view kVoiceNotInLibrary = "That voice isn't in the library.";
inline constexpr std::string_view kVoiceBusy = "Something's busy.";
inline constexpr std::string_view kVoiceNameWontFit = "that name won't fit";
inline constexpr std::string_view kVoiceBusyTryAgain = "busy — try again";
inline constexpr std::string_view kClipTooShort =
    "That recording was too short to use as a voice.";
inline constexpr std::string_view kClipNotSaved = "I couldn't save the voice clip — ";  // + error + "."
inline constexpr std::string_view kClipBusy = "Something's busy — I couldn't save the voice.";
inline constexpr std::string_view kAuditionMissing =
    "Preview that voice first — I don't have that clip on hand.";
inline constexpr std::string_view kAuditionTail =
    " This is one of the voices I could speak with. Listen to how it asks a question — does it "
    "suit me? How it carries a number, like block nine hundred thousand. And how it rests, at the "
    "end of a thought. If this voice sounds like me, keep it and give it a name. If not, roll "
    "again.";

inline constexpr std::size_t kMinClipBytes = 1024;
// Candidates kept per Vesk; a new one beyond this drops the oldest other than candidate 0.
inline constexpr std::size_t kMaxAuditions = 16;
inline constexpr std::size_t kMaxVoiceNameChars = 40;  // Unicode scalar values

// {"enabled","hasVoice"}
struct VoiceStatus {
  bool enabled = false;
  bool has_voice = false;  // a clip is selected (whether its file still exists is not checked)

  friend bool operator==(const VoiceStatus&, const VoiceStatus&) = default;
};

// One voice of the library. {"id","name","active","genesis"}
struct VoiceView {
  std::string id;
  std::string name;
  bool active = false;   // its clip is the selected one
  bool genesis = false;  // the genesis voice, which cannot be deleted

  friend bool operator==(const VoiceView&, const VoiceView&) = default;
};

void to_json(nlohmann::ordered_json& out, const VoiceStatus& v);
void to_json(nlohmann::ordered_json& out, const VoiceView& v);

using VoiceResult = std::expected<void, std::string>;

// Both false when the lock is poisoned.
VoiceStatus voice_settings(World& world);
// Switches speech on or off; the selected clip stays.
SettingsWrite set_voice(World& world, bool enabled);
// The selected clip's path (empty without one); nothing when the lock is poisoned. The speech
// route and the streamed speech route each have their name; they behave the same.
std::optional<std::string> voice_view(World& world);
std::optional<std::string> voice_view_stream(World& world);

// The library in manifest order; a voice is active when its clip's path equals the selected
// path exactly, whether speech is on or not. Empty when the lock is poisoned.
std::vector<VoiceView> voice_list(World& world);

// Selects the voice and switches speech on: Written, or NotWritten when settings.json could not
// be written (the earlier selection is then put back). kVoiceNotInLibrary for an id without a
// clip; kVoiceBusy when the lock is poisoned.
std::expected<SettingsWrite, std::string> use_voice(World& world, std::string_view id);

// Renames the voice to `name` trimmed of Unicode white space. kVoiceNameWontFit (checked
// first) when that leaves nothing or more than kMaxVoiceNameChars characters; kVoiceBusyTryAgain
// when the lock is poisoned; the store's text otherwise ("no such voice"). The settings are not
// touched.
boost::asio::awaitable<VoiceResult> rename_voice(World& world, std::string id, std::string name);

// Forgets the voice; when it was the selected one, speech goes off and no clip is selected. An
// unknown id succeeds. The store refuses the genesis voice with its text; kVoiceBusyTryAgain
// when the lock is poisoned.
boost::asio::awaitable<VoiceResult> delete_voice(World& world, std::string id);

// The clip's path for a preview: none for an id without a clip.
Locked<std::optional<std::string>> voice_preview(World& world, std::string_view id);

// Stores the clip as a new voice of the library (named "Voice <id>" without a name), selects it
// and switches speech on. kClipTooShort below kMinClipBytes, before any lock; kClipBusy when the
// state lock is poisoned; kClipNotSaved + the store's error + "." when the clip cannot be kept.
boost::asio::awaitable<VoiceResult> save_voice_clip(World& world, std::optional<std::string> name,
                                                    vesk::Bytes clip, bool genesis);

// The Vesk's first words, as stored, when they hold more than white space; else "I am {name},
// soul {id}." ("a Vesk" without a name) followed by `after_introduction`.
std::string first_words_or_introduction(const WorldState& state, std::string_view after_introduction);

// What an audition candidate speaks: the first words when they hold more than white space
// (as stored), else "I am {name}, soul {id}." ("a Vesk" without a name), then kAuditionTail.
// Nothing when the lock is poisoned.
std::optional<std::string> audition_line(World& world);
// A copy of the candidate's cached WAV bytes; none when it is not cached.
Locked<std::optional<vesk::Bytes>> audition_view(World& world, std::uint32_t index);
// The same copy as text, ready to be an answer's body: one copy of a whole WAV, not two.
Locked<std::optional<std::string>> audition_view_text(World& world, std::uint32_t index);
// Caches the candidate's WAV bytes, replacing earlier ones of that index; past kMaxAuditions
// the oldest candidate other than 0 is dropped. False when the lock is poisoned.
bool store_audition(World& world, std::uint32_t index, vesk::Bytes wav);
// Stores the cached candidate as a voice through save_voice_clip and, once stored, empties the
// cache. The name: `name` trimmed when 1 to kMaxVoiceNameChars characters remain, else
// "Genesis voice" for candidate 0 and "Soul voice {index + 1}". Candidate 0 becomes the genesis
// voice while the library has none. The candidate leaves the cache before it is saved, so two
// keeps at once store it once. kAuditionMissing when the candidate is not cached (or the lock is
// poisoned); save_voice_clip's failure as it is, the candidate then put back.
boost::asio::awaitable<VoiceResult> keep_audition(World& world, std::uint32_t index,
                                                  std::optional<std::string> name);

}  // namespace dozez::world
