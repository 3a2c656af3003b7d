// Token forwarders between a streamed reply of the fake model and the browser on
// GET /v1/events: every piece in order and before the close, nothing of a distillation, and a
// model call that never waits on a full queue for long.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fakes/model_server.hpp"
#include "fakes/run_for.hpp"
#include "llm/chat_stream.hpp"
#include "runtime/runtime.hpp"
#include "support/event_stream.hpp"
#include "world/emit.hpp"
#include "world/forwarders.hpp"
#include "world/memory_world.hpp"

namespace dozez::world {
namespace {

using namespace std::chrono_literals;
using fakes::WireForm;
using Reply = std::expected<std::string, std::string>;
using EmittingForwarder = boost::asio::awaitable<void> (*)(runtime::TextReceiver, WorldPtr, std::string);
using DiscardingForwarder = boost::asio::awaitable<void> (*)(runtime::TextReceiver);

// Numbers each piece, so a lost, doubled or swapped one shows up in the joined text. Every seventh
// also carries a two-byte UTF-8 letter: 0 gives "w0é ", 1 gives "w1 ", 7 gives "w7é ".
std::vector<std::string> numbered(int count) {
  std::vector<std::string> pieces;
  for (int i = 0; i < count; ++i) pieces.push_back("w" + std::to_string(i) + (i % 7 == 0 ? "é " : " "));
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& p : pieces) all += p;
  return all;
}

class Forwarders : public testing::MemoryWorldTest {
 protected:
  void SetUp() override {
    world_ = make_world({}, events_, "v-test", rt_.executor());
    stream_ = server_.open_stream();
  }
  // The browser's connection is dropped first, while the server it reads from is still running.
  void TearDown() override {
    stream_.reset();
    server_.stop();
  }

  // One streamed reply the way a speaking turn makes it: the call and its forwarder, then the
  // close once the forwarder has ended.
  boost::asio::awaitable<Reply> streamed_turn(Forwarder forward, std::string message_id) {
    // The lambda below holds this vector by reference. It lives in the coroutine frame, which
    // outlasts the awaited call.
    const std::vector<llm::ChatTurn> turns = {{"user", "speak"}};
    auto reply = co_await stream_reply(
        [&](llm::TokenSender tokens) { return llm::chat_stream(mind_, "system", turns, std::move(tokens)); },
        std::move(forward));
    // Emitted without looking at the reply, so a failed call is closed as well; the broken-call
    // test relies on that.
    emit(*world_, events::ChatDone{world_->vesk_id(), message_id, false, "m", 1, false});
    co_return reply;
  }

  std::vector<std::string> settled() { return testing::settled(*stream_, events_); }

  // Members are built in this order: the server needs the runtime's context and the mind needs the
  // model's base URL, so neither may move above what it uses.
  runtime::Runtime rt_{2};
  fakes::FakeModelServer model_;
  llm::MindConfig mind_{"openai", model_.base_url(), "", "m"};
  testing::EventStreamServer server_{rt_.context(), events_};
  std::unique_ptr<testing::BrowserStream> stream_;
};

TEST_F(Forwarders, EveryPieceReachesTheBrowserInOrderBeforeTheClose) {
  const std::vector<std::string> pieces = numbered(300);
  model_.answer(fakes::stream_reply(WireForm::openai, pieces, fakes::Millis{0}));
  const std::vector<std::pair<std::string, EmittingForwarder>> forwarders = {
      {"mind_turn_forward", &mind_turn_forward},
      {"naming_turn_forward", &naming_turn_forward},
      {"life_event_forward", &life_event_forward},
      {"block_remark_forward", &block_remark_forward},
  };
  for (std::size_t i = 0; i < forwarders.size(); ++i) {
    const auto& [name, forward] = forwarders[i];
    const std::string id = "m" + std::to_string(i + 1);
    // The four forwarders share one browser stream, so each round remembers how many events were
    // there and compares only what came after.
    const std::size_t before = stream_->events().size();
    // The lambda borrows the world and the id by reference, which holds because run_for returns
    // only with the finished reply.
    const Reply reply = fakes::run_for(rt_, streamed_turn([&](runtime::TextReceiver p) { return forward(std::move(p), world_, id); }, id));
    EXPECT_EQ(reply, joined(pieces)) << name;

    std::vector<std::string> expected;
    // The openai form opens with an empty piece for the role.
    expected.push_back(WorldEvent(events::ChatToken{"v-test", id, ""}).to_json());
    // With the empty opening token and the closing event, 300 pieces make 302 expected events for
    // each forwarder.
    for (const std::string& p : pieces) expected.push_back(WorldEvent(events::ChatToken{"v-test", id, p}).to_json());
    expected.push_back(WorldEvent(events::ChatDone{"v-test", id, false, "m", 1, false}).to_json());
    const auto all = settled();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), expected) << name;
  }
}

TEST_F(Forwarders, DistillationsReachNobodyAndTheirCallsNeverStall) {
  // One chunk of 1,000 lines: the call queues pieces far faster than 64 at a time.
  const std::vector<std::string> pieces = numbered(1000);
  const std::string body = fakes::stream_body(WireForm::openai, pieces);
  // A split size equal to the whole body leaves a single chunk, so no pause between chunks gives
  // the forwarder time to catch up.
  model_.answer(fakes::stream_reply(WireForm::openai, fakes::split_every(body, body.size(), fakes::Millis{0})));
  // These forwarders get only the receiver, with no world to emit into. The reply must still be
  // whole, so discarding pieces may not cut the call short.
  for (DiscardingForwarder forward : {&origin_distill_forward, &reflect_distill_forward}) {
    const Reply reply = fakes::run_for(rt_, streamed_turn(forward, "m0"));
    EXPECT_EQ(reply, joined(pieces));
  }
  // The turn's own closing events do arrive here, so only the token kind is ruled out.
  for (const std::string& e : settled()) EXPECT_FALSE(e.starts_with(R"({"kind":"chat.token")")) << e;
}

TEST_F(Forwarders, APieceIsShownWhileTheCallRunsAndABrokenCallStillEndsTheForwarder) {
  fakes::Reply hanging = fakes::stream_reply(WireForm::openai, {{fakes::Millis{0}, fakes::piece_event(WireForm::openai, "first ")}},
                                             fakes::Reply::End::hang);
  model_.answer(hanging);
  // The turn runs on another thread because run_for blocks, and this thread has to watch the
  // browser while the call is open.
  auto turn = std::async(std::launch::async, [&] {
    return fakes::run_for(rt_, streamed_turn([&](runtime::TextReceiver p) { return mind_turn_forward(std::move(p), world_, "m1"); }, "m1"));
  });
  const std::string first = WorldEvent(events::ChatToken{"v-test", "m1", "first "}).to_json();
  EXPECT_TRUE(stream_->wait_until([&](const auto& events) { return !events.empty() && events.back() == first; }));
  // A wait of zero only asks for the state: a timeout means the token was shown before the reply
  // was complete.
  EXPECT_EQ(turn.wait_for(0s), std::future_status::timeout) << "the call should still be running";

  // Stopping the model breaks the hanging reply. Without it the call would stay open and the get
  // below would have nothing to return yet.
  model_.stop();
  const Reply reply = turn.get();
  EXPECT_FALSE(reply.has_value());
  const auto all = settled();
  ASSERT_FALSE(all.empty());
  // Only the start of the event is compared, up to the message id; being last proves that no token
  // follows the close.
  EXPECT_TRUE(all.back().starts_with(R"({"kind":"chat.done","veskId":"v-test","messageId":"m1")")) << all.back();
}

}  // namespace
}  // namespace dozez::world
