#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/vesk_state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace dozez {

using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;
using store::EarnedBadge;
using store::PersistState;
using ::testing::HasSubstr;

namespace {

constexpr const char* kDefaultText = R"({
  "name": null,
  "anchored": false,
  "ceremony_done": false,
  "chain_synced": false,
  "wallet_sats": 0,
  "mint_txid": null,
  "origin": null,
  "self_portrait": null,
  "owner_journal": null,
  "reflected_at_blocks": 0,
  "first_words": null,
  "chat_cleared_before": 0,
  "covenant_txid": null,
  "covenant_sats": 0,
  "covenant_category": null,
  "covenant_commitment": null,
  "skills_category": null,
  "minting_token_txid": null,
  "earned_badges": [],
  "created_at": 0,
  "memory_lost": 0,
  "memory_lost_why": null,
  "memory_lost_at": null,
  "memory_held_at": null
})";

constexpr const char* kFullText = R"({
  "name": "Ålva",
  "anchored": true,
  "ceremony_done": true,
  "chain_synced": true,
  "wallet_sats": 18446744073709551615,
  "mint_txid": "aa11",
  "origin": "born of \"salt\"\nand light",
  "self_portrait": "I am curious. 🌊",
  "owner_journal": "",
  "reflected_at_blocks": 12,
  "first_words": "hello",
  "chat_cleared_before": 7,
  "covenant_txid": "bb22",
  "covenant_sats": 1000,
  "covenant_category": "cc33",
  "covenant_commitment": "0a0b",
  "skills_category": "dd44",
  "minting_token_txid": "ee55",
  "earned_badges": [
    {
      "skill_id": "scribe",
      "txid": "ff66"
    },
    {
      "skill_id": "trader",
      "txid": "ff77"
    }
  ],
  "created_at": 1765670400,
  "memory_lost": 3,
  "memory_lost_why": "No space left on device",
  "memory_lost_at": 40,
  "memory_held_at": 42
})";

PersistState full_state() {
  PersistState s;
  s.name = "Ålva";
  s.anchored = s.ceremony_done = s.chain_synced = true;
  s.wallet_sats = 18446744073709551615ull;
  s.mint_txid = "aa11";
  s.origin = "born of \"salt\"\nand light";
  s.self_portrait = "I am curious. 🌊";
  s.owner_journal = "";
  s.reflected_at_blocks = 12;
  s.first_words = "hello";
  s.chat_cleared_before = 7;
  s.covenant_txid = "bb22";
  s.covenant_sats = 1000;
  s.covenant_category = "cc33";
  s.covenant_commitment = "0a0b";
  s.skills_category = "dd44";
  s.minting_token_txid = "ee55";
  s.earned_badges = {{"scribe", "ff66"}, {"trader", "ff77"}};
  s.created_at = 1765670400;
  s.memory_lost = 3;
  s.memory_lost_why = "No space left on device";
  s.memory_lost_at = 40;
  s.memory_held_at = 42;
  return s;
}

class StateFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "state.json"; }
  PersistState load_text(std::string_view text) {
    write_text(file(), text);
    return store::load_state(dir.path());
  }
  TempDir dir;
};

}  // namespace

TEST_F(StateFileTest, WritesAllKeysInOrder) {
  ASSERT_TRUE(store::save_state(dir.path(), PersistState{}));
  EXPECT_EQ(read_text(file()), kDefaultText);

  ASSERT_TRUE(store::save_state(dir.path(), full_state()));
  EXPECT_EQ(read_text(file()), kFullText);
  EXPECT_EQ(store::load_state(dir.path()), full_state());
}

// What a melt under way keeps follows the other keys only while it holds anything, so every
// file written without it stays as it was; it reads back whole.
TEST_F(StateFileTest, AMeltUnderWayKeepsItsFourKeysAfterTheOthers) {
  PersistState melting = full_state();
  melting.melt_souls = {"cc33"};
  melting.melt_registries = {"dd44", "ab12"};
  melting.melt_begun = true;
  melting.melt_txs = {{"ee55", "covenant melt", true}, {"ff66", "sweep", false}};
  ASSERT_TRUE(store::save_state(dir.path(), melting));
  std::string expected = kFullText;
  expected.replace(expected.rfind("\n}"), 2,
                   ",\n  \"melt_souls\": [\n    \"cc33\"\n  ],\n  \"melt_registries\": [\n    \"dd44\",\n    "
                   "\"ab12\"\n  ],\n  \"melt_begun\": true,\n  \"melt_txs\": [\n    {\n      \"txid\": \"ee55\",\n      "
                   "\"what\": \"covenant melt\",\n      \"sent\": true\n    },\n    {\n      \"txid\": \"ff66\",\n      "
                   "\"what\": \"sweep\",\n      \"sent\": false\n    }\n  ]\n}");
  EXPECT_EQ(read_text(file()), expected);
  EXPECT_EQ(store::load_state(dir.path()), melting);
  EXPECT_EQ(load_text(kFullText), full_state()) << "a file without them reads as before";
}

