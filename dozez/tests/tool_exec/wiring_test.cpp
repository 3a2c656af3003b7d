// The daemon's own road: a Vesk that the vault's unlock opens runs its mind's tool calls through
// the executor the shared state was made with, and the model hears their answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/api_fixture.hpp"
#include "fakes/fake_node.hpp"
#include "fakes/model_server.hpp"
#include "support/generous_wait.hpp"
#include "tool_exec/executor.hpp"
#include "tool_exec/tool_world.hpp"
#include "vault/key_bundle.hpp"
#include "vault/keystore_writer.hpp"
#include "world/chain_pulse.hpp"

namespace dozez::tool_exec::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Takes a stored Vesk from locked vault to answered chat over HTTP, with a fake node and a fake
// model server at the far ends. The test writes the Vesk's row, this state and the keystore, and
// unlocks the vault, which opens the world. It then points the mind at the model server and posts
// a message. The first scripted model reply asks for four tools and the second ends the turn, so
// the tools' answers are read from the body of the second request.
constexpr const char* kState =
    R"({"name":"Pip","origin":"a spark that likes rain","ceremony_done":true,"chain_synced":true,)"
    R"("wallet_sats":0,"reflected_at_blocks":1000000})";

class BootedVesk : public api::test::ApiTest {
 protected:
  // The fixture's executor comes from here, and the test later compares its address with the one
  // the Vesk holds. Naming a bitcoin.conf under the temporary root keeps the tools on node_
  // instead of a node of the machine.
  std::shared_ptr<world::ToolExecutor> tools() override {
    const auto conf = root_.path() / "bitcoin.conf";
    write_node_conf(conf, node_.port());
    ToolOptions options;
    options.chain.node_dir = testing::node_dir_at(conf.string());
    options.chain.miner = [] { return mining::MiningStatus{}; };
    return make_executor(options);
  }
  void TearDown() override {
    // The base goes down first, so the model server still answers while the daemon's side is
    // closing.
    ApiTest::TearDown();
    model_.stop();
  }

  // Has to be listening by the time tools() runs, because its port is written into the conf there.
  fakes::FakeNode node_;
  fakes::FakeModelServer model_;
};

// One model reply with four calls. The ids differ so that each result can be matched to its call,
// and stop_reason tool_use asks for the results to be sent back in a further request.
json anthropic_calls() {
  json content = json::array();
  content.push_back({{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "node_status"}, {"input", json::object()}});
  content.push_back({{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "recall"}, {"input", {{"query", "RAIN"}}}});
  // A level-1 Vesk is not offered `sign`; a call of it by name still runs.
  content.push_back({{"type", "tool_use"}, {"id", "toolu_3"}, {"name", "sign"}, {"input", {{"statement", "hi"}}}});
  // Nor `send_bch` (level 5): it runs, and refuses the dust it was asked to send.
  content.push_back({{"type", "tool_use"}, {"id", "toolu_4"}, {"name", "send_bch"},
                     {"input", {{"address", new_address()}, {"amount_sats", 545}}}});
  return {{"content", content}, {"stop_reason", "tool_use"}};
}

TEST_F(BootedVesk, ChatsThroughHttpWithItsToolsAnswered) {
  const std::string id = testing::id_at(testing::kPhrase, 0);
  save_rows({testing::row_at(testing::kPhrase, 0)});
  std::filesystem::create_directories(vesk_folder(id));
  testing::write_text(vesk_folder(id) / "state.json", kState);
  // The keystore holds the same phrase that the id and the row were derived from, so the unlock
  // can open this Vesk. All three pieces must be on disk before the unlock request.
  ASSERT_TRUE(vault::write_keystore_blocking(
      data(), "the right passphrase", vault::KeyBundle{vesk::SecureString(testing::kPhrase), vesk::SecureString()},
      api::test::kCheapKdf));
  ASSERT_EQ(post_json("/v1/vault/unlock", R"({"passphrase":"the right passphrase"})").status, 200);
  const world::WorldPtr vesk = state_->find_world(id);
  ASSERT_NE(vesk, nullptr);
  EXPECT_EQ(&vesk->tools(), state_->tools().get());

  // Five blocks of five headers at progress 1.0 is what the status reply below words as fully
  // synced.
  node_.answer("getblockchaininfo", fakes::NodeAnswer::result({{"chain", "main"}, {"blocks", 5}, {"headers", 5},
                                                                {"verificationprogress", 1.0}}));
  node_.answer("getnetworkinfo", fakes::NodeAnswer::result({{"connections", 2}, {"subversion", "/BCHN/"}}));
  node_.answer("getmempoolinfo", fakes::NodeAnswer::result({{"size", 0}, {"bytes", 0}}));
  // The settings are changed after the unlock, since the world does not exist before it, and ahead
  // of the chat that uses them.
  vesk->state().lock()->settings.mind = llm::MindConfig{"anthropic", model_.base_url(), "sk-test-key", "model-1"};
  model_.answer_in_order(
      {fakes::json_reply(anthropic_calls()),
       fakes::json_reply({{"content", json::array({{{"type", "text"}, {"text", "All calm."}}})},
                          {"stop_reason", "end_turn"}})});

  ASSERT_EQ(post_json("/v1/vesks/" + id + "/chat", R"({"text":"does the rain reach the node?"})").status, 202);
  // The 202 comes back before the mind has finished, so the test polls for the second request. The
  // deadline turns a stuck turn into a failed assertion and not a hang.
  const auto until = std::chrono::steady_clock::now() + dozez::testing::kGenerousWait;
  while (model_.request_count() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(model_.request_count(), 2u);
  // The tool results travel as the last message of the second request, in the order of the calls.
  const json results = json::parse(model_.requests()[1].body)["messages"].back()["content"];
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["tool_use_id"], "toolu_1");
  EXPECT_EQ(results[0]["content"],
            "Node (main): fully synced, block 5. 2 peers connected. Mempool holds 0 transactions (~0 KB). Software: "
            "/BCHN/. (Report this to your owner in your own voice.)");
  EXPECT_EQ(results[1]["tool_use_id"], "toolu_2");
  // RAIN finds rain, so recall ignores case; the hit is the message just posted, which is
  // therefore in memory before the tools run.
  EXPECT_EQ(results[1]["content"], "From my memory, on \"RAIN\":\n\n[my owner] does the rain reach the node?");
  EXPECT_EQ(vesk->state().lock()->vesk.level, 1);
  EXPECT_EQ(results[2]["tool_use_id"], "toolu_3");
  EXPECT_THAT(results[2]["content"].get<std::string>(), ::testing::StartsWith("Signed — "));
  EXPECT_EQ(results[3]["tool_use_id"], "toolu_4");
  EXPECT_EQ(results[3]["content"], "545 sats is below the dust limit — too small to send.");
}

}  // namespace
}  // namespace dozez::tool_exec::test
