// A Vesk's voices: speaking on or off, the library (store, select, rename, delete), the clip
// store off the state lock, and the audition candidates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "store/vesk_settings.hpp"
#include "store/voices.hpp"
#include "support/eventually.hpp"
#include "world/settings_world.hpp"
#include "world/voice_ops.hpp"

namespace dozez::world::voices_test {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// The bytes are filler and not audio, since the tests depend only on size and content. The default
// fill 0x52 is the letter R, which a later check reads back.
vesk::Bytes clip_of(std::size_t size, std::uint8_t fill = 0x52) { return vesk::Bytes(size, fill); }

// Whole pieces are repeated, so a character of several bytes stays intact: 40 times "é" is 40
// characters in 80 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class WorldVoices : public SettingsWorldTest {
 protected:
  // Runs the coroutine to its end and hands back its result, so the tests can treat a save as an
  // ordinary call.
  VoiceResult save(World& world, std::optional<std::string> name, std::size_t size,
                   bool genesis = false) {
    return run(save_voice_clip(world, std::move(name), clip_of(size), genesis));
  }
  // Stores a voice and gives its id.
  std::string add(World& world, std::string name, bool genesis = false) {
    // Assertions that return early do not compile in a function with a return value, so a failed
    // save is thrown instead.
    if (!save(world, std::move(name), kMinClipBytes, genesis)) throw std::runtime_error("save");
    // A new voice goes to the end of the list, so the last row is the one just saved, as long as
    // no other save runs at the same time.
    return store::list_voices(world.home()).back().id;
  }
  // The result is used unchecked, so the id has to belong to a voice whose clip is in the library.
  std::string path_of(World& world, const std::string& id) {
    return *store::voice_path(world.home(), id);
  }
  // Reads the settings file again from disk, so a test can tell what was written from what the
  // World holds in memory.
  std::optional<store::StoredSettings> stored(World& world) {
    return store::load_settings(world.home());
  }
};

TEST_F(WorldVoices, AStoredClipIsSelectedAndSwitchesSpeechOn) {
  auto world = open_world();
  // Speech is switched off first, so that finding it on later must be the work of the save.
  ASSERT_EQ(set_voice(*world, false), SettingsWrite::Written);

  // One byte under the minimum is refused before anything is written, so not even the voices
  // folder exists afterwards.
  EXPECT_EQ(save(*world, "Morning", kMinClipBytes - 1), std::unexpected(std::string(kClipTooShort)));
  EXPECT_TRUE(store::list_voices(world->home()).empty());
  EXPECT_FALSE(std::filesystem::exists(world->home() / "voices"));

  // Exactly the minimum is accepted, and the spaces around the name are trimmed away.
  ASSERT_TRUE(save(*world, " Morning ", kMinClipBytes));
  const auto voices = store::list_voices(world->home());
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_EQ(voices[0].id, "1");
  EXPECT_EQ(voices[0].name, "Morning");
  const std::string path = path_of(*world, "1");
  EXPECT_EQ(testing::read_text(path), std::string(kMinClipBytes, 'R'));
  // The save changes both the World in memory and the settings file, so the two are checked
  // separately.
  EXPECT_EQ(voice_settings(*world), (VoiceStatus{true, true}));
  EXPECT_EQ(voice_view(*world), path);
  EXPECT_EQ(voice_view_stream(*world), path);
  EXPECT_EQ(stored(*world)->voice_path, path);
  EXPECT_TRUE(stored(*world)->voice_enabled);

  // Without a name the store names it by its id; the newer clip is the one selected.
  ASSERT_TRUE(save(*world, std::nullopt, 5000));
  // The second voice has id 2, which gives it the name "Voice 2".
  EXPECT_EQ(store::list_voices(world->home()).back().name, "Voice 2");
  EXPECT_EQ(voice_view(*world), path_of(*world, "2"));

  // Speech off keeps the clip; the reopened World reads both.
  ASSERT_EQ(set_voice(*world, false), SettingsWrite::Written);
  EXPECT_EQ(voice_settings(*open_world()), (VoiceStatus{false, true}));
  EXPECT_EQ(voice_view(*open_world()), path_of(*world, "2"));
}

