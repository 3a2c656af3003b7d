// A Vesk's remark on a block through the start-up's access: who speaks, what the browser sees,
// what the Vesk keeps, and the speech lock it shares with its chat replies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/vesk_api.hpp"
#include "startup/services.hpp"
#include "support/eventually.hpp"

namespace dozez::api::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The first line is the part that ends up in the Vesk's block remarks and memory; the whole text
// goes to the model.
const std::string kDescription =
    "block 850000, mined by NiceHash\ntransactions: 1\nsize: 0.2 KB\n"
    "fees: 0.00000000 BCH (miner reward 3.125 BCH + fees)\n";

// Takes its access from startup::announcer_vesks, so these tests cover the same choice of speaker,
// streaming and record keeping that the announcer is given at start-up.
class BlockRemark : public VeskApiTest {
 protected:
  void SetUp() override {
    VeskApiTest::SetUp();
    access_ = startup::announcer_vesks(state_);
  }

  // Waits for the remark to end and returns its length in characters, or nothing if none was made.
  std::optional<std::size_t> remark(std::optional<std::string> agent, bool mined = false) {
    return run(access_.remark(std::move(agent), kDescription, mined));
  }
  void reply_with(const std::vector<std::string>& pieces) {
    model_.answer(fakes::stream_reply(fakes::WireForm::openai, pieces, fakes::Millis{0}));
  }
  static std::vector<std::string> block_remarks(const world::WorldPtr& w) {
    // The list is copied into the result before the temporary lock is released at the end of the
    // statement.
    return w->state().lock()->conversation.block_remarks;
  }
  std::vector<Json> reply_events() { return of_kinds(new_events(), {"chat.token", "chat.done"}); }

  announcer::VeskAccess access_;
};

TEST_F(BlockRemark, TheActiveVeskStreamsItsRemarkAndClosesItAsAnAnnouncement) {
  auto a = open_vesk(0);
  auto b = open_vesk(1);
  give_mind(a, "openai", "m-a");
  give_mind(b, "openai", "m-b");
  // Both Vesks have a mind, so only this choice explains why b speaks and a keeps nothing.
  state_->set_active(b->vesk_id());
  open_stream();
  reply_with({"What ", "a block", "!"});
  const std::size_t entries_before = memory_texts(b).size();

  // "What a block!" has 13 characters, counted over the three joined pieces.
  EXPECT_EQ(remark(std::nullopt), 13u);

  const auto events = reply_events();
  ASSERT_GE(events.size(), 4u);
  // Everything before the last event must be a token, so the closing event comes once and after
  // all the text.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["kind"], "chat.token");
  EXPECT_EQ(tokens_joined(events), "What a block!");
  const Json& done = events.back();
  EXPECT_EQ(done["kind"], "chat.done");
  EXPECT_EQ(done["veskId"], b->vesk_id());
  EXPECT_EQ(done["announcement"], true);
  EXPECT_EQ(done["narration"], false);
  EXPECT_EQ(done["model"], "m-b");
  // The shared message id is what ties the tokens to the event that closes them.
  for (const auto& e : events) EXPECT_EQ(e["messageId"], done["messageId"]);
  EXPECT_EQ(block_remarks(b), std::vector<std::string>{"[block 850000, mined by NiceHash] you said: \"What a block!\""});
  EXPECT_TRUE(block_remarks(a).empty());
  EXPECT_EQ(memory_texts(b).size(), entries_before);  // a stranger's block: nothing remembered

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json sent = Json::parse(requests[0].body);
  // The description goes out as the last message of the conversation, under a heading that marks
  // it as a block.
  EXPECT_EQ(sent["messages"].back()["content"], "[Block found]\n" + kDescription);
}

