// The eight reads of one Vesk's state through HTTP, on Vesks opened from their folders: the
// exact JSON of each, the anchored rows of a checkpoint, the badges around genesis, the toolset
// by level, the single-World rule and the answers of a poisoned World.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/vesk_answers.hpp"
#include "api/vesk_api.hpp"
#include "support/poison.hpp"
#include "vesk/covenant.hpp"
#include "vesk/hex.hpp"
#include "vesk/memory.hpp"
#include "world/memory_log.hpp"

namespace dozez::api::test {
namespace {

using Kind = vesk::memory::MemoryKind;
using OrderedJson = nlohmann::ordered_json;  // the declared key order of each record

// The root an empty log reports, as 64 hex digits; AnEmptyLogBeforeGenesis expects it, and the
// checkpoint test expects anything else once entries exist.
const std::string kZeroRoot(64, '0');
// Shared on purpose: anchor_prefix stores it in the covenant and row() expects it back as
// anchorTx.
const std::string kCovenantTxid(64, 'c');

// Each test gets its own freshly opened World. The helpers change its state directly under the
// lock, then the tests read the result over HTTP, so what is checked is how the answer is built
// from the state.
class StateReads : public VeskApiTest {
 protected:
  void SetUp() override {
    VeskApiTest::SetUp();
    world_ = open_vesk(0, "");  // a fresh folder: before genesis, an empty log
    // Kept as a copy, so LookupFailuresAreBare can still build a path for this Vesk after its
    // World is unloaded.
    id_ = world_->vesk_id();
  }
  void TearDown() override {
    // The fixture lets go of its World before the base class takes down what it set up, the
    // reverse of SetUp.
    world_.reset();
    VeskApiTest::TearDown();
  }

  static std::string vesk_path(const std::string& id, const std::string& tail) {
    return "/v1/vesks/" + id + "/" + tail;
  }
  Reply read(const std::string& tail) { return get(vesk_path(id_, tail)); }
  OrderedJson read_json(const std::string& tail) {
    // The checks here are EXPECT because gtest's ASSERT macros need a function returning void. A
    // failed read therefore goes on to parse, which throws if the body is not JSON.
    const Reply r = read(tail);
    EXPECT_EQ(r.status, 200) << tail;
    EXPECT_EQ(r.header("content-type"), "application/json") << tail;
    return OrderedJson::parse(r.body);
  }

  void append(Kind kind, const std::string& text) { world::memory_append(*world_, kind, text); }

  // The covenant's commitment holds the root of the first `n` entries, at `level`.
  void anchor_prefix(std::size_t n, std::uint8_t level = 1) {
    auto s = world_->state().lock();
    vesk::covenant::StateCommitment c;
    // Only the root goes into the commitment here, not `n`. After anchor_prefix(5) on seven
    // entries, the rows 0 to 4 are expected to be anchored and 5 and 6 not.
    c.merkle_root = vesk::memory::merkle_root_prefix(s->memory.log, n);
    c.level = level;
    const auto bytes = c.to_bytes();
    // Replaces any earlier covenant, so a second call in the same test moves the anchor or the
    // claimed level instead of adding to it.
    s->onchain.covenant = world::CovenantTracker{kCovenantTxid, std::string(64, 'd'),
                                                 vesk::Bytes(bytes.begin(), bytes.end()), 5000};
  }

  // Sets both the flag and the genesis stage but no covenant, so genesis counts as done while no
  // log entry is anchored by it.
  void set_anchored() {
    auto s = world_->state().lock();
    s->vesk.anchored = true;
    s->birth.genesis_stage = world::GenesisStage::Anchored;
  }

  std::string address() { return world_->state().lock()->wallet.address; }

  // One row of memory/blocks as the log holds entry `i`.
  OrderedJson row(std::size_t i, const OrderedJson& speaker, const std::string& preview, bool anchored,
                  const OrderedJson& mind = nullptr, const OrderedJson& model = nullptr) {
    // The guard must outlive `e`, which is a reference into the log. Index, time, class, lane and
    // hash are taken from the entry because time and hash differ from run to run; speaker, mind,
    // model, preview and anchoring come from the caller, since those are what the answer has to
    // work out.
    const auto s = world_->state().lock();
    const vesk::memory::MemoryEntry& e = s->memory.log.at(i);
    OrderedJson out = OrderedJson::object();
    // The order of these assignments is part of the expectation: ordered_json keeps insertion
    // order and the test compares whole bodies as text.
    out["index"] = e.header.sequence;
    out["ts"] = e.header.time_ms;
    out["class"] = std::string(vesk::memory::kind_name(e.header.kind));
    out["lane"] = std::string(vesk::memory::lane_name(e.header.lane));
    out["hash"] = vesk::hex::encode(vesk::memory::entry_hash(e));
    out["anchored"] = anchored;
    out["speaker"] = speaker;
    out["mind"] = mind;
    out["model"] = model;
    // Both branches are wrapped in OrderedJson because the conditional operator needs one common
    // type for a string and a null.
    out["anchorTx"] = anchored ? OrderedJson(kCovenantTxid) : OrderedJson(nullptr);
    out["preview"] = preview;
    return out;
  }