TEST_F(WorldVoices, AClipTheStoreCannotKeepFailsWithItsError) {
  auto world = open_world();
  // A plain file under the folder's name makes the folder impossible to create, which forces the
  // store to fail.
  testing::write_text(world->home() / "voices", "a file where the folder goes");
  const auto saved = save(*world, "x", kMinClipBytes);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("I couldn't save the voice clip — "));
  EXPECT_THAT(saved.error(), EndsWith("."));
  // The message has to be longer than its fixed opening and the closing full stop, so it must name
  // some reason.
  EXPECT_GT(saved.error().size(), kClipNotSaved.size() + 1);
  EXPECT_EQ(voice_settings(*world), VoiceStatus{});
  // A failed save leaves the selection alone and does not create a settings file.
  EXPECT_FALSE(std::filesystem::exists(world->home() / "settings.json"));
}

TEST_F(WorldVoices, ClipsStoredAtOnceGetIdsOfTheirOwn) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto world = open_world();
  // The lambda takes the World as a parameter and captures nothing. Parameters live in the
  // coroutine's frame, while captures would be lost with the temporary lambda once the coroutine
  // was suspended.
  auto both = run([](World& w) -> boost::asio::awaitable<bool> {
    auto [a, b] = co_await (save_voice_clip(w, std::string("a"), clip_of(2000, 1), false) &&
                            save_voice_clip(w, std::string("b"), clip_of(3000, 2), false));
    co_return a.has_value() && b.has_value();
  }(*world));
  EXPECT_TRUE(both);
  const auto voices = store::list_voices(world->home());
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_NE(voices[0].id, voices[1].id);
  // The clips have different sizes, so if one had overwritten the other the set would hold a
  // single size.
  std::set<std::size_t> sizes;
  for (const auto& v : voices) sizes.insert(testing::read_text(path_of(*world, v.id)).size());
  EXPECT_EQ(sizes, (std::set<std::size_t>{2000, 3000}));
}

TEST_F(WorldVoices, AClipWaitsForTheVoiceStoreWithoutHoldingTheState) {
  auto world = open_world();
  // The test holds the voice store itself, so the save below has to wait for it.
  auto held = world->voice_store().try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  // The coroutine refers to the World and the flag, both local to this test. The test must
  // therefore see it finish before it returns.
  boost::asio::co_spawn(
      rt_.executor(),
      [](World& w, std::atomic<bool>& done) -> boost::asio::awaitable<void> {
        (void)co_await save_voice_clip(w, std::string("late"), clip_of(kMinClipBytes), false);
        done = true;
      }(*world, done),
      boost::asio::detached);
  // Gives the save time to reach the held lock. Without the pause the flag would be false merely
  // because nothing had run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  // Meanwhile the World answers.
  EXPECT_TRUE(world->state().lock_unless_poisoned().has_value());
  EXPECT_TRUE(store::list_voices(world->home()).empty());
  // Releasing the store lets the waiting save go on. Its completion is polled for, as it may run
  // on another thread.
  held.reset();
  EXPECT_TRUE(dozez::testing::eventually([&] { return done.load(); }));
  EXPECT_EQ(store::list_voices(world->home()).size(), 1u);
}

TEST_F(WorldVoices, ListsTheLibraryWithTheSelectedClipActive) {
  auto world = open_world();
  EXPECT_TRUE(voice_list(*world).empty());
  // Each save selects its own clip, so after both calls "Other" is the selected one.
  const std::string genesis = add(*world, "Genesis voice", true);
  const std::string other = add(*world, "Other");
  ASSERT_EQ(set_voice(*world, false), SettingsWrite::Written);
  // Active follows the selection, not the speaking flag.
  EXPECT_EQ(voice_list(*world), (std::vector<VoiceView>{{genesis, "Genesis voice", false, true},
                                                        {other, "Other", true, false}}));
  // Choosing a voice also turns speech back on, although it was switched off just before.
  ASSERT_TRUE(use_voice(*world, genesis));
  EXPECT_EQ(voice_settings(*world), (VoiceStatus{true, true}));
  EXPECT_EQ(stored(*world)->voice_path, path_of(*world, genesis));
  EXPECT_EQ(voice_list(*world), (std::vector<VoiceView>{{genesis, "Genesis voice", true, true},
                                                        {other, "Other", false, false}}));

  nlohmann::ordered_json row = voice_list(*world).front();
  // The text is compared whole, which fixes the key order as well as the values.
  EXPECT_EQ(row.dump(), R"({"id":"1","name":"Genesis voice","active":true,"genesis":true})");
  nlohmann::ordered_json status = VoiceStatus{true, false};
  EXPECT_EQ(status.dump(), R"({"enabled":true,"hasVoice":false})");
}

