// GET /v1/system/status, /v1/vault and /v1/graveyard: exact JSON in each state of the daemon.
#include <gmock/gmock.h>

#include "api_fixture.hpp"
#include "store/graveyard.hpp"
#include "store/keystore_files.hpp"
#include "support/keystore_file.hpp"
#include "support/poison.hpp"
#include "support/stand_in_world.hpp"
#include "vault/boot.hpp"
#include "vesk/seed.hpp"

namespace dozez::api::test {
namespace {

using testing::ScopedEnv;
using testing::write_text;

// Asks the running API for its read-only routes and checks the answers against state that each
// test sets up behind the server's back. Tests write files into data() or change state_ directly,
// then send a GET, so a second request shows whether the route follows the change. Bodies are
// compared as raw text where key order and explicit nulls matter, and as parsed JSON elsewhere.
// load() puts a World into the state without adding a registry row, which lets tests tell
// registered Vesks from merely loaded ones.
class SystemRoutes : public ApiTest {
 protected:
  // A stand-in World under `id`, as the boot would publish it.
  void load(const std::string& id) {
    state_->insert_world(testing::stand_in_world(id, state_->events()));
  }
};

TEST_F(SystemRoutes, StatusWithNothingLoaded) {
  // Unset for the length of the test, so a value in the environment of whoever runs it cannot
  // switch a watch on.
  ScopedEnv autostop("VESKS_AUTOSTOP", std::nullopt);
  const Reply r = get("/v1/system/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"version":"2.0.0-beta.11","mode":"walking-skeleton","vesk_id":null,)"
            R"("autostop_browser":false,"autostop_node":false,"ui_connections":0})");
}

TEST_F(SystemRoutes, StatusNamesTheFirstRegisteredVeskWhateverIsSelected) {
  // The row order decides: second-in-map is saved first although its number is 1 and it is loaded
  // after first-row, so neither the number nor the order of loading explains the expected vesk_id.
  save_rows({{"second-in-map", 1, false}, {"first-row", 0, false}});
  load("first-row");
  load("second-in-map");
  load("unregistered");
  state_->set_active("second-in-map");
  // Sets the counter itself, without opening a stream; StatusCountsOpenEventStreams goes through
  // real connections.
  state_->ui_connections()->open.store(2);
  ScopedEnv autostop("VESKS_AUTOSTOP", "browser");
  EXPECT_EQ(get("/v1/system/status").body,
            R"({"version":"2.0.0-beta.11","mode":"walking-skeleton","vesk_id":"second-in-map",)"
            R"("autostop_browser":true,"autostop_node":false,"ui_connections":2})");
}

TEST_F(SystemRoutes, StatusReportsTheAutostopWatches) {
  struct Case {
    std::optional<std::string> value;
    std::string chain;
    bool browser, node;
  };
  // The node watch needs both a value that covers it and the chain "node": "all" with "sim" leaves
  // it off, and so does "node" with "electrum". Spaces around a value are ignored, as " 1 " shows,
  // but case counts: "ALL" turns nothing on.
  for (const Case& c : std::vector<Case>{{std::nullopt, "node", false, false},
                                         {"all", "sim", true, false},
                                         {"all", "node", true, true},
                                         {" 1 ", "node", true, true},
                                         {"ALL", "node", false, false},
                                         {"browser", "node", true, false},
                                         {"node", "electrum", false, false}}) {
    SCOPED_TRACE(c.value.value_or("(unset)") + " / " + c.chain);
    // The same server answers every row, so the route has to read both variables at each request
    // and not once at the start.
    ScopedEnv autostop("VESKS_AUTOSTOP", c.value);
    ScopedEnv chain("VESKS_CHAIN", c.chain);
    const auto body = nlohmann::json::parse(get("/v1/system/status").body);
    EXPECT_EQ(body["autostop_browser"], c.browser);
    EXPECT_EQ(body["autostop_node"], c.node);
  }
}

TEST_F(SystemRoutes, StatusCountsOpenEventStreams) {
  Client first = connect();
  Client second = connect();
  for (Client* c : {&first, &second}) {
    // Sent without waiting for a whole reply, because an event stream has no end to wait for.
    // Reading up to the blank line after the headers makes sure each stream is open before the
    // count is asked for.
    c->send(c->build("GET", "/v1/events"));
    EXPECT_THAT(c->read_until("\r\n\r\n"), ::testing::HasSubstr("text/event-stream"));
  }
  EXPECT_EQ(nlohmann::json::parse(get("/v1/system/status").body)["ui_connections"], 2);
}

TEST_F(SystemRoutes, VaultStateFollowsTheDataDirectory) {
  EXPECT_EQ(get("/v1/vault").body, R"({"state":"setup","migrating":false})");
  write_text(data() / "seed.phrase", testing::kPhrase);
  EXPECT_EQ(get("/v1/vault").body, R"({"state":"setup","migrating":true})");
  // One that does not read says why, in the create's words.
  write_text(data() / "seed.phrase", "anything");
  // "anything" is one word, hence "holds 1 word". The error key is present only for a phrase that
  // does not read; the exact bodies above have no such key.
  EXPECT_EQ(nlohmann::json::parse(get("/v1/vault").body),
            (nlohmann::json{{"state", "setup"},
                            {"migrating", true},
                            {"error", "seed.phrase does not read as a recovery phrase: " +
                                          (data() / "seed.phrase").string() +
                                          " holds 1 word — write the 24 words there on one line, in order, in "
                                          "lower case, one space between each two, and create the vault again"}}));
  // A keystore file that is merely there moves the state from setup to locked; nothing has to open
  // it.
  write_text(data() / "keystore.vk", testing::unopened_keystore());
  std::filesystem::remove(data() / "seed.phrase");
  EXPECT_EQ(get("/v1/vault").body, R"({"state":"locked","migrating":false})");
  // Unlocked follows from the phrase held in memory; the keystore on disk is unchanged.
  state_->hold_phrase(vesk::SecureString(testing::kPhrase));
  EXPECT_EQ(get("/v1/vault").body, R"({"state":"unlocked","migrating":false})");
}

TEST_F(SystemRoutes, VesksAreLockedUntilTheVaultIsUnlocked) {
  // Without any keystore the answer is 423 as well, so a vault still in setup looks the same here
  // as a locked one.
  EXPECT_EQ(get("/v1/vesks").status, 423);
  write_text(data() / "keystore.vk", testing::unopened_keystore());
  const Reply locked = get("/v1/vesks");
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(locked.body, "");
  state_->hold_phrase(vesk::SecureString(testing::kPhrase));
  const Reply empty = get("/v1/vesks");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
}

TEST_F(SystemRoutes, VesksAreListedInRegistryOrderWithNullsForWhatTheyLack) {
  using testing::id_at;
  using testing::kPhrase;
  // Account 1 is saved before account 0, so that registry order and account order differ.
  save_rows({testing::row_at(kPhrase, 1), testing::row_at(kPhrase, 0)});
  ASSERT_TRUE(run(vault::boot_worlds(state_, vesk::SecureString(kPhrase), std::nullopt)));
  // Has no registry row, and so is expected after the registered ones.
  load("not-in-registry");

  const Reply r = get("/v1/vesks");
  EXPECT_EQ(r.status, 200);
  const auto list = nlohmann::json::parse(r.body);
  // Stops the test on a wrong size, since indexing a const JSON array past its end is undefined.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], id_at(kPhrase, 1));
  EXPECT_EQ(list[1]["id"], id_at(kPhrase, 0));
  EXPECT_EQ(list[2]["id"], "not-in-registry");
  // Checked as text because parsing would hide the key order.
  EXPECT_THAT(r.body, ::testing::StartsWith(
                          R"([{"id":")" + id_at(kPhrase, 1) +
                          R"(","name":null,"tier":"Toshi","level":1,"anchored":false,"isNodeHost":true,)"
                          R"("mintTxid":null,"category":null,"avatarUrl":null},)"));

