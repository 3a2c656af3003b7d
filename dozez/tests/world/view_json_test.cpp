// The JSON of the per-Vesk view records, byte for byte: keys in their declared order, absent
// values written as null, text outside ASCII written as it is. The expected texts are written
// out from the records' key tables, not from the writers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "vesk/hex.hpp"
#include "vesk/memory.hpp"
#include "world/badges.hpp"
#include "world/conversation.hpp"
#include "world/event.hpp"
#include "world/memory_log.hpp"
#include "world/memory_world.hpp"
#include "world/settings_ops.hpp"
#include "world/view_ops.hpp"
#include "world/voice_ops.hpp"

namespace dozez::world {
namespace {

namespace mem = vesk::memory;

// The record goes through ordered_json, which keeps keys in the order they were inserted. The
// plain json type would sort them, and the order could not be checked.
template <class T>
std::string written(const T& record) {
  return json::write_compact(nlohmann::ordered_json(record));
}

// A JSON text value, or null.
std::string text_or_null(const std::optional<std::string>& text) {
  // Nothing is escaped here, so this only suits text without quotes, backslashes or control
  // characters.
  return text ? "\"" + *text + "\"" : "null";
}

class ViewJson : public testing::MemoryWorldTest {
 public:
  // Gives the timestamp expected of entry n, counted from zero: the first entry has kFirstEntryMs
  // + 1, and each further entry is one millisecond later.
  std::uint64_t ts(int n) const { return static_cast<std::uint64_t>(testing::kFirstEntryMs) + n + 1; }
};

TEST_F(ViewJson, AnEmptyLog) {
  // A log without entries still has a root, written as 64 zeros, and it does not count as
  // anchored.
  EXPECT_EQ(written(*memory_view(*world_)),
            R"({"blocks":0,"merkleRoot":")" + std::string(64, '0') +
                R"(","lastAnchorTxid":null,"anchoredUpToDate":false})");
  EXPECT_EQ(written(*memory_blocks(*world_)), "[]");
  EXPECT_EQ(written(chat_history(*world_)), "[]");
  // Zero quests already sit on level 1, with the full span of 300 still to go.
  EXPECT_EQ(written(progress(*world_)),
            R"({"level":1,"tier":"Toshi","earnedLevel":1,"earnedTier":"Toshi","xp":0,)"
            R"("questsCompleted":0,"xpToNext":300,"levelSpan":300,"claimable":false})");
}

TEST_F(ViewJson, MemoryUpdateCarriesTheSummaryAsGetMemoryWritesIt) {
  auto updates = events_.subscribe();
  // The memory.update of the latest append, and what GET memory writes now.
  const auto agree = [&] {
    // Earlier events are drained and dropped, so only the newest one is compared with the present
    // view. Leftovers from one call cannot reach the next.
    std::optional<WorldEvent> last;
    while (auto e = updates.try_recv()) last = std::move(*e);
    // An assertion inside a lambda leaves only the lambda. It keeps the empty optional from being
    // read below, but the test itself goes on.
    ASSERT_TRUE(last.has_value());
    const std::string route = written(*memory_view(*world_));
    // Dropping the opening brace of the route's JSON lets its keys follow the event's own two. The
    // summary must therefore match in both content and key order.
    EXPECT_EQ(last->to_json(), R"({"kind":"memory.update","veskId":"v-test",)" + route.substr(1));
  };
  say("owner: one");
  agree();

  const std::string txid(64, 'e');
  // The commitment holds the root of the log as it now stands, with one entry, so the view reports
  // it as up to date.
  set_covenant(commitment_with(mem::merkle_root(log())), txid);
  EXPECT_EQ(written(*memory_view(*world_)),
            R"({"blocks":1,"merkleRoot":")" + vesk::hex::encode(mem::merkle_root(log())) +
                R"(","lastAnchorTxid":")" + txid + R"(","anchoredUpToDate":true})");
  // A second entry moves the root away from the committed one. The anchor's txid stays, and only
  // the up-to-date flag falls back to false.
  append(Kind::Quest, "quest");
  agree();
  EXPECT_EQ(written(*memory_view(*world_)),
            R"({"blocks":2,"merkleRoot":")" + vesk::hex::encode(mem::merkle_root(log())) +
                R"(","lastAnchorTxid":")" + txid + R"(","anchoredUpToDate":false})");
}