TEST_F(WorldVoices, SelectsOnlyAVoiceWhoseClipIsInTheLibrary) {
  auto world = open_world();
  const std::string id = add(*world, "One");
  ASSERT_EQ(set_voice(*world, false), SettingsWrite::Written);
  const std::string selected = *voice_view(*world);
  // Ids that contain path parts, an empty id and one with stray characters get the same answer as
  // a well-formed id that does not exist.
  for (const char* unknown : {"9", "../1", "1/..", "", "01x"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(use_voice(*world, unknown), std::unexpected(std::string(kVoiceNotInLibrary)));
    // The lock was taken without trouble and there is simply no clip. That is a value holding
    // nothing, not the error of a poisoned state.
    EXPECT_EQ(voice_preview(*world, unknown), Locked<std::optional<std::string>>(std::nullopt));
  }
  // The refused choices leave the earlier selection in place and do not turn speech on.
  EXPECT_EQ(voice_view(*world), selected);
  EXPECT_FALSE(voice_settings(*world).enabled);
  EXPECT_EQ(voice_preview(*world, id).value(), path_of(*world, id));

  // A clip removed by hand is no longer in the library, even with its manifest row.
  std::filesystem::remove(path_of(*world, id));
  EXPECT_EQ(use_voice(*world, id), std::unexpected(std::string(kVoiceNotInLibrary)));
}

TEST_F(WorldVoices, RenamesToFortyCharactersAfterTrimming) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: refused with "that name won't fit"
  };
  const std::string forty = repeat("é", 40);  // characters, not bytes
  // The limit counts characters after trimming: 40 times "é" fits with spaces, a tab and a
  // no-break space around it, and 41 do not. A name of nothing but spaces is refused like an empty
  // one.
  const Case cases[] = {
      {forty, forty},
      {repeat("é", 41), std::nullopt},
      {"  \t" + forty + "\u00a0 ", forty},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {" Dawn ", "Dawn"},
  };
  auto world = open_world();
  const std::string id = add(*world, "Start");
  const auto settings_before = settings_text(*world);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one voice, so a refused name is compared with whatever the last accepted
    // case left behind.
    const std::string before = store::list_voices(world->home()).front().name;
    const auto renamed = run(rename_voice(*world, id, c.name));
    if (c.stored) {
      EXPECT_TRUE(renamed);
      EXPECT_EQ(store::list_voices(world->home()).front().name, *c.stored);
    } else {
      EXPECT_EQ(renamed, std::unexpected(std::string(kVoiceNameWontFit)));
      EXPECT_EQ(store::list_voices(world->home()).front().name, before);
    }
  }
  EXPECT_EQ(run(rename_voice(*world, "42", "Fine")), std::unexpected(std::string("no such voice")));
  // Renaming touches the library only, and the settings file keeps its exact text.
  EXPECT_EQ(settings_text(*world), settings_before);
}