  // What the World holds is copied as it stands.
  {
    // The inner block gives the state lock back before the next GET, which must read this same
    // state.
    auto world = state_->find_world(id_at(kPhrase, 0));
    auto s = world->state().lock();
    s->vesk.name = "Ada";
    s->vesk.level = 3;
    s->vesk.tier = "Satoshi";
    s->vesk.anchored = true;
    s->vesk.mint_txid = "ab12";
    s->vesk.category = "cd34";
    s->vesk.avatar_url = "data:image/png;base64,AAAA";
  }
  // Index 1 is account 0, the second registry row.
  EXPECT_EQ(nlohmann::json::parse(get("/v1/vesks").body)[1],
            nlohmann::json::parse(R"({"id":")" + id_at(kPhrase, 0) +
                                  R"(","name":"Ada","tier":"Satoshi","level":3,"anchored":true,)"
                                  R"("isNodeHost":true,"mintTxid":"ab12","category":"cd34",)"
                                  R"("avatarUrl":"data:image/png;base64,AAAA"})"));
}

TEST_F(SystemRoutes, AVeskWhoseLockIsPoisonedIsLeftOut) {
  load("healthy");
  load("poisoned");
  auto poisoned = state_->find_world("poisoned");
  // One unusable lock must cost only its own entry: the list still answers 200 with the others.
  testing::poison(poisoned->state());
  const Reply r = get("/v1/vesks");
  EXPECT_EQ(r.status, 200);
  const auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "healthy");
}

TEST_F(SystemRoutes, GraveyardListsRecordsNewestFirstAndSkipsOtherFiles) {
  EXPECT_EQ(get("/v1/graveyard").body, "[]");

  // Buried at 100, 300 and 200, so the expected 300, 200, 100 is neither the order of burial nor
  // its reverse.
  store::bury(data(), {"a", "Ada", "", "", std::nullopt, "d1", 100}, "epitaph a");
  store::bury(data(), {"c", "Cy", "kind", "bye", "b3", "d3", 300}, "epitaph c");
  store::bury(data(), {"b", "Bo", "", "", std::nullopt, "d2", 200}, "epitaph b");
  // Two kinds of stranger: a .json file whose text is not JSON, and JSON under an upper-case
  // extension. Both are passed over without failing the list.
  write_text(store::graveyard_folder(data()) / "notes.json", "not a record");
  write_text(store::graveyard_folder(data()) / "z.JSON", R"({"id":"z"})");

  const Reply r = get("/v1/graveyard");
  EXPECT_EQ(r.status, 200);
  const auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "c");
  EXPECT_EQ(list[1]["id"], "b");
  EXPECT_EQ(list[2]["id"], "a");
  // An absent birth txid becomes null, while empty texts stay "".
  EXPECT_THAT(r.body, ::testing::StartsWith(
                          R"([{"id":"c","name":"Cy","eulogy":"kind","lastWords":"bye","birthTxid":"b3",)"
                          R"("deathTxid":"d3","meltedAt":300},{"id":"b","name":"Bo","eulogy":"","lastWords":"",)"
                          R"("birthTxid":null,)"));
}

}  // namespace
}  // namespace dozez::api::test