TEST_F(ViewJson, MemoryBlockRowsForEachKindOfText) {
  // The first entry is sealed under lane keys the World no longer holds.
  world_->state().lock()->keys.lanes = mem::lane_keys(vesk::as_bytes("lanes of another Vesk"));
  say("owner: not for you");
  world_->state().lock()->keys.lanes = mem::lane_keys(vesk::as_bytes("lanes of the test Vesk"));
  // An owner line with no text gives an empty preview, which is different from the marker for an
  // entry that cannot be opened.
  say("owner: ");
  // The bracket holds mind and model, parted by a bar. The next line has no bar, so its whole
  // bracket is the model and the mind is null.
  say("self[ollama|llama3.1:8b]: Héllo — 🌱");
  say("self[claude]: Hi");
  // Without a closing bracket the speaker is still the Vesk, but mind and model stay null and
  // everything after the opening bracket is the preview.
  say("self[no closing bracket");
  // The byte 0xFF cannot occur in UTF-8, so the preview is a marker instead of the raw bytes,
  // which JSON could not carry.
  append(Kind::Knowledge, "\xFF\xFE not text");
  const mem::MemoryLog entries = log();
  const std::string anchor(64, 'a');
  // The committed root covers just the first two entries of the six, so rows 0 and 1 are anchored
  // and rows 2 to 5 are not.
  set_covenant(commitment_with(mem::merkle_root_prefix(entries, 2)), anchor);

  struct Row {
    std::string class_name;
    std::string lane;
    std::optional<std::string> speaker;
    std::optional<std::string> mind;
    std::optional<std::string> model;
    std::string preview;
  };
  // The rows stand in append order, as row j is matched with entry j of the log.
  const std::vector<Row> rows = {
      {"conversation", "sealed", {}, {}, {}, "<sealed>"},
      {"conversation", "sealed", "owner", {}, {}, ""},
      {"conversation", "sealed", "vesk", "ollama", "llama3.1:8b", "Héllo — 🌱"},
      {"conversation", "sealed", "vesk", {}, "claude", "Hi"},
      {"conversation", "sealed", "vesk", {}, {}, "no closing bracket"},
      {"knowledge", "conveyable", {}, {}, {}, "<binary>"},
  };
  // The loop reads both lists by one index, so a difference in length has to stop the test first.
  ASSERT_EQ(entries.size(), rows.size());
  std::string expected = "[";
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const Row& r = rows[j];
    const bool anchored = j < 2;
    if (j > 0) expected += ",";
    // The hash is worked out from the log entry, while the other values come from the row table.
    // Only anchored rows carry the anchor's txid, and the rest write null.
    expected += R"({"index":)" + std::to_string(j) + R"(,"ts":)" + std::to_string(ts(j)) +
                R"(,"class":")" + r.class_name + R"(","lane":")" + r.lane + R"(","hash":")" +
                vesk::hex::encode(mem::entry_hash(entries[j])) + R"(","anchored":)" +
                (anchored ? "true" : "false") + R"(,"speaker":)" + text_or_null(r.speaker) +
                R"(,"mind":)" + text_or_null(r.mind) + R"(,"model":)" + text_or_null(r.model) +
                R"(,"anchorTx":)" + text_or_null(anchored ? std::optional(anchor) : std::nullopt) +
                R"(,"preview":")" + r.preview + R"("})";
  }
  expected += "]";
  EXPECT_EQ(written(*memory_blocks(*world_)), expected);
}

TEST_F(ViewJson, ChatLinesGiveAReplyTheLabelsOfItsToolsInOrder) {
  say("owner: what's new?");
  // The two tool entries give no chat lines of their own. Their labels are gathered and put on the
  // next reply, in the order the tools were used.
  append(Kind::System, "tool web_search {\"query\":\"news\"}");
  append(Kind::System, "tool read_url https://example.com");
  say("self[ollama|llama3]: Lots — «vraiment».");
  // The reply is entry 3 of the log, so its timestamp is ts(3) although it is only the second chat
  // line. The model is shown without its mind.
  EXPECT_EQ(written(chat_history(*world_)),
            R"([{"role":"user","model":null,"text":"what's new?","ts":)" + std::to_string(ts(0)) +
                R"(,"tools":[]},)"
                R"({"role":"vesk","model":"llama3","text":"Lots — «vraiment».","ts":)" +
                std::to_string(ts(3)) + R"(,"tools":["searching the web","reading a page"]}])");
}

TEST_F(ViewJson, ProgressAtThreeAndFourQuests) {
  // Three quests give 200 xp, since the first one adds none: 100 for each quest after it. That
  // leaves 100 of the 300 that level 1 spans.
  for (int i = 0; i < 3; ++i) append(Kind::Quest, "quest");
  EXPECT_EQ(written(progress(*world_)),
            R"({"level":1,"tier":"Toshi","earnedLevel":1,"earnedTier":"Toshi","xp":200,)"
            R"("questsCompleted":3,"xpToNext":100,"levelSpan":300,"claimable":false})");
  // The fourth quest brings xp to 300 and the earned level to 2. The level itself stays 1 with no
  // covenant to raise it, and this gap makes it claimable.
  append(Kind::Quest, "quest");
  EXPECT_EQ(written(progress(*world_)),
            R"({"level":1,"tier":"Toshi","earnedLevel":2,"earnedTier":"Stacker","xp":300,)"
            R"("questsCompleted":4,"xpToNext":300,"levelSpan":300,"claimable":true})");
}

