// Life events against the fake model server: the one "[Life event]" turn the mind is sent, one
// reply at a time under the speech lock, and nothing at all without a mind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mind_world.hpp"
#include "support/eventually.hpp"
#include "world/life_events.hpp"
#include "world/prompt/identity.hpp"

namespace dozez::world::life_events_test {
namespace {

using fakes::WireForm;
using nlohmann::json;
using namespace std::chrono_literals;
using Kind = vesk::memory::MemoryKind;
using ::testing::StartsWith;

class LifeEventTest : public testing::MindWorldTest {
 protected:
  // Counts closed replies over everything received so far. As a reply ends with its chat.done, n
  // of these mean that n replies are complete.
  std::size_t done_count(const std::vector<std::string>& got) {
    std::size_t n = 0;
    for (const auto& e : testing::reply_events(got)) n += e["kind"] == "chat.done" ? 1 : 0;
    return n;
  }
  bool wait_for_done(std::size_t n) {
    // At least n, not exactly n, so that a further reply arriving between two looks cannot make
    // the wait miss its moment.
    return stream_->wait_until([&](const auto& got) { return done_count(got) >= n; });
  }
};

TEST_F(LifeEventTest, WithoutAMindTheEventIsDroppedSilently) {
  world_->state().lock()->settings.mind.reset();
  const std::size_t entries = memory().size();
  // Run directly instead of pushed: a dropped event sends no chat.done, so there would be nothing
  // to wait for before checking that nothing happened.
  fakes::run_for(rt_, life_event_turn("Real money just arrived at your address: 1000 sats.", world_));
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(memory().size(), entries);
}

TEST_F(LifeEventTest, TheMindIsSentOnlyTheSystemTextAndTheOneLifeEventTurn) {
  owner("an earlier line the mind must not see");
  // The lambda confines the state lock to this one call, so it is released before the event's turn
  // needs the state.
  const std::string identity = [&] {
    auto s = world_->state().lock();
    return identity_block(*s, world_->wall_clock());
  }();
  model_.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Money! ", "For me?"}));
  push_life_event(world_, "Real money just arrived at your address: 1000 sats.");
  ASSERT_TRUE(wait_for_done(1));

  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const json& messages = bodies[0]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  // Only the start is compared, as the system text may go on after the identity.
  EXPECT_THAT(messages[0]["content"].get<std::string>(), StartsWith(identity));
  EXPECT_EQ(messages[1], (json{{"role", "user"},
                               {"content", "[Life event]\nReal money just arrived at your address: 1000 sats."}}));
  const auto events = replies();
  EXPECT_EQ(said_pieces(events), (std::vector<std::string>{"Money! ", "For me?"}));
  EXPECT_EQ(events.back()["model"], testing::kModel);
  // The pieces are joined into one entry, marked with the mind and model that spoke.
  EXPECT_EQ(last_entry(), std::make_pair(std::string("self[groq|model-1]: Money! For me?"), Kind::Conversation));
}

TEST_F(LifeEventTest, AFailedCallIsSaidAndRememberedAsAnError) {
  model_.answer(fakes::error_reply(500, "down"));
  push_life_event(world_, "You have just been permanently inscribed into the Bitcoin Cash ledger.");
  ASSERT_TRUE(wait_for_done(1));
  // Even a failed call ends in chat.done, so the wait above returns and the browser is not left
  // with an open reply. The failure text goes out as one token, and memory keeps that text as a
  // System entry, not as something the Vesk said.
  const auto pieces = tokens(replies());
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_THAT(pieces[0], StartsWith("…my mind flickered — "));
  EXPECT_EQ(last_entry(), std::make_pair("mind error: " + pieces[0], Kind::System));
}

TEST_F(LifeEventTest, ThreeEventsAtOnceAreAnsweredOneAfterAnother) {
  // The answer is chosen from the request body, not from the order of arrival, because the test
  // does not fix which event is served first.
  model_.answer_with([](const fakes::RecordedRequest& r) {
    const std::string which = r.body.find("first") != std::string::npos    ? "one"
                              : r.body.find("second") != std::string::npos ? "two"
                                                                            : "three";
    return fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Event ", which, "."}, 20ms);
  });
  push_life_event(world_, "the first thing");
  push_life_event(world_, "the second thing");
  push_life_event(world_, "the third thing");
  ASSERT_TRUE(wait_for_done(3));

  // Each reply's events are one unbroken run closed by its own chat.done.
  std::vector<std::string> order;
  // Holds an id once its chat.done was seen, or once another reply began after it.
  std::map<std::string, bool> closed;
  for (const json& e : replies()) {
    const std::string id = e["messageId"];
    if (order.empty() || order.back() != id) {
      ASSERT_FALSE(closed.contains(id)) << "the events of " << id << " were interleaved";
      if (!order.empty()) {
        // Looking up with [] also enters an id that is still open, as false. In a run a, b, a with
        // a never closed, this check fails at b, and the return to a then trips the contains check
        // above.
        EXPECT_TRUE(closed[order.back()]) << order.back() << " was not closed first";
      }
      order.push_back(id);
    }
    if (e["kind"] == "chat.done") closed[id] = true;
  }
  EXPECT_EQ(order.size(), 3u);
  std::size_t replies_remembered = 0;
  for (const auto& [text, kind] : memory())
    replies_remembered += text.starts_with("self[groq|model-1]: Event ") ? 1 : 0;
  EXPECT_EQ(replies_remembered, 3u);
}

TEST_F(LifeEventTest, AnEventDuringAMindTurnIsAnsweredAfterThatTurnsChatDone) {
  // The life event gets a quick answer and the owner's turn a slow one, so an event that did not
  // wait would show up among the turn's pieces.
  model_.answer_with([](const fakes::RecordedRequest& r) {
    if (r.body.find("[Life event]") != std::string::npos)
      return fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Oh!"});
    return fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Let ", "me ", "think."}, 100ms);
  });
  owner("how are you?");
  auto turn_done = boost::asio::co_spawn(rt_.executor(), mind_turn(mind("groq"), world_, sources_),
                                         boost::asio::use_future);
  // The event may be pushed only once the turn's request has reached the model; sooner, it might
  // take the speech lock first and be answered as m1.
  dozez::testing::eventually([&] { return model_.request_count() != 0; });
  ASSERT_EQ(model_.request_count(), 1u);
  push_life_event(world_, "a level was claimed");
  ASSERT_TRUE(wait_for_done(2));
  // Waits for the turn to end before the fixture is torn down, and rethrows whatever the coroutine
  // threw.
  turn_done.get();

  const auto events = replies();
  std::vector<std::string> said;
  for (const json& e : events)
    said.push_back(e["kind"] == "chat.done" ? "done " + e["messageId"].get<std::string>()
                                            : e["token"].get<std::string>());
  // Empty tokens carry no speech, and how many are sent is not what is tested, so they are dropped
  // before comparing the order.
  std::erase(said, "");
  EXPECT_EQ(said, (std::vector<std::string>{"Let ", "me ", "think.", "done m1", "Oh!", "done m2"}));
}

}  // namespace
}  // namespace dozez::world::life_events_test
