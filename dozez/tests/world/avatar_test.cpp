// A Vesk's avatar: what is taken as an image, avatar.dat written atomically, and vesk.update
// after every change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/avatar.hpp"
#include "world/avatar_ops.hpp"
#include "world/settings_world.hpp"

namespace dozez::world {
namespace {

// A data URL of exactly `size` bytes.
std::string data_url(std::size_t size) {
  // The prefix counts in the size: its 22 bytes plus 399,978 times 'A' make the 400,000 of the
  // boundary case. A size under 22 would cut the prefix itself.
  std::string url = "data:image/png;base64,";
  url.resize(size, 'A');
  return url;
}

// Reads the avatar from its two homes, the World's state and its file, so that each test can show
// that both moved together or that neither did.
class WorldAvatar : public SettingsWorldTest {
 protected:
  std::optional<std::string> avatar_file(const World& world) {
    // A missing file gives nullopt, which keeps "no avatar" apart from an empty file.
    const auto file = world.home() / store::kAvatarFile;
    if (!std::filesystem::exists(file)) return std::nullopt;
    return testing::read_text(file);
  }
  std::optional<std::string> avatar_in_world(World& world) {
    return world.state().lock()->vesk.avatar_url;
  }
};

// One World serves all the cases, so a refusal is tried while an earlier avatar stands, and that
// avatar must survive it in the state and in the file.
TEST_F(WorldAvatar, TakesOnlyAnImageDataUrlOfAtMost400000Bytes) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string_view> refusal;
  };
  // The order counts: the small PNG is the last text accepted, so it is what the refused cases
  // must leave in place and what the reopened World shows at the end. The last case breaks both
  // rules and expects kNotAnImage, so the kind is judged before the size.
  const Case cases[] = {
      {"the bare prefix", "data:image/", std::nullopt},
      {"400,000 bytes", data_url(400'000), std::nullopt},
      {"a small PNG", "data:image/png;base64,iVBORw0KGgo=", std::nullopt},
      {"400,001 bytes", data_url(400'001), kImageTooLarge},
      {"upper case", "DATA:IMAGE/png;base64,AAAA", kNotAnImage},
      {"a text type", "data:text/plain;base64,AAAA", kNotAnImage},
      {"short of the prefix", "data:image", kNotAnImage},
      {"empty", "", kNotAnImage},
      {"a text type that is too large too", "data:text/" + std::string(400'001, 'A'), kNotAnImage},
  };
  auto world = open_world();
  auto events = events_.subscribe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto world_before = avatar_in_world(*world);
    const auto file_before = avatar_file(*world);
    const auto set = set_avatar(*world, c.text);
    if (c.refusal) {
      EXPECT_EQ(set, std::unexpected(std::string(*c.refusal)));
      EXPECT_EQ(avatar_in_world(*world), world_before);
      EXPECT_EQ(avatar_file(*world), file_before);
      EXPECT_EQ(events.try_recv(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(set);
    EXPECT_EQ(avatar_in_world(*world), c.text);
    EXPECT_EQ(avatar_file(*world), c.text);
    // Every success is told, with the stored text in the summary.
    const auto event = events.try_recv();
    ASSERT_TRUE(event);
    const auto* update = event->get_if<events::VeskUpdate>();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->vesk.id, world->vesk_id());
    EXPECT_EQ(update->vesk.avatar_url, c.text);
    // The channel is empty again, so one change gives exactly one event, and the next case starts
    // without leftovers.
    EXPECT_EQ(events.try_recv(), std::nullopt);
  }
  // The next opening wears it.
  EXPECT_EQ(avatar_in_world(*open_world()), "data:image/png;base64,iVBORw0KGgo=");
}

TEST_F(WorldAvatar, RemovingIsAlwaysTold) {
  auto world = open_world();
  auto events = events_.subscribe();
  // The second round has nothing to remove, as the first already cleared it, and must publish the
  // same event all the same.
  for (const bool had_one : {true, false}) {
    SCOPED_TRACE(had_one);
    if (had_one) {
      ASSERT_TRUE(set_avatar(*world, "data:image/gif;base64,R0lG"));
      // Takes the event of the setting out of the channel, so that the next one read belongs to
      // the removal.
      ASSERT_TRUE(events.try_recv());
    }
    clear_avatar(*world);
    EXPECT_EQ(avatar_in_world(*world), std::nullopt);
    EXPECT_EQ(avatar_file(*world), std::nullopt);
    const auto event = events.try_recv();
    ASSERT_TRUE(event);
    // The whole text is compared, so avatarUrl has to be present as null and not left out.
    EXPECT_EQ(event->to_json(), R"({"kind":"vesk.update","vesk":{"id":")" + world->vesk_id() +
                                    R"(","name":null,"tier":"Toshi","level":1,"anchored":false,)"
                                    R"("isNodeHost":true,"mintTxid":null,"category":null,)"
                                    R"("avatarUrl":null}})");
  }
  EXPECT_EQ(avatar_in_world(*open_world()), std::nullopt);
}

TEST_F(WorldAvatar, AFailedWriteLeavesTheWorldAndTheFileAsTheyWere) {
  auto world = open_world();
  ASSERT_TRUE(set_avatar(*world, "data:image/png;base64,OLD"));
  // Subscribed after the first avatar is set, so anything received later could only come from the
  // failed write.
  auto events = events_.subscribe();
  {
    // The replacement lasts for this scope only. The file can be read again below, still with the
    // old text.
    FolderReplaced gone(world->home());
    const auto set = set_avatar(*world, "data:image/png;base64,NEW");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), std::make_error_code(std::errc::not_a_directory).message());
  }
  EXPECT_EQ(avatar_in_world(*world), "data:image/png;base64,OLD");
  EXPECT_EQ(avatar_file(*world), "data:image/png;base64,OLD");
  EXPECT_EQ(events.try_recv(), std::nullopt);
}

TEST_F(WorldAvatar, APoisonedLockChangesAndTellsNothing) {
  auto world = open_world();
  ASSERT_TRUE(set_avatar(*world, "data:image/png;base64,OLD"));
  auto events = events_.subscribe();
  poison(*world);
  EXPECT_EQ(set_avatar(*world, "data:image/png;base64,NEW"),
            std::unexpected(std::string(kAvatarBusy)));
  // The size and the kind are judged before the lock.
  EXPECT_EQ(set_avatar(*world, "nope"), std::unexpected(std::string(kNotAnImage)));
  // The removal returns nothing to check, so the file that still stands and the silent channel are
  // what show that it did nothing.
  clear_avatar(*world);
  EXPECT_EQ(avatar_file(*world), "data:image/png;base64,OLD");
  EXPECT_EQ(events.try_recv(), std::nullopt);
}

}  // namespace
}  // namespace dozez::world