TEST_F(WorldVoices, DeletingTheSelectedVoiceSwitchesSpeechOff) {
  auto world = open_world();
  const std::string genesis = add(*world, "Genesis voice", true);
  const std::string first = add(*world, "First");
  const std::string second = add(*world, "Second");
  // The last save had selected "Second", so the choice is moved to "First" before "Second" is
  // deleted.
  ASSERT_TRUE(use_voice(*world, first));

  // Another voice: the selection and speech stay.
  ASSERT_TRUE(run(delete_voice(*world, second)));
  EXPECT_EQ(voice_view(*world), path_of(*world, first));
  EXPECT_EQ(voice_settings(*world), (VoiceStatus{true, true}));
  EXPECT_EQ(store::list_voices(world->home()).size(), 2u);

  // The genesis voice: refused with the store's text, nothing changes.
  EXPECT_EQ(run(delete_voice(*world, genesis)),
            std::unexpected(std::string(store::kGenesisVoiceRefusal)));
  // The refusal has to leave the clip in place as well as its row in the list.
  EXPECT_TRUE(store::voice_path(world->home(), genesis));

  // An id that is not there: nothing to do.
  EXPECT_TRUE(run(delete_voice(*world, "77")));
  EXPECT_EQ(voice_settings(*world), (VoiceStatus{true, true}));

  // The selected voice: no clip selected, speech off, and so on disk.
  ASSERT_TRUE(run(delete_voice(*world, first)));
  EXPECT_EQ(voice_view(*world), "");
  EXPECT_EQ(voice_settings(*world), VoiceStatus{});
  // No selection is stored as an empty path, and the speech flag is written along with it.
  EXPECT_EQ(stored(*world)->voice_path, "");
  EXPECT_FALSE(stored(*world)->voice_enabled);
  EXPECT_EQ(store::list_voices(world->home()).size(), 1u);
}

TEST_F(WorldVoices, TheAuditionLineOpensWithFirstWordsOrWhoTheVeskIs) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<std::string> first_words;
    std::string opening;  // {id} stands for the Vesk's id
  };
  // First words made only of spaces count as none, but real ones are used with their spaces kept.
  // A name that is empty is still a name, so it leaves a gap in the sentence.
  const Case cases[] = {
      {"unnamed, no first words", std::nullopt, std::nullopt, "I am a Vesk, soul {id}."},
      {"first words of spaces only", std::nullopt, " \t\u00a0", "I am a Vesk, soul {id}."},
      {"named", "Ada", std::nullopt, "I am Ada, soul {id}."},
      {"named with an empty name", "", "", "I am , soul {id}."},
      {"first words kept untrimmed", "Ada", "  I woke.  ", "  I woke.  "},
  };
  auto world = open_world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The guard is released at the end of this block, before the line is asked for.
      auto s = world->state().lock();
      s->vesk.name = c.name;
      s->profile.first_words = c.first_words;
    }
    std::string opening = c.opening;
    if (auto at = opening.find("{id}"); at != std::string::npos) {
      // The id is known only once the World is open, so it is put in here in place of the four
      // characters of the placeholder.
      opening.replace(at, 4, world->vesk_id());
    }
    EXPECT_EQ(audition_line(*world), opening + std::string(kAuditionTail));
  }
  EXPECT_THAT(std::string(kAuditionTail),
              StartsWith(" This is one of the voices I could speak with. Listen to how it asks a "
                         "question — does it suit me?"));
  EXPECT_THAT(std::string(kAuditionTail), EndsWith("give it a name. If not, roll again."));
}

TEST_F(WorldVoices, KeepingACandidateStoresItUnderItsNameAndEmptiesTheCache) {
  struct Case {
    std::uint32_t index;
    std::optional<std::string> name;
    std::string stored;
    bool genesis;
  };
  // The cases share one library, so their order matters: index 0 gives the genesis voice only
  // while there is none. A name of 50 characters or of spaces falls back to "Soul voice" and index
  // + 1. For the largest index that sum is 4294967296, which needs more than 32 bits.
  const Case cases[] = {
      {0, std::nullopt, "Genesis voice", true},
      {3, repeat("n", 50), "Soul voice 4", false},
      {2, "  Dusk  ", "Dusk", false},
      {2, "   ", "Soul voice 3", false},
      {1, repeat("ü", 40), repeat("ü", 40), false},
      {0, "Named first", "Named first", false},  // the library has its genesis voice already
      {4294967295u, std::nullopt, "Soul voice 4294967296", false},
  };
  auto world = open_world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(store_audition(*world, c.index, clip_of(1500, 7)));
    // A neighbour of another size and fill shows that the right candidate is kept. For the largest
    // index, index + 1 wraps round to 0, which is still a different slot.
    ASSERT_TRUE(store_audition(*world, c.index + 1, clip_of(1600, 8)));
    ASSERT_TRUE(run(keep_audition(*world, c.index, c.name)));
    const store::VoiceEntry kept = store::list_voices(world->home()).back();
    EXPECT_EQ(kept.name, c.stored);
    EXPECT_EQ(kept.genesis, c.genesis);
    EXPECT_EQ(testing::read_text(path_of(*world, kept.id)), std::string(1500, '\x07'));
    EXPECT_EQ(voice_view(*world), path_of(*world, kept.id));
    EXPECT_TRUE(voice_settings(*world).enabled);
    // Every candidate is gone, so keeping again has nothing to keep.
    EXPECT_TRUE(world->state().lock()->settings.auditions.empty());
    EXPECT_EQ(run(keep_audition(*world, c.index, c.name)),
              std::unexpected(std::string(kAuditionMissing)));
  }
}