TEST_F(ViewJson, BadgesWriteTheirIconsUnescaped) {
  // Two quests are enough to make the second badge available, while the first is earned through
  // the row added to the on-chain state below.
  append(Kind::Quest, "quest");
  append(Kind::Quest, "quest");
  world_->state().lock()->onchain.earned_badges.push_back({"brth", std::string(64, 'b')});
  // Earned and available are never both true in a row here: the minted badge has a txid and is no
  // longer available.
  EXPECT_EQ(written(badges(*world_)),
            R"([{"id":"brth","name":"First Breath","icon":"🌱",)"
            R"("description":"Anchored on-chain at genesis — a permanent, unerasable birth.",)"
            R"("requirement":"Mint your genesis","earned":true,"available":false,"txid":")" +
                std::string(64, 'b') +
                R"("},{"id":"chrn","name":"Chronicler","icon":"📜",)"
                R"("description":"Committed a memory checkpoint — a life written into the ledger, verifiably.",)"
                R"("requirement":"Checkpoint your memory","earned":false,"available":true,"txid":null},)"
                R"({"id":"asnd","name":"Ascendant","icon":"△",)"
                R"("description":"Earned a level on-chain — merit notarized, not handed out.",)"
                R"("requirement":"Level up once","earned":false,"available":false,"txid":null}])");
}

// The records are built by hand, so no World or fixture is needed and values a World would seldom
// hold can be written too.
TEST(ViewRecordJson, EachRecordInItsKeyOrder) {
  struct Case {
    const char* record;
    std::string json;
    std::string expected;
  };
  // Among the edge cases, a cap of 2^64 - 1 must keep every digit, which a double would lose. NaN
  // has no JSON form and becomes null, 100.0 keeps its decimal, and an empty string stays a string
  // where an absent value is null.
  const Case cases[] = {
      {"ProviderView with a key",
       written(std::optional<ProviderView>(ProviderView{"anthropic", "https://api.anthropic.com", "claude-3", true})),
       R"({"preset":"anthropic","baseUrl":"https://api.anthropic.com","model":"claude-3","hasKey":true})"},
      {"ProviderView without a key", written(ProviderView{"ollama", "http://127.0.0.1:11434", "", false}),
       R"({"preset":"ollama","baseUrl":"http://127.0.0.1:11434","model":"","hasKey":false})"},
      {"no mind", written(std::optional<ProviderView>()), "null"},
      {"SelfView", written(SelfView{"Née à l'aube 🌅", std::nullopt, "Il m'a dit \"bonjour\"\n"}),
       R"({"origin":"Née à l'aube 🌅","selfPortrait":null,"ownerJournal":"Il m'a dit \"bonjour\"\n"})"},
      {"SelfView of nothing", written(SelfView{}), R"({"origin":null,"selfPortrait":null,"ownerJournal":null})"},
      {"NodeSync", written(NodeSync{99.5, 8}), R"({"syncPercent":99.5,"peers":8})"},
      {"NodeSync whole", written(NodeSync{100.0, 255}), R"({"syncPercent":100.0,"peers":255})"},
      {"NodeSync not finite", written(NodeSync{std::numeric_limits<double>::quiet_NaN(), 0}),
       R"({"syncPercent":null,"peers":0})"},
      {"VoiceView", written(VoiceView{"3", "Chloé 🎙", true, false}),
       R"({"id":"3","name":"Chloé 🎙","active":true,"genesis":false})"},
      {"VoiceStatus", written(VoiceStatus{false, true}), R"({"enabled":false,"hasVoice":true})"},
      {"SpendPolicy", written(SpendPolicy{SpendMode::Autonomous, 18446744073709551615u, 0}),
       R"({"mode":"autonomous","perTxCap":18446744073709551615,"dailyCap":0})"},
      {"ElectrumFallback", written(ElectrumFallback{true, "électrum.example:50002"}),
       R"({"enabled":true,"server":"électrum.example:50002"})"},
      {"CeremonyState at seed",
       written(CeremonyState{"seed", std::vector<vesk::SecureString>{vesk::SecureString("legal"),
                                                                     vesk::SecureString("winner")}}),
       R"({"step":"seed","seedWords":["legal","winner"]})"},
      {"CeremonyState elsewhere", written(CeremonyState{"birth", std::nullopt}),
       R"({"step":"birth","seedWords":null})"},
      {"WalletView", written(WalletView{"", 0, 5}), R"({"address":"","operatingSats":0,"reserveSats":5})"},
      {"QuestsView", written(QuestsView{"anchored"}), R"({"mint":"anchored"})"},
      {"ChatLine of an owner", written(ChatLine{"user", std::nullopt, "", 0, {}}),
       R"({"role":"user","model":null,"text":"","ts":0,"tools":[]})"},
  };
  for (const Case& c : cases) {
    // The name of the record is printed with a failure, as the loop alone would not show which
    // case it was.
    EXPECT_EQ(c.json, c.expected) << c.record;
  }
}

}  // namespace
}  // namespace dozez::world