// The chain's tip the mint saw follows the creation time only where it was kept, so every file
// written without it stays as it was and reads as before; it reads back whole.
TEST_F(StateFileTest, TheTipTheMintSawFollowsTheCreationTimeWhereKept) {
  PersistState minted = full_state();
  minted.created_height = 903'117;
  minted.created_hash = std::string(64, 'a');
  ASSERT_TRUE(store::save_state(dir.path(), minted));
  std::string expected = kFullText;
  expected.replace(expected.find("\n  \"memory_lost\""), 0,
                   "\n  \"created_height\": 903117,\n  \"created_hash\": \"" + std::string(64, 'a') + "\",");
  EXPECT_EQ(read_text(file()), expected);
  EXPECT_EQ(store::load_state(dir.path()), minted);
  EXPECT_EQ(load_text(kFullText), full_state()) << "a file without them reads as before";
}

TEST_F(StateFileTest, AMissingFileGivesTheDefaultAndWritesNothing) {
  EXPECT_EQ(store::load_state(dir.path()), PersistState{});
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(StateFileTest, AcceptedForms) {
  PersistState named;
  named.name = "Vesk";
  EXPECT_EQ(load_text(R"({"name":"Vesk"})"), named);
  EXPECT_EQ(load_text(R"({"name":null,"anchored":true})").name, std::nullopt);

  // Unknown keys, at both levels, and camelCase spellings are skipped.
  PersistState s = load_text(R"({
    "walletSats": 5, "ceremonyDone": true, "mood": {"x": [1]},
    "earned_badges": [{"skill_id": "a", "txid": "b", "minted_at": 3}],
    "wallet_sats": 18446744073709551615
  })");
  EXPECT_EQ(s.wallet_sats, 18446744073709551615ull);
  EXPECT_FALSE(s.ceremony_done);
  EXPECT_EQ(s.earned_badges, (std::vector<EarnedBadge>{{"a", "b"}}));

  // What was read unknown is gone after the next save.
  ASSERT_TRUE(store::save_state(dir.path(), s));
  EXPECT_THAT(read_text(file()), ::testing::Not(HasSubstr("walletSats")));
  EXPECT_FALSE(fs::exists(dir / "state.json.damaged"));
}

TEST_F(StateFileTest, ADamagedFileReadsAsDefaultAndIsKeptAside) {
  const char* cases[] = {
      R"({"wallet_sats": -1})",
      R"({"wallet_sats": 1.5})",
      R"({"wallet_sats": 1e3})",
      R"({"wallet_sats": "10"})",
      R"({"wallet_sats": null})",
      R"({"wallet_sats": 18446744073709551616})",
      R"({"anchored": 1})",
      R"({"anchored": "true"})",
      R"({"name": "a", "name": "b"})",
      R"({"earned_badges": [{"skill_id": "a"}]})",
      R"({"earned_badges": null})",
      R"({"mint_txid": 5})",
      R"({"melt_souls": "cc33"})",
      R"({"melt_registries": [5]})",
      R"({"name": "a"} {})",
      R"(["a", true])",
      R"({"name": "a")",
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_text(text), PersistState{});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("dozez: state.json is damaged"));
    EXPECT_THAT(err, HasSubstr("— preserving as state.json.damaged"));
    EXPECT_EQ(read_text(dir / "state.json.damaged"), text);
    EXPECT_FALSE(fs::exists(file()));
    fs::remove(dir / "state.json.damaged");
  }
}

TEST_F(StateFileTest, ASaveThatCannotWriteSaysSoAndCreatesNothing) {
  ::testing::internal::CaptureStderr();
  auto failed = store::save_state(dir / "missing", PersistState{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("cannot persist state: "));
  EXPECT_EQ(err, "dozez: " + failed.error().text() + "\n");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(StateFileTest, TextThatIsNotUtf8IsRefusedBeforeTheFileIsTouched) {
  ASSERT_TRUE(store::save_state(dir.path(), full_state()));
  PersistState bad = full_state();
  bad.origin = std::string("broken \xc3");
  ::testing::internal::CaptureStderr();
  auto failed = store::save_state(dir.path(), bad);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_THAT(err, ::testing::StartsWith("dozez: cannot serialize state: "));
  EXPECT_EQ(read_text(file()), kFullText);
}

}  // namespace dozez
