/*
 * Exercises the announcer's two settings, the block switch and the chosen agent, through their
 * round trip to `daemon.json` in a temporary folder. Reads come back as plain values even when the
 * file is absent or unusable, whereas writes give a result that carries an error text. The tests
 * therefore compare reads directly, check each write for success or its message, and then look at
 * the file's own bytes.
 */
#include <gtest/gtest.h>

#include "announcer/settings.hpp"
#include "support/temp_dir.hpp"

namespace dozez {

using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;

TEST(AnnouncerSettings, ReadsFallBackToTheirDefaults) {
  struct Case {
    const char* file;  // nullptr: no file
    bool announce;
    std::optional<std::string> agent;
  };
  // Defaults are true and no agent. The fourth row is a good object with both values of the wrong
  // type, and each falls back by itself instead of failing the read.
  const Case cases[] = {
      {nullptr, true, std::nullopt},
      {"not json", true, std::nullopt},
      {"[1]", true, std::nullopt},
      {R"({"announceBlocks": "no", "announcerVesk": 7})", true, std::nullopt},
      {R"({"announceBlocks": false, "announcerVesk": ""})", false, ""},
      {R"({"announceBlocks": true, "announcerVesk": "vesk-1"})", true, "vesk-1"},
  };
  for (const Case& c : cases) {
    TempDir data;
    if (c.file) write_text(data / "daemon.json", c.file);
    EXPECT_EQ(announcer::announce_blocks(data.path()), c.announce) << (c.file ? c.file : "none");
    EXPECT_EQ(announcer::announcing_agent(data.path()), c.agent) << (c.file ? c.file : "none");
  }
}

TEST(AnnouncerSettings, WritesKeepOtherMembersAndRemoveAnEmptyAgent) {
  TempDir data;
  write_text(data / "daemon.json", R"({"mining": {"enabled": true}})");
  ASSERT_TRUE(announcer::set_announce_blocks(data.path(), false));
  ASSERT_TRUE(announcer::set_announcing_agent(data.path(), "vesk-2"));
  EXPECT_FALSE(announcer::announce_blocks(data.path()));
  EXPECT_EQ(announcer::announcing_agent(data.path()), "vesk-2");
  // The whole text is compared, so key order and the two-space indent are fixed too: `mining` was
  // there first yet comes last, in alphabetical order.
  EXPECT_EQ(read_text(data / "daemon.json"),
            "{\n"
            "  \"announceBlocks\": false,\n"
            "  \"announcerVesk\": \"vesk-2\",\n"
            "  \"mining\": {\n"
            "    \"enabled\": true\n"
            "  }\n"
            "}");
  for (const std::optional<std::string>& none : {std::optional<std::string>(),
                                                 std::optional<std::string>("")}) {
    // Stored afresh on each turn; otherwise the second turn would find the key already gone and
    // prove nothing.
    ASSERT_TRUE(announcer::set_announcing_agent(data.path(), "vesk-2"));
    ASSERT_TRUE(announcer::set_announcing_agent(data.path(), none));
    EXPECT_EQ(announcer::announcing_agent(data.path()), std::nullopt);
    EXPECT_EQ(read_text(data / "daemon.json").find("announcerVesk"), std::string::npos);
  }
}

TEST(AnnouncerSettings, WriteErrorsAreReported) {
  TempDir data;
  write_text(data / "daemon.json", "[true]");
  EXPECT_EQ(announcer::set_announce_blocks(data.path(), true).error(),
            "daemon.json is not an object");
  EXPECT_EQ(announcer::set_announcing_agent(data.path(), "x").error(),
            "daemon.json is not an object");
  // Neither refused write may touch the bytes already there.
  EXPECT_EQ(read_text(data / "daemon.json"), "[true]");

  TempDir other;
  // Parent folders are not created for a write, so this path must fail.
  auto missing = other / "no" / "such" / "dir";
  auto r = announcer::set_announce_blocks(missing, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("cannot write daemon.json: ")) << r.error();
}

TEST(AnnouncerSettings, NoFileIsCreatedWithTheOneKey) {
  TempDir data;
  ASSERT_TRUE(announcer::set_announce_blocks(data.path(), true));
  EXPECT_EQ(read_text(data / "daemon.json"), "{\n  \"announceBlocks\": true\n}");
}

}  // namespace dozez
