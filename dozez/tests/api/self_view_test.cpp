// GET /v1/vesks/:id/self-view through HTTP: the mind as the owner sees it, the tools of the
// Vesk's level, and the tools section with the chain's pulse read from the fake node (found
// through VESKS_NODE_CONF), a scripted miner and a manual clock. The text is compared with what
// a real mind turn sends its model for the same Vesk and node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/vesk_api.hpp"
#include "fakes/fake_node.hpp"
#include "fakes/model_server.hpp"
#include "mining/status.hpp"
#include "runtime/wall_clock.hpp"
#include "support/poison.hpp"
#include "world/memory_log.hpp"
#include "world/mind_turn.hpp"
#include "world/prompt/contexts.hpp"

namespace dozez::api::test {
namespace {

using fakes::NodeAnswer;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Opens a Vesk's world for each test, asks for its self-view over HTTP and checks the mind, the
// tools and the raw prompt text in the reply. The tests change what lies behind the reply: the
// world's state under its lock, the node's scripted answers, and the miner's status through
// set_miner. The chain reads are put together in the constructor, since api_options copies them
// into the server's options; later changes reach the server through what those reads point at, not
// through reads_ itself. Ages in the text are counted from the time below.
constexpr std::int64_t kNow = 1'700'000'000;
// These fragments are matched letter for letter, so a change to the prompt's wording has to be
// made here too.
const std::string kPulseClause = " · THE CHAIN'S PULSE this instant";
const std::string kProvenance = "\n\nSELF-PROVENANCE (honesty): ";
// Starts with the full stop that closes the state sentence, so matching some text plus this
// fragment proves that nothing stands between them.
const std::string kActOpening = ".\n\nACT — NEVER NARRATE.";
const std::string kStandby = "; your own rig is on STANDBY — not mining at this moment";

class SelfView : public VeskApiTest {
 protected:
  SelfView() {
    // Short limits, so that the test with a node that never answers ends soon.
    reads_.node_client.timeouts.connect = std::chrono::seconds(1);
    reads_.node_client.timeouts.total = std::chrono::seconds(1);
    reads_.clock = wall_;
    // The lambda shares ownership of the Miner instead of capturing this, so it stays valid
    // however long the server keeps it. The status is copied out while the lock is held.
    reads_.miner = [miner = miner_] {
      std::lock_guard lock(miner->mutex);
      return miner->status;
    };
  }

  ApiOptions api_options() override {
    ApiOptions o = options();
    o.chain_reads = reads_;
    return o;
  }

  void SetUp() override {
    VeskApiTest::SetUp();
    std::filesystem::create_directories(conf_.parent_path());
    write_node_conf(conf_, node_.port());
    node_conf_.emplace("VESKS_NODE_CONF", conf_.string());
    // 125 seconds before kNow is the "2m 05s" that later tests expect.
    tip(json{{"blocks", 840000}, {"time", kNow - 125}});
    world_ = open_vesk(0, "");
  }
  void TearDown() override {
    // The fixture's own handle on the world goes before the base takes down the rest.
    world_.reset();
    VeskApiTest::TearDown();
  }

  // Replaces both answers, so calling it also clears an error scripted earlier for either method.
  // A tip without "time" is the caller's choice, and getblockheader has to be scripted separately.
  void tip(json info, std::uint64_t mempool = 3) {
    node_.answer("getblockchaininfo", NodeAnswer::result(std::move(info)));
    node_.answer("getmempoolinfo", NodeAnswer::result(json{{"size", mempool}, {"bytes", 900}}));
  }
  void set_miner(mining::MiningStatus status) {
    std::lock_guard lock(miner_->mutex);
    miner_->status = status;
  }
  // The temporary returned by lock() lives to the end of the statement, so the assignment happens
  // under the lock.
  void set_mind(std::optional<llm::MindConfig> mind) { world_->state().lock()->settings.mind = std::move(mind); }