// The prepared reply "ok" serves both calls. An id that is not loaded does not silence the
// announcement: the active Vesk speaks in its place.
TEST_F(BlockRemark, TheChosenVeskSpeaksWhenLoadedAndTheActiveOneOtherwise) {
  auto a = open_vesk(0);
  auto b = open_vesk(1);
  give_mind(a, "openai");
  give_mind(b, "openai");
  state_->set_active(a->vesk_id());
  reply_with({"ok"});
  EXPECT_EQ(remark(b->vesk_id()), 2u);
  EXPECT_EQ(block_remarks(b).size(), 1u);
  EXPECT_TRUE(block_remarks(a).empty());

  EXPECT_EQ(remark(std::string("not-loaded")), 2u);
  EXPECT_EQ(block_remarks(a).size(), 1u);
}

TEST_F(BlockRemark, AMinedBlockIsRememberedAndTheRemarkCutAt280Characters) {
  auto a = open_vesk(0);
  give_mind(a, "openai");
  // 300 letters and one emoji are 301 characters but 304 bytes in UTF-8, so the expected 301 shows
  // that characters are counted, not bytes.
  const std::string long_reply = std::string(300, 'x') + "\U0001F389";
  reply_with({long_reply});
  // The returned length is that of the full reply; only the kept remark is cut to 280.
  EXPECT_EQ(remark(std::nullopt, true), 301u);
  const auto texts = memory_texts(a);
  ASSERT_FALSE(texts.empty());
  // The memory holds the fact and the description's first line, not what the Vesk said about it.
  EXPECT_EQ(texts.back(), "⛏ MINED A BLOCK — block 850000, mined by NiceHash");
  EXPECT_EQ(block_remarks(a), std::vector<std::string>{"[block 850000, mined by NiceHash] you said: \"" +
                                                       std::string(280, 'x') + "\""});

}

TEST_F(BlockRemark, NoVeskOrNoMindMakesNoRemark) {
  EXPECT_EQ(remark(std::nullopt), std::nullopt);  // none loaded
  auto a = open_vesk(0);
  // The Vesk is loaded but has no mind, so even a block mined here makes no remark and no request
  // to a model.
  a->state().lock()->settings.mind.reset();
  EXPECT_EQ(remark(std::nullopt, true), std::nullopt);
  EXPECT_EQ(model_.request_count(), 0u);
}

// The block is passed as mined here, yet a failed reply leaves neither a remark nor a memory. The
// closing event is still sent, so whoever follows the stream sees the message end.
TEST_F(BlockRemark, AFailingModelIsPrintedAndStillClosed) {
  auto a = open_vesk(0);
  give_mind(a, "openai", "m");
  open_stream();
  model_.answer(fakes::error_reply(503, "overloaded"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(remark(std::nullopt, true), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("dozez: block announcement failed: "), std::string::npos) << err;
  const auto events = reply_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "chat.done");
  EXPECT_EQ(events.back()["announcement"], true);
  EXPECT_TRUE(block_remarks(a).empty());
  for (const auto& text : memory_texts(a)) EXPECT_EQ(text.find("MINED A BLOCK"), std::string::npos);
}

TEST_F(BlockRemark, ARemarkWaitsForTheVesksSpeechLock) {
  auto a = open_vesk(0);
  give_mind(a, "openai");
  reply_with({"later"});
  // Plays the part of a chat reply in progress by holding the lock that the remark needs.
  auto speaking = a->speech().try_lock();
  ASSERT_TRUE(speaking);
  std::atomic<bool> done = false;
  // The access and the flag are parameters, not captures: a coroutine copies its parameters into
  // its own frame, while captures would go with the temporary lambda before the coroutine ends.
  runtime::spawn(rt_.executor(), [](announcer::VeskAccess access, std::atomic<bool>* d) -> boost::asio::awaitable<void> {
    co_await access.remark(std::nullopt, kDescription, false);
    *d = true;
  }(access_, &done), "remark");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(model_.request_count(), 0u);  // not even asked while another reply streams
  // Frees the lock, after which the waiting remark must go through by itself.
  speaking.reset();
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
  EXPECT_EQ(block_remarks(a).size(), 1u);
}

}  // namespace
}  // namespace dozez::api::test
