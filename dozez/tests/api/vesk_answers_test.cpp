// What the per-Vesk reads answer when their World's state lock is poisoned, and that those
// answers are what the World's own operations give a poisoned World; the transcript's JSON.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/vesk_answers.hpp"
#include "chain/chain_window.hpp"
#include "json/write.hpp"
#include "support/poison.hpp"
#include "support/stand_in_world.hpp"
#include "tools/catalogue_json.hpp"
#include "world/badges.hpp"
#include "world/conversation.hpp"
#include "world/memory_log.hpp"
#include "world/settings_ops.hpp"
#include "world/view_ops.hpp"
#include "world/voice_ops.hpp"

namespace dozez::api::test {
namespace {

// The level-1 catalogue as the toolset writer gives it.
std::string level_one_toolset() {
  // ordered_json keeps keys in insertion order where plain nlohmann json sorts them, so this text
  // can be compared byte for byte with a response body.
  return json::write_compact(nlohmann::ordered_json(tools::toolset(1)));
}

// One row per read: the exact answer wanted while the lock is poisoned. The name serves only to
// label a failure.
struct Expected {
  const char* name;
  VeskRead read;
  int status;
  std::string body;  // empty: a bare status
};

// Bodies are compared as exact strings, so key order and the absence of spaces count. The toolset
// and electrum fallback rows are built from the program's own values and follow them when they
// change; the other bodies are literals. A read added here needs a row in route_reads too, as the
// two sizes are compared.
std::vector<Expected> expected_answers() {
  return {
      {"wallet", VeskRead::wallet, 500, ""},
      {"quests", VeskRead::quests, 500, ""},
      {"memory", VeskRead::memory, 500, ""},
      {"memory blocks", VeskRead::memory_blocks, 500, ""},
      {"settings", VeskRead::settings, 500, ""},
      {"progress", VeskRead::progress, 200,
       R"({"level":0,"tier":"","earnedLevel":0,"earnedTier":"","xp":0,"questsCompleted":0,)"
       R"("xpToNext":0,"levelSpan":0,"claimable":false})"},
      {"badges", VeskRead::badges, 200, "[]"},
      {"chat history", VeskRead::chat_history, 200, "[]"},
      {"voices", VeskRead::voices, 200, "[]"},
      {"self", VeskRead::self, 200, R"({"origin":null,"selfPortrait":null,"ownerJournal":null})"},
      {"toolset", VeskRead::toolset, 200, level_one_toolset()},
      {"spend policy", VeskRead::spend_policy, 200, R"({"mode":"confirm_each","perTxCap":0,"dailyCap":0})"},
      {"electrum fallback", VeskRead::electrum_fallback, 200,
       R"({"enabled":false,"server":")" + std::string(chain_window::kDefaultElectrumFallbackServer) + R"("})"},
      {"voice", VeskRead::voice, 200, R"({"enabled":false,"hasVoice":false})"},
  };
}

TEST(PoisonedAnswers, EveryReadAnswersItsStatusAndNeutralBody) {
  // The built-in fallback server is a public one on the Electrum TCP port.
  ASSERT_TRUE(chain_window::kDefaultElectrumFallbackServer.ends_with(":50001"));
  // The expected toolset body comes from the writer itself, so equality alone would also hold if
  // the catalogue came out empty. This prefix pins the first domain and the key order.
  ASSERT_TRUE(level_one_toolset().starts_with(R"([{"domain":"Self & Memory","held":)"));
  for (const Expected& e : expected_answers()) {
    SCOPED_TRACE(e.name);
    const http::Response r = poisoned_answer(e.read);
    EXPECT_EQ(r.status, e.status);
    EXPECT_EQ(r.body, e.body);
    // A bare status must carry no Content-Type at all: wallet's 500 expects nullopt, while badges'
    // "[]" expects application/json.
    EXPECT_EQ(r.headers.get("Content-Type"),
              e.body.empty() ? std::nullopt : std::optional<std::string_view>("application/json"));
  }
}

class WorldReads : public ::testing::Test {
 protected:
  // Declared before world_ because members are initialised in declaration order and world_'s
  // initialiser uses it.
  world::EventSender events_{world::kEventCapacity};
  world::WorldPtr world_ = testing::stand_in_world("v-poisoned", events_);
};

// Each read the way a route makes it: the World's operation, then its answer.
std::vector<std::pair<VeskRead, std::function<http::Response(world::World&)>>> route_reads() {
  // The parentheses matter: with braces, nlohmann can take the rows as an initializer list and
  // wrap them in one more array.
  auto as_list = [](auto rows) { return json_answer(nlohmann::ordered_json(rows)); };
  // Going through snapshot_answer does not imply a 500: the first five rows are expected to give
  // one, but spend_policy is expected to give 200 with its confirm_each body.
  return {
      {VeskRead::wallet, [](world::World& w) { return snapshot_answer(VeskRead::wallet, world::wallet_view(w)); }},
      {VeskRead::quests, [](world::World& w) { return snapshot_answer(VeskRead::quests, world::quests(w)); }},
      {VeskRead::memory, [](world::World& w) { return snapshot_answer(VeskRead::memory, world::memory_view(w)); }},
      {VeskRead::memory_blocks,
       [](world::World& w) { return snapshot_answer(VeskRead::memory_blocks, world::memory_blocks(w)); }},
      {VeskRead::settings,
       [](world::World& w) { return snapshot_answer(VeskRead::settings, world::settings_view(w)); }},
      {VeskRead::spend_policy,
       [](world::World& w) { return snapshot_answer(VeskRead::spend_policy, world::spend_policy(w)); }},
      // These operations give their neutral values themselves.
      {VeskRead::progress, [](world::World& w) { return json_answer(nlohmann::ordered_json(world::progress(w))); }},
      {VeskRead::badges, [as_list](world::World& w) { return as_list(world::badges(w)); }},
      {VeskRead::chat_history, [as_list](world::World& w) { return as_list(world::chat_history(w)); }},
      {VeskRead::voices, [as_list](world::World& w) { return as_list(world::voice_list(w)); }},
      {VeskRead::self, [](world::World& w) { return json_answer(nlohmann::ordered_json(world::self_view(w))); }},
      {VeskRead::toolset, [as_list](world::World& w) { return as_list(world::toolset(w)); }},
      {VeskRead::electrum_fallback,
       [](world::World& w) { return json_answer(nlohmann::ordered_json(world::electrum_fallback(w))); }},
      {VeskRead::voice,
       [](world::World& w) { return json_answer(nlohmann::ordered_json(world::voice_settings(w))); }},
  };
}

TEST_F(WorldReads, TheWorldsOperationsGiveTheMappedAnswers) {
  const auto reads = route_reads();
  // Catches a read added to one table only. It compares counts, not members or order: spend_policy
  // is sixth here and twelfth there.
  ASSERT_EQ(reads.size(), expected_answers().size());
  testing::poison(world_->state());
  // Without this check, a read whose neutral body equals that of an empty healthy World could
  // match without the poisoned path being run.
  ASSERT_TRUE(world_->state().poisoned());
  for (const auto& [read, route] : reads) {
    // The trace shows the enum's number, since these rows carry no name.
    SCOPED_TRACE(static_cast<int>(read));
    const http::Response mapped = poisoned_answer(read);
    const http::Response answered = route(*world_);
    EXPECT_EQ(answered.status, mapped.status);
    EXPECT_EQ(answered.body, mapped.body);
  }
}

TEST_F(WorldReads, AHealthyWorldAnswersItsRecord) {
  // The guard is a temporary that ends with this statement, so the lock is free again before
  // wallet_view reads the state.
  world_->state().lock()->wallet.operating_sats = 1234;
  EXPECT_EQ(snapshot_answer(VeskRead::wallet, world::wallet_view(*world_)).body,
            R"({"address":"","operatingSats":1234,"reserveSats":0})");
  // No mind is no failure: the literal null.
  const http::Response settings = snapshot_answer(VeskRead::settings, world::settings_view(*world_));
  // The status is what tells this case from a poisoned World, whose settings read answers a bare
  // 500.
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.body, "null");
  ASSERT_EQ(world::update_settings(*world_, {"openai", "https://example.com/v1", "gpt", "sk-secret"}),
            world::SettingsWrite::Written);
  // The key stored above shows only as hasKey; the exact comparison fails if its text ever enters
  // the body.
  EXPECT_EQ(snapshot_answer(VeskRead::settings, world::settings_view(*world_)).body,
            R"({"preset":"openai","baseUrl":"https://example.com/v1","model":"gpt","hasKey":true})");
}

TEST(TranscriptJson, HoldsTheTextAsHeard) {
  EXPECT_EQ(json::write_compact(nlohmann::ordered_json(Transcript{"Ça va? 👋 \"oui\""})),
            R"({"text":"Ça va? 👋 \"oui\""})");
  EXPECT_EQ(json::write_compact(nlohmann::ordered_json(Transcript{})), R"({"text":""})");
}

}  // namespace
}  // namespace dozez::api::test