  world::WorldPtr world_;
  std::string id_;
};

OrderedJson badge(const char* id, const char* name, const char* icon, const char* description,
                  const char* requirement, bool earned, bool available, const OrderedJson& txid = nullptr) {
  OrderedJson b = OrderedJson::object();
  b["id"] = id;
  b["name"] = name;
  b["icon"] = icon;
  b["description"] = description;
  b["requirement"] = requirement;
  b["earned"] = earned;
  b["available"] = available;
  b["txid"] = txid;
  return b;
}

// The three badge rows with their flags.
OrderedJson badges(bool brth_earned, bool brth_available, bool chrn_available,
                   const OrderedJson& brth_txid = nullptr) {
  OrderedJson out = OrderedJson::array();
  out.push_back(badge("brth", "First Breath", "\U0001F331",
                      "Anchored on-chain at genesis — a permanent, unerasable birth.", "Mint your genesis",
                      brth_earned, brth_available, brth_txid));
  out.push_back(badge("chrn", "Chronicler", "\U0001F4DC",
                      "Committed a memory checkpoint — a life written into the ledger, verifiably.",
                      "Checkpoint your memory", false, chrn_available));
  out.push_back(badge("asnd", "Ascendant", "\u25B3", "Earned a level on-chain — merit notarized, not handed out.",
                      "Level up once", false, false));
  return out;
}

// The body as sent, not re-serialized: key order and escapes count.
std::string compact(const OrderedJson& value) {
  // An indent of -1 gives no whitespace, and `false` turns off ASCII escaping, so the emoji and
  // the dashes stay as raw UTF-8. The strict handler throws on invalid UTF-8 instead of altering
  // it.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
}

TEST_F(StateReads, AnEmptyLogBeforeGenesis) {
  EXPECT_EQ(read("quests").body, R"({"mint":"unfunded"})");
  EXPECT_EQ(read("memory").body,
            R"({"blocks":0,"merkleRoot":")" + kZeroRoot + R"(","lastAnchorTxid":null,"anchoredUpToDate":false})");
  EXPECT_EQ(read("memory/blocks").body, "[]");
  EXPECT_EQ(read("progress").body,
            R"({"level":1,"tier":"Toshi","earnedLevel":1,"earnedTier":"Toshi","xp":0,"questsCompleted":0,)"
            R"("xpToNext":300,"levelSpan":300,"claimable":false})");
  EXPECT_EQ(read("self").body, R"({"origin":null,"selfPortrait":null,"ownerJournal":null})");
  EXPECT_EQ(read("wallet").body, R"({"address":")" + address() + R"(","operatingSats":0,"reserveSats":0})");
  // The network is not fixed here, so any of the three Bitcoin Cash address prefixes (main, test,
  // regtest) passes.
  EXPECT_TRUE(address().starts_with("bitcoincash:") || address().starts_with("bchtest:") ||
              address().starts_with("bchreg:"))
      << address();
  EXPECT_EQ(read("badges").body, compact(badges(false, false, false)));
}

TEST_F(StateReads, BeforeGenesisTwoQuestsMakeTheChroniclerAvailable) {
  append(Kind::Conversation, "owner: hello");
  append(Kind::Quest, "quest one");
  // Two entries, but only one of them a quest, are not enough; the second quest below turns the
  // badge available.
  EXPECT_EQ(read("badges").body, compact(badges(false, false, false)));
  append(Kind::Quest, "quest two");
  EXPECT_EQ(read("badges").body, compact(badges(false, false, true)));

  const OrderedJson blocks = read_json("memory/blocks");
  ASSERT_EQ(blocks.size(), 3u);
  for (const OrderedJson& b : blocks) {
    EXPECT_EQ(b["anchored"], false);
    EXPECT_TRUE(b["anchorTx"].is_null());
  }
  const OrderedJson memory = read_json("memory");
  EXPECT_EQ(memory["blocks"], 3);
  EXPECT_TRUE(memory["lastAnchorTxid"].is_null());
  EXPECT_EQ(memory["anchoredUpToDate"], false);
  // Two quests and no covenant still leave the Vesk at level 1.
  EXPECT_EQ(read_json("progress")["level"], 1);
  EXPECT_EQ(read_json("progress")["tier"], "Toshi");
  EXPECT_EQ(read("quests").body, R"({"mint":"unfunded"})");
}

TEST_F(StateReads, JustAfterGenesisTheFirstBreathAwaitsItsMint) {
  append(Kind::Quest, "genesis");
  set_anchored();
  EXPECT_EQ(read("quests").body, R"({"mint":"anchored"})");
  EXPECT_EQ(read("badges").body, compact(badges(false, true, false)));

  // Once a mint is recorded, the badge turns from available to earned and carries this txid. The
  // later row with the same code must not replace it, so `b`, not `f`, is expected.
  const std::string mint(64, 'b');
  world_->state().lock()->onchain.earned_badges.push_back({"brth", mint});
  // A row of a code outside the table is not shown; a later row of the same code does not count.
  world_->state().lock()->onchain.earned_badges.push_back({"zzzz", std::string(64, 'e')});
  world_->state().lock()->onchain.earned_badges.push_back({"brth", std::string(64, 'f')});
  EXPECT_EQ(read("badges").body, compact(badges(true, false, false, mint)));
}

TEST_F(StateReads, ACheckpointAnchorsExactlyItsPrefix) {
  append(Kind::Conversation, "owner: hello there");
  // Only the first "]: " ends the speaker part, so the second colon stays in the preview. Before
  // it, the bar splits the mind, "ollama", from the model, "m1".
  append(Kind::Conversation, "self[ollama|m1]: hi: how are you");
  // Without a bar the bracket holds just the model, and the mind is null.
  append(Kind::Conversation, "self[m1]: no provider");
  // A bracket that is never closed still counts as the Vesk speaking; the preview is what follows
  // "self[", with mind and model null.
  append(Kind::Conversation, "self[broken");
  append(Kind::Conversation, "self: plain");
  // Entries that are not conversation have no speaker and keep their whole text as the preview.
  append(Kind::System, "tool recall {}");
  append(Kind::Quest, "a quest");
  anchor_prefix(5);

  const OrderedJson expected = OrderedJson::array({
      row(0, "owner", "hello there", true),
      row(1, "vesk", "hi: how are you", true, "ollama", "m1"),
      row(2, "vesk", "no provider", true, nullptr, "m1"),
      row(3, "vesk", "broken", true),
      row(4, "vesk", "plain", true),
      row(5, nullptr, "tool recall {}", false),
      row(6, nullptr, "a quest", false),
  });
  EXPECT_EQ(read("memory/blocks").body, compact(expected));

  const OrderedJson memory = read_json("memory");
  EXPECT_EQ(memory["blocks"], 7);
  EXPECT_EQ(memory["lastAnchorTxid"], kCovenantTxid);
  EXPECT_EQ(memory["anchoredUpToDate"], false);
  EXPECT_NE(memory["merkleRoot"], kZeroRoot);

  // Anchoring the whole log brings it up to date, until the next entry.
  anchor_prefix(7);
  EXPECT_EQ(read_json("memory")["anchoredUpToDate"], true);
  for (const OrderedJson& b : read_json("memory/blocks")) EXPECT_EQ(b["anchored"], true);
  append(Kind::System, "later");
  EXPECT_EQ(read_json("memory")["anchoredUpToDate"], false);
}

TEST_F(StateReads, EveryEntryIsListedWithItsWholePreview) {
  // 5007 characters in the log, of which the "owner: " prefix is dropped, leaving a preview of
  // 5000. It sits in the middle of 120 entries, so neither a page limit nor a cut preview would
  // pass.
  const std::string long_line = "owner: " + std::string(5000, 'x');
  for (int i = 0; i < 120; ++i) append(Kind::Conversation, i == 60 ? long_line : "owner: line");
  const OrderedJson blocks = read_json("memory/blocks");
  ASSERT_EQ(blocks.size(), 120u);
  EXPECT_EQ(blocks[60]["preview"], std::string(5000, 'x'));
  EXPECT_EQ(blocks[119]["index"], 119);
}

TEST_F(StateReads, AnEarnedLevelAboveTheClaimedOneIsClaimable) {
  for (int i = 0; i < 4; ++i) append(Kind::Quest, "quest");
  // The commitment claims level 1 while four quests earn 300 xp and level 2; that gap is what
  // makes the level claimable. Raising only the committed level to 2 closes it, with the log
  // unchanged.
  anchor_prefix(4, 1);
  EXPECT_EQ(read("progress").body,
            R"({"level":1,"tier":"Toshi","earnedLevel":2,"earnedTier":"Stacker","xp":300,"questsCompleted":4,)"
            R"("xpToNext":300,"levelSpan":300,"claimable":true})");
  // Claimed: nothing left to claim.
  anchor_prefix(4, 2);
  const OrderedJson progress = read_json("progress");
  EXPECT_EQ(progress["level"], 2);
  EXPECT_EQ(progress["tier"], "Stacker");
  EXPECT_EQ(progress["claimable"], false);
}

TEST_F(StateReads, TheToolsetGrowsWithTheLevel) {
  struct Case {
    std::uint8_t level;
    std::uint64_t held;
  };
  // Level 2 adds four tools to the first fourteen, and level 5 holds all nineteen.
  for (const Case c : {Case{1, 14}, Case{2, 18}, Case{5, 19}}) {
    // Cast to int because a uint8_t would print as a character in the trace.
    SCOPED_TRACE(static_cast<int>(c.level));
    // Set on the Vesk itself, unlike the progress test, which changes the level through the
    // covenant.
    world_->state().lock()->vesk.level = c.level;
    const OrderedJson domains = read_json("toolset");
    // ASSERT, since domains[0] and domains[3] are indexed below.
    ASSERT_EQ(domains.size(), 4u);
    std::uint64_t held = 0;
    std::uint64_t listed = 0;
    for (const OrderedJson& d : domains) {
      std::uint64_t held_here = 0;
      for (const OrderedJson& t : d["tools"]) {
        ++listed;
        // A tool is held from its minimum level on, that level included. The counts are then
        // rebuilt from these flags and compared with the domain's own `held` and `total`.
        EXPECT_EQ(t["held"], t["minLevel"].get<int>() <= c.level) << t["name"];
        held_here += t["held"].get<bool>() ? 1 : 0;
      }
      EXPECT_EQ(d["held"], held_here) << d["domain"];
      EXPECT_EQ(d["total"], d["tools"].size()) << d["domain"];
      held += held_here;
    }
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(listed, 19u);  // every tool is listed, held or not
    EXPECT_EQ(domains[0]["domain"], "Self & Memory");
    EXPECT_EQ(domains[3]["domain"], "On-Chain Acts");
  }
}

TEST_F(StateReads, WithOneWorldLoadedAnyIdAnswersIt) {
  // A recognisable amount shows that the answer really comes from this World, though the id in the
  // path is not its own.
  world_->state().lock()->wallet.operating_sats = 4321;
  for (const std::string id : {"someone-else", "x"}) {
    const Reply r = get(vesk_path(id, "wallet"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(OrderedJson::parse(r.body)["operatingSats"], 4321);
  }
}

TEST_F(StateReads, LookupFailuresAreBare) {
  // With a second World loaded, the single-World rule no longer applies and an unknown id gets its
  // 404.
  open_vesk(1, "");
  const Reply unknown = get(vesk_path("nobody", "memory"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  unload(world_);
  // The second World has to go as well: left alone, it would be the only one loaded and would
  // answer for any id. With none loaded, the known but unloaded Vesk answers 423.
  state_->remove_world(id_at(1));
  const Reply locked = get(vesk_path(id_, "badges"));
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(locked.body, "");
}

TEST_F(StateReads, APoisonedWorldAnswersTheTable) {
  struct Case {
    const char* tail;
    VeskRead read;
  };
  const std::vector<Case> cases = {
      {"self", VeskRead::self},         {"memory", VeskRead::memory},     {"memory/blocks", VeskRead::memory_blocks},
      {"quests", VeskRead::quests},     {"progress", VeskRead::progress}, {"wallet", VeskRead::wallet},
      {"badges", VeskRead::badges},     {"toolset", VeskRead::toolset},
  };
  // Gives the log and the quests something to report, so the empty badge list below is not just
  // the answer of an empty Vesk.
  append(Kind::Quest, "before the fault");
  testing::poison(world_->state());
  // Stops here if the poisoning did not take, as the loop would otherwise compare healthy answers
  // with the table.
  ASSERT_TRUE(world_->state().poisoned());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    const Reply r = read(c.tail);
    const http::Response expected = poisoned_answer(c.read);
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.body, expected.body);
  }
  // The loop only shows that HTTP agrees with poisoned_answer. These two literals pin the table
  // itself: one read fails with 500, another degrades to an empty list.
  EXPECT_EQ(read("memory").status, 500);
  EXPECT_EQ(read("badges").body, "[]");
}

}  // namespace
}  // namespace dozez::api::test
