/*
 * Runs a Vesk's voice: the speech switch, the selected clip, the library of clips and the cache of
 * audition candidates. Plain reads copy what they need under the state lock and work on the copy.
 * The coroutines that change the library take the voice-store lock first, move to the blocking
 * pool for the file work, and take the state lock only inside that. A candidate travels from
 * store_audition through the cache to keep_audition, which hands it to save_voice_clip to become
 * the selected voice. Refusals come back as text for the owner, while errors that throw_if_short
 * picks out leave as exceptions.
 */
#include "world/voice_ops.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "runtime/blocking.hpp"
#include "store/files.hpp"
#include "store/voices.hpp"
#include "text/text.hpp"

namespace dozez::world {

namespace {

// Copies the text, so a caller may pass a view of a message that dies when it returns, as
// delete_voice does with the store's error.
std::unexpected<std::string> refusal(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The clip of a voice id in this Vesk's library. A World without a folder has no library (and
// must never look in the working directory).
std::optional<std::string> clip_path(const World& world, std::string_view id) {
  if (world.home().empty()) return std::nullopt;
  return store::voice_path(world.home(), id);
}

// Only a view: the bytes must outlive it and stay unchanged while it is used.
std::string_view as_chars(const vesk::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The given name trimmed when it fits a voice name, else none.
std::optional<std::string> fitting_name(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  // The limit counts characters, not bytes: forty times "é" takes 80 bytes in UTF-8 and still
  // fits, while forty-one letters "a" do not.
  if (trimmed.empty() || text::count_chars(trimmed) > kMaxVoiceNameChars) return std::nullopt;
  return std::string(trimmed);
}

// A name that does not fit is passed over for the default instead of being refused, unlike in
// rename_voice. Without a fitting name, candidate 2 becomes "Soul voice 3".
std::string audition_voice_name(std::uint32_t index, const std::optional<std::string>& name) {
  if (name) {
    if (auto fitting = fitting_name(*name)) return std::move(*fitting);
  }
  if (index == 0) return "Genesis voice";
  // Widened before adding, so the highest 32-bit index gives 4294967296 and does not wrap round to
  // 0.
  return "Soul voice " + std::to_string(std::uint64_t{index} + 1);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const VoiceStatus& v) {
  out = nlohmann::ordered_json::object();
  out["enabled"] = v.enabled;
  out["hasVoice"] = v.has_voice;
}

void to_json(nlohmann::ordered_json& out, const VoiceView& v) {
  out = nlohmann::ordered_json::object();
  out["id"] = v.id;
  out["name"] = v.name;
  out["active"] = v.active;
  out["genesis"] = v.genesis;
}

VoiceStatus voice_settings(World& world) {
  return with_state(world,
                    [](const WorldState& s) {
                      return VoiceStatus{s.settings.voice_enabled, !s.settings.voice_path.empty()};
                    })
      .value_or(VoiceStatus{});
}

SettingsWrite set_voice(World& world, bool enabled) {
  // Does not ask for a selected clip, so the status can read enabled true with hasVoice false.
  return change_settings(world, [&](SettingsState& s) { s.voice_enabled = enabled; });
}

std::optional<std::string> voice_view(World& world) {
  auto path = with_state(world, [](const WorldState& s) { return s.settings.voice_path; });
  if (!path) return std::nullopt;
  return std::move(*path);
}

std::optional<std::string> voice_view_stream(World& world) { return voice_view(world); }

std::vector<VoiceView> voice_list(World& world) {
  // The selection is copied before the library is read from disk, so the active mark shows the
  // choice as it stood at this moment.
  const auto selected = voice_view(world);
  if (!selected || world.home().empty()) return {};
  std::vector<VoiceView> views;
  for (store::VoiceEntry& entry : store::list_voices(world.home())) {
    // Worked out before the entry's id is moved away below. A voice whose clip is gone gives none
    // and so is never active, not even against an empty selection.
    const auto clip = store::voice_path(world.home(), entry.id);
    const bool active = clip && *clip == *selected;
    views.push_back(VoiceView{std::move(entry.id), std::move(entry.name), active, entry.genesis});
  }
  return views;
}

// Makes the choice in memory, writes it, and undoes it when the write fails. All of this happens
// in one hold, so no other holder of the lock sees a choice that was later taken back.
std::expected<SettingsWrite, std::string> use_voice(World& world, std::string_view id) {
  std::error_code unwritten;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state) return refusal(kVoiceBusy);
    // Looked for inside the hold: delete_voice removes a clip under it, so no clip is selected
    // just as it goes.
    auto clip = clip_path(world, id);
    if (!clip) return refusal(kVoiceNotInLibrary);
    SettingsState& s = (*state)->settings;
    // Both earlier values are needed for the way back: the call may have switched speech on as
    // well as changed the clip.
    std::string earlier_path = std::exchange(s.voice_path, std::move(*clip));
    const bool earlier_enabled = std::exchange(s.voice_enabled, true);
    const auto saved = save_settings(world, **state);
    if (saved) return SettingsWrite::Written;
    // A choice the file does not hold would be gone at the next start.
    s.voice_path = std::move(earlier_path);
    s.voice_enabled = earlier_enabled;
    unwritten = saved.error();
  }
  // Comes after the block because an exception passing through the hold would poison the state
  // lock. Errors it does not throw for end as NotWritten.
  throw_if_short(unwritten);
  return SettingsWrite::NotWritten;
}

// The id and name are taken by value because the coroutine outlives the caller's expression;
// `world` is a reference and must last until the coroutine is done.
boost::asio::awaitable<VoiceResult> rename_voice(World& world, std::string id, std::string name) {
  const auto fitting = fitting_name(name);
  if (!fitting) co_return refusal(kVoiceNameWontFit);
  assert_no_state_guard();
  // The lock lives in the coroutine's frame, so it stays held until the blocking work has
  // finished. That same wait keeps the locals captured by reference alive for the pool thread.
  auto library = co_await world.voice_store().lock();
  co_return co_await runtime::run_blocking([&]() -> VoiceResult {
    if (world.state().poisoned()) return refusal(kVoiceBusyTryAgain);
    // A World that writes no files has no voice to rename, so it answers as the store would for an
    // unknown id.
    if (!world.writes_files()) return refusal(store::kNoSuchVoice);
    auto renamed = store::rename_voice(world.home(), id, *fitting);
    if (!renamed) throw_if_short(renamed.error().code);
    if (!renamed) return refusal(renamed.error().message);
    return {};
  });
}

boost::asio::awaitable<VoiceResult> delete_voice(World& world, std::string id) {
  assert_no_state_guard();
  auto library = co_await world.voice_store().lock();
  co_return co_await runtime::run_blocking([&]() -> VoiceResult {
    std::error_code unforgotten;
    {
      // Held across the removal: a voice selected meanwhile would be left pointing at nothing.
      auto state = world.state().lock_unless_poisoned();
      if (!state) return refusal(kVoiceBusyTryAgain);
      if (!world.writes_files()) return {};
      SettingsState& s = (*state)->settings;
      // Looked up before the store forgets the voice: once the clip file is gone, the id no longer
      // leads to a path and the comparison with the selection would fail.
      const auto clip = clip_path(world, id);
      const bool selected = clip && *clip == s.voice_path;
      auto forgotten = store::forget_voice(world.home(), id);
      // An ordinary failure, such as refusing the genesis voice, ends here with the settings
      // untouched. A shortage is only noted, to be thrown after the hold.
      if (!forgotten && !store::shortage(forgotten.error().code)) return refusal(forgotten.error().message);
      if (!forgotten) {
        unforgotten = forgotten.error().code;
      } else if (selected) {
        s.voice_path.clear();
        s.voice_enabled = false;
        (void)save_settings(world, **state);
      }
    }
    // Thrown once the hold is let go, so that it poisons nothing.
    throw_if_short(unforgotten);
    return {};
  });
}

Locked<std::optional<std::string>> voice_preview(World& world, std::string_view id) {
  // The state is not read: the lock only tells a poisoned World apart.
  if (world.state().poisoned()) return std::unexpected(Poisoned{});
  return clip_path(world, id);
}

// Writes the clip first and selects it afterwards, so the state lock is not held during the clip's
// file work.
boost::asio::awaitable<VoiceResult> save_voice_clip(World& world, std::optional<std::string> name,
                                                    vesk::Bytes clip, bool genesis) {
  if (clip.size() < kMinClipBytes) co_return refusal(kClipTooShort);
  assert_no_state_guard();
  auto library = co_await world.voice_store().lock();
  co_return co_await runtime::run_blocking([&]() -> VoiceResult {
    if (world.state().poisoned()) return refusal(kClipBusy);
    // Gives a World without files the same error type as a failed store call, so one path below
    // builds the owner's text for both.
    auto added = [&]() -> std::expected<store::AddedVoice, store::VoiceError> {
      if (!world.writes_files()) {
        const auto code = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::unexpected(store::VoiceError{code, code.message()});
      }
      // Stays none without a name, which leaves the naming to the store; otherwise it views
      // `name`, which the coroutine's frame keeps alive.
      std::optional<std::string_view> given;
      if (name) given = *name;
      return store::add_voice(world.home(), given, as_chars(clip), genesis);
    }();
    if (!added) throw_if_short(added.error().code);
    if (!added) return refusal(std::string(kClipNotSaved) + added.error().message + ".");

    auto state = world.state().lock_unless_poisoned();
    if (!state) return refusal(kClipBusy);
    SettingsState& s = (*state)->settings;
    s.voice_path = std::move(added->path);
    s.voice_enabled = true;
    (void)save_settings(world, **state);
    return {};
  });
}

std::string first_words_or_introduction(const WorldState& s, std::string_view after_introduction) {
  const auto& first_words = s.profile.first_words;
  if (first_words && !text::is_blank(*first_words)) return *first_words;
  return "I am " + s.vesk.name.value_or("a Vesk") + ", soul " + s.vesk.id + "." + std::string(after_introduction);
}

std::optional<std::string> audition_line(World& world) {
  auto line = with_state(world, [](const WorldState& s) {
    // The tail is appended here and not passed as the argument, since it would then be missing
    // whenever the Vesk has first words.
    return first_words_or_introduction(s, "") + std::string(kAuditionTail);
  });
  if (!line) return std::nullopt;
  return std::move(*line);
}

// Returns a copy because the cache may drop or replace the candidate as soon as the lock is
// released. The outer error means poisoned, the inner none means not cached.
Locked<std::optional<vesk::Bytes>> audition_view(World& world, std::uint32_t index) {
  return with_state(world, [&](const WorldState& s) -> std::optional<vesk::Bytes> {
    const auto& auditions = s.settings.auditions;
    const auto found = auditions.find(index);
    if (found == auditions.end()) return std::nullopt;
    return found->second;
  });
}

namespace {

// Caches a candidate as the newest one; `replace` false keeps a candidate stored meanwhile.
void cache_audition(SettingsState& s, std::uint32_t index, vesk::Bytes wav, bool replace) {
  if (!replace && s.auditions.contains(index)) return;
  s.auditions.insert_or_assign(index, std::move(wav));
  // The map holds the bytes and this list their age, so both must change together. Removing the
  // index before appending it keeps it listed once and makes a candidate stored again the newest.
  std::erase(s.audition_order, index);
  s.audition_order.push_back(index);
  // Each candidate is a whole WAV: a page asking index after index must not fill the memory.
  while (s.auditions.size() > kMaxAuditions) {
    // With candidates 0 to 15 cached in that order, storing 16 makes seventeen; the search skips 0
    // and drops 1.
    const auto oldest = std::find_if(s.audition_order.begin(), s.audition_order.end(),
                                     [](std::uint32_t i) { return i != 0; });
    if (oldest == s.audition_order.end()) break;
    // The map entry goes first, because erasing from the list invalidates `oldest`.
    s.auditions.erase(*oldest);
    s.audition_order.erase(oldest);
  }
}

}  // namespace

Locked<std::optional<std::string>> audition_view_text(World& world, std::uint32_t index) {
  return with_state(world, [&](const WorldState& s) -> std::optional<std::string> {
    const auto& auditions = s.settings.auditions;
    const auto found = auditions.find(index);
    if (found == auditions.end()) return std::nullopt;
    return std::string(as_chars(found->second));
  });
}

bool store_audition(World& world, std::uint32_t index, vesk::Bytes wav) {
  return with_state(world, [&](WorldState& s) { cache_audition(s.settings, index, std::move(wav), true); })
      .has_value();
}

// Takes the candidate out of the cache, saves it without holding the state lock, then either puts
// it back or empties the cache.
boost::asio::awaitable<VoiceResult> keep_audition(World& world, std::uint32_t index,
                                                  std::optional<std::string> name) {
  // Taken out in one hold, so a second keep of the same candidate finds nothing.
  auto taken = with_state(world, [&](WorldState& s) -> std::optional<vesk::Bytes> {
    auto found = s.settings.auditions.find(index);
    if (found == s.settings.auditions.end()) return std::nullopt;
    vesk::Bytes clip = std::move(found->second);
    s.settings.auditions.erase(found);
    std::erase(s.settings.audition_order, index);
    return clip;
  });
  // A poisoned lock and a candidate that is not cached get the same answer.
  if (!taken || !*taken) co_return refusal(kAuditionMissing);
  vesk::Bytes clip = std::move(**taken);
  std::optional<std::string> voice_name = audition_voice_name(index, name);
  // The clip is copied, not moved, so that the bytes are still here to put back after a refusal.
  auto saved = co_await save_voice_clip(world, std::move(voice_name), clip, index == 0);
  if (!saved) {
    // Does not replace: a candidate stored under this index during the save is newer and stays.
    with_state(world, [&](WorldState& s) { cache_audition(s.settings, index, std::move(clip), false); });
    co_return saved;
  }
  with_state(world, [](WorldState& s) {
    s.settings.auditions.clear();
    s.settings.audition_order.clear();
  });
  co_return VoiceResult{};
}

}  // namespace dozez::world