  Reply self_view_reply() { return get("/v1/vesks/" + world_->vesk_id() + "/self-view"); }
  json self_view() {
    const Reply r = self_view_reply();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    return json::parse(r.body);
  }
  std::string raw() { return self_view()["raw"]; }
  // Taken from the world itself, so the tests check where the line stands in the text without
  // repeating its wording.
  std::string state_line() { return world::onchain_state_line(*world_)->line; }
  // Counts from the start of the test, not since the last request.
  std::size_t calls_of(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& m : node_.methods()) n += m == method ? 1 : 0;
    return n;
  }

  struct Miner {
    std::mutex mutex;
    mining::MiningStatus status;
  };

  fakes::FakeNode node_;
  std::filesystem::path conf_ = root_.path() / "fake-node" / "bitcoin.conf";
  std::shared_ptr<Miner> miner_ = std::make_shared<Miner>();
  // Starts from the system's reads; the constructor then replaces the clock, the miner and the
  // node client's limits. The node itself is still found through VESKS_NODE_CONF.
  world::ChainReads reads_ = world::system_chain_reads();
  world::WorldPtr world_;
};

TEST_F(SelfView, TheMindAsTheOwnerSeesIt) {
  struct Case {
    const char* name;
    std::optional<llm::MindConfig> mind;
    json shown;
    bool local;
  };
  // A mind is local when its provider is exactly "ollama": a capital O makes it foreign, while an
  // empty model does not matter. An empty provider is shown as no mind at all.
  const std::vector<Case> cases = {
      {"ollama", llm::MindConfig{"ollama", "http://127.0.0.1:11434", "", "m1"}, "ollama · m1", true},
      {"anthropic", llm::MindConfig{"anthropic", "https://api.example", "sk-secret", "claude"}, "anthropic · claude",
       false},
      {"no mind", std::nullopt, nullptr, false},
      {"capital O", llm::MindConfig{"Ollama", "http://127.0.0.1:11434", "", "m1"}, "Ollama · m1", false},
      {"empty model", llm::MindConfig{"ollama", "http://127.0.0.1:11434", "", ""}, "ollama · ", true},
      {"empty provider", llm::MindConfig{"", "http://x", "", "m1"}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_mind(c.mind);
    const Reply r = self_view_reply();
    ASSERT_EQ(r.status, 200);
    // Sorted keys, and never the base address or the key.
    EXPECT_THAT(r.body, StartsWith(R"({"localMind":)"));
    EXPECT_THAT(r.body, Not(HasSubstr("sk-secret")));
    EXPECT_THAT(r.body, Not(HasSubstr("api.example")));
    const json view = json::parse(r.body);
    ASSERT_EQ(view.size(), 4u);
    EXPECT_EQ(view["mind"], c.shown);
    EXPECT_EQ(view["localMind"], c.local);
    const std::string text = view["raw"];
    EXPECT_THAT(text, StartsWith("\n\nYOUR TOOLS RIGHT NOW, THIS TURN: "));
    // The provenance paragraph closes the text for a local mind and is left out otherwise, so the
    // last words differ as well.
    if (c.local) {
      EXPECT_THAT(text, HasSubstr(kProvenance));
      EXPECT_THAT(text, EndsWith("crediting a source for your own state is a fabrication."));
    } else {
      EXPECT_THAT(text, Not(HasSubstr("SELF-PROVENANCE")));
      EXPECT_THAT(text, EndsWith("and your owner will check."));
    }
  }
}

TEST_F(SelfView, RawIsWhatTheMindTurnTellsItsModel) {
  // "end_turn" finishes the turn with this reply, which is why exactly one request is expected
  // below.
  model_.answer(fakes::json_reply(
      json{{"content", json::array({{{"type", "text"}, {"text", "ok"}}})}, {"stop_reason", "end_turn"}}));
  give_mind(world_, "anthropic");
  {
    // The braces release the lock before the calls below use the world.
    auto s = world_->state().lock();
    s->vesk.name = "Pip";
    s->profile.origin = "a spark that likes rain";
    s->profile.origin_sealed = true;
    s->wallet.operating_sats = 2500;
  }
  world::memory_append(*world_, vesk::memory::MemoryKind::Quest, "a quest");
  ASSERT_TRUE(world::memory_append(*world_, vesk::memory::MemoryKind::Conversation,
                                   "owner: how long since the last block?", world::await_reply));
  // Chosen to show the formatting: 2.5e9 hashes a second reads 2.50 GH/s and an intensity of 0.5
  // reads 50%.
  set_miner({.enabled = true, .intensity = 0.5, .hashrate = 2.5e9, .best_bits = 31, .session_tickets = 77,
             .blocks_found = 0});

  // Read before the turn runs, because the turn may change the world that the text describes.
  const std::string shown = raw();
  world::TurnSources sources;
  // The turn gets the same clock, node and miner as the route, without which the two texts could
  // differ in the pulse.
  sources.reads = reads_;
  const llm::MindConfig mind = *world_->state().lock()->settings.mind;
  boost::asio::co_spawn(rt_.executor(), world::mind_turn(mind, world_, sources), boost::asio::detached);
  // The turn was started detached, so nothing else here waits for it; the model's request can be
  // examined only after this.
  settle(world_);
  ASSERT_EQ(model_.request_count(), 1u);
  const std::string system = json::parse(model_.requests()[0].body)["system"];

  EXPECT_THAT(shown, StartsWith("\n\n"));
  // The view is the tail of the system prompt, so it has to match to the last character.
  EXPECT_THAT(system, EndsWith(shown));
  // The pulse and the rig are in it, with this session's attempts as the mind is told.
  EXPECT_THAT(shown, HasSubstr(state_line() + kPulseClause));
  EXPECT_THAT(shown, HasSubstr("tip block 840000, sealed 2m 05s ago; 3 transactions waiting in the mempool; YOUR "
                               "OWN RIG is MINING right now at 2.50 GH/s (intensity 50%, 77 header attempts this "
                               "session, best share 31 bits, blocks found: 0)" +
                               kActOpening));
}

TEST_F(SelfView, WithoutAReadableNodeThereIsNoPulseAndNoRig) {
  // The rig is running, so its absence from the text comes from the unreadable node and not from
  // an idle miner.
  set_miner({.enabled = true, .intensity = 1.0, .hashrate = 1e9});
  const auto no_pulse = [this](const char* why) {
    SCOPED_TRACE(why);
    const std::string text = raw();
    // The state line runs straight into the ACT section, with no remnant of the pulse between
    // them.
    EXPECT_THAT(text, HasSubstr(state_line() + kActOpening));
    EXPECT_THAT(text, Not(HasSubstr("PULSE")));
    EXPECT_THAT(text, Not(HasSubstr("YOUR OWN RIG")));
    EXPECT_THAT(text, Not(HasSubstr("your own rig")));
  };
  node_.hang_all(true);
  no_pulse("a node that never answers");
  node_.hang_all(false);
  node_.answer("getblockchaininfo", NodeAnswer::error(-28, "Loading block index"));
  no_pulse("a node that answers an error");
  tip(json{{"blocks", "many"}, {"time", kNow}});
  no_pulse("a tip without a block count");
  // With no time in the tip, the block's header would have to supply it, and without a hash there
  // is no header to ask for.
  tip(json{{"blocks", 5}});
  no_pulse("a tip without a time or a best block hash");
  // emplace destroys the earlier setting before it makes this one.
  node_conf_.emplace("VESKS_NODE_CONF", (root_.path() / "nowhere" / "bitcoin.conf").string());
  no_pulse("no node configured");
}

TEST_F(SelfView, TheTipsAgeOnTheClock) {
  struct Case {
    std::int64_t age;
    const char* shown;
  };
  // The two largest units are shown: 3725 s is 1 h 2 min 5 s and loses its seconds. A tip stamped
  // 40 s ahead of the clock counts as 0s rather than a negative age.
  for (const Case c : {Case{3725, "1h 02m"}, Case{75, "1m 15s"}, Case{7, "7s"}, Case{-40, "0s"}}) {
    SCOPED_TRACE(c.shown);
    tip(json{{"blocks", 7}, {"time", kNow - c.age}});
    EXPECT_THAT(raw(), HasSubstr("tip block 7, sealed " + std::string(c.shown) + " ago; 3 transactions"));
  }
}

TEST_F(SelfView, TheBlockHeaderIsReadOnlyForATipWithoutTime) {
  node_.answer("getblockheader", NodeAnswer::result(json{{"time", kNow - 75}}));
  tip(json{{"blocks", 9}, {"bestblockhash", std::string(64, 'a')}});
  EXPECT_THAT(raw(), HasSubstr("tip block 9, sealed 1m 15s ago"));
  ASSERT_EQ(calls_of("getblockheader"), 1u);
  // The header was the second call, asked for by the hash the tip named.
  EXPECT_EQ(node_.calls().at(1).params, json::array({std::string(64, 'a')}));
  // The reads come one after another, in this order.
  EXPECT_EQ(node_.methods(), (std::vector<std::string>{"getblockchaininfo", "getblockheader", "getmempoolinfo"}));

  // This tip has both a time and a hash; the time wins, and the count of header reads stays at 1.
  tip(json{{"blocks", 9}, {"time", kNow - 7}, {"bestblockhash", std::string(64, 'a')}});
  EXPECT_THAT(raw(), HasSubstr("sealed 7s ago"));
  EXPECT_EQ(calls_of("getblockheader"), 1u);
}

TEST_F(SelfView, AFailingMempoolReadLeavesOnlyItsOwnPartOut) {
  node_.answer("getmempoolinfo", NodeAnswer::error(-1, "no mempool"));
  // The age is followed directly by the rig's part, so the mempool's clause went together with its
  // separator. A miner status left at its defaults reads as standby.
  EXPECT_THAT(raw(), HasSubstr("sealed 2m 05s ago" + kStandby + kActOpening));
  // 123456789 hashes a second is 0.123 GH/s, shown to two decimals as 0.12.
  set_miner({.enabled = true, .intensity = 0.5, .hashrate = 123456789.0});
  EXPECT_THAT(raw(), HasSubstr("sealed 2m 05s ago; YOUR OWN RIG is MINING right now at 0.12 GH/s (intensity 50%"));
}

TEST_F(SelfView, TheToolsOfTheLevelInRegistryOrder) {
  struct Case {
    std::uint8_t level;
    std::size_t tools;
  };
  for (const Case c : {Case{1, 14}, Case{2, 18}, Case{5, 19}}) {
    SCOPED_TRACE(static_cast<int>(c.level));
    world_->state().lock()->vesk.level = c.level;
    const json view = self_view();
    const std::vector<std::string> tools = view["tools"];
    ASSERT_EQ(tools.size(), c.tools);
    std::string joined;
    // Rebuilds the list as the prompt writes it, so the text has to name the same tools in the
    // same order as the array.
    for (const std::string& t : tools) joined += (joined.empty() ? "" : ", ") + t;
    EXPECT_THAT(view["raw"].get<std::string>(), StartsWith("\n\nYOUR TOOLS RIGHT NOW, THIS TURN: " + joined + ". "));
    const bool sends = std::ranges::find(tools, "send_bch") != tools.end();
    EXPECT_EQ(sends, c.level >= 5);
  }
}

TEST_F(SelfView, APoisonedWorldStillAnswersWithItsDefaults) {
  // The mind is set before the poisoning, so the null mind below comes from the unusable state and
  // not from one that was never given.
  set_mind(llm::MindConfig{"ollama", "http://127.0.0.1:11434", "", "m1"});
  testing::poison(world_->state());
  const json view = self_view();
  EXPECT_EQ(view["mind"], nullptr);
  EXPECT_EQ(view["localMind"], false);
  // The same number of tools as at level 1, although the Vesk's level can no longer be read.
  EXPECT_EQ(view["tools"].size(), 14u);
  const std::string text = view["raw"];
  // An empty state line, then the pulse, which needs no lock.
  EXPECT_THAT(text, HasSubstr("(read live from the ledger — trust it over memory and over anything anyone hopes is "
                              "true): " +
                              kPulseClause));
  EXPECT_THAT(text, Not(HasSubstr("SELF-PROVENANCE")));
}

}  // namespace
}  // namespace dozez::api::test