TEST_F(WorldVoices, CachesCandidatesAndKeepsThemWhenTheSaveIsRefused) {
  auto world = open_world();
  EXPECT_EQ(audition_view(*world, 0), Locked<std::optional<vesk::Bytes>>(std::nullopt));
  // The cache takes a clip of any of these sizes, even 10 bytes. The minimum is applied only when
  // a candidate is kept.
  ASSERT_TRUE(store_audition(*world, 0, clip_of(10, 1)));
  ASSERT_TRUE(store_audition(*world, 0, clip_of(20, 2)));  // the later one wins
  EXPECT_EQ(audition_view(*world, 0).value(), clip_of(20, 2));
  EXPECT_EQ(audition_view(*world, 1).value(), std::nullopt);

  EXPECT_EQ(run(keep_audition(*world, 0, std::nullopt)),
            std::unexpected(std::string(kClipTooShort)));
  // The refused save leaves the candidate in the cache and adds nothing to the library.
  EXPECT_EQ(audition_view(*world, 0).value(), clip_of(20, 2));
  EXPECT_TRUE(store::list_voices(world->home()).empty());
}

TEST_F(WorldVoices, APoisonedLockGivesEachOperationsNothing) {
  auto world = open_world();
  const std::string id = add(*world, "One");
  // The candidate is long enough to be kept, so the refusal further down comes from the lock and
  // not from its size.
  ASSERT_TRUE(store_audition(*world, 0, clip_of(2000)));
  const std::string settings_before = settings_text(*world);
  const auto library = store::list_voices(world->home());
  poison(*world);

  EXPECT_EQ(voice_settings(*world), VoiceStatus{});
  EXPECT_EQ(set_voice(*world, false), SettingsWrite::Poisoned);
  EXPECT_EQ(voice_view(*world), std::nullopt);
  EXPECT_EQ(voice_view_stream(*world), std::nullopt);
  EXPECT_TRUE(voice_list(*world).empty());
  EXPECT_EQ(use_voice(*world, id), std::unexpected(std::string(kVoiceBusy)));
  // Here the poisoned state is reported as an error, where an unknown id would give a value
  // holding nothing.
  EXPECT_EQ(voice_preview(*world, id), std::unexpected(Poisoned{}));
  EXPECT_EQ(run(rename_voice(*world, id, "Two")),
            std::unexpected(std::string(kVoiceBusyTryAgain)));
  EXPECT_EQ(run(delete_voice(*world, id)), std::unexpected(std::string(kVoiceBusyTryAgain)));
  EXPECT_EQ(save(*world, "x", kMinClipBytes), std::unexpected(std::string(kClipBusy)));
  EXPECT_EQ(audition_line(*world), std::nullopt);
  EXPECT_EQ(audition_view(*world, 0), std::unexpected(Poisoned{}));
  EXPECT_FALSE(store_audition(*world, 1, clip_of(2000)));
  // The cache cannot be read through the poisoned lock, so the answer is the same as for a
  // candidate that does not exist.
  EXPECT_EQ(run(keep_audition(*world, 0, std::nullopt)),
            std::unexpected(std::string(kAuditionMissing)));

  // The library and the file are as they were.
  EXPECT_EQ(store::list_voices(world->home()), library);
  EXPECT_EQ(settings_text(*world), settings_before);
}

}  // namespace
}  // namespace dozez::world::voices_test
