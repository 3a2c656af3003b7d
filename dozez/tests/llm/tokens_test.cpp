/*
 * Checks the bounded queue that carries text pieces from a blocking sender thread to a consumer,
 * which may be another thread or a coroutine. A send waits while the queue is full and reports
 * false once its piece can no longer be delivered; a receive gives nullopt at the end. The end
 * comes from ownership: when the last sender goes, pieces already queued are still read first. The
 * later tests put the same sender in front of a runtime text pipe and expect the same waiting and
 * release. Short timed waits show that a thread is really held up.
 */
#include "llm/tokens.hpp"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"

namespace dozez::llm {
namespace {

using namespace std::chrono_literals;

// An empty piece is a real piece: it arrives as "", distinct from the nullopt that marks the end.
// The queue does not count as ended while "c" is still unread, even though the sender is already
// gone.
TEST(TokenQueue, DeliversInOrderAndEndsWhenTheSenderIsReleased) {
  auto [sender, receiver] = token_queue(4);
  EXPECT_TRUE(sender.send("a"));
  EXPECT_TRUE(sender.send(""));
  EXPECT_TRUE(sender.send("c"));
  { TokenSender released = std::move(sender); }  // dropping the owner releases the end
  EXPECT_EQ(receiver.receive(), "a");
  EXPECT_EQ(receiver.receive(), "");
  EXPECT_FALSE(receiver.ended());
  EXPECT_EQ(receiver.receive(), "c");
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_TRUE(receiver.ended());
}

// The counter goes up after send returns, so it stays at 2 while the third send is waiting for
// room.
TEST(TokenQueue, AFullQueueHoldsTheSenderUntilTheConsumerReads) {
  auto [sender, receiver] = token_queue(2);
  std::atomic<int> sent{0};
  std::thread producer([&, s = std::move(sender)]() mutable {
    for (int i = 0; i < 5; ++i) {
      s.send(std::to_string(i));
      ++sent;
    }
  });
  while (sent.load() < 2) std::this_thread::yield();
  // Gives the producer time to go past two if the limit did not hold; checking at once could pass
  // by luck.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 2) << "the third piece must wait for room";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(receiver.receive(), std::to_string(i));
  // The sender was moved into the thread's callable and goes away with it, so the receive after
  // the join finds the end.
  producer.join();
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(TokenQueue, AClosedReceiverDropsPiecesWithoutHoldingTheSender) {
  auto [sender, receiver] = token_queue(1);
  EXPECT_TRUE(sender.send("kept"));
  auto blocked = std::async(std::launch::async, [&s = sender] { return s.send("waits"); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Closing wakes the waiting send with false and also discards what was queued: "kept" was
  // accepted, yet the next receive gives nullopt.
  receiver.close();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(sender.send("after close"));
  EXPECT_EQ(receiver.receive(), std::nullopt);

  TokenSender nobody;  // no receiver at all
  EXPECT_FALSE(nobody.send("x"));
}

// A stop gives up one send and leaves the queue open. "x" is lost, "first" is still delivered, and
// the nullopt from receive_for is a timeout; ended() is what tells the two apart.
TEST(TokenQueue, AStopFreesASenderWaitingForRoom) {
  auto [sender, receiver] = token_queue(1);
  ASSERT_TRUE(sender.send("first"));
  std::stop_source stop;
  auto blocked = std::async(std::launch::async, [&s = sender, token = stop.get_token()] { return s.send("x", token); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(receiver.receive(), "first");
  EXPECT_EQ(receiver.receive_for(20ms), std::nullopt);
  EXPECT_FALSE(receiver.ended());
}

// Taking the receiver by value lets the coroutine frame own it for as long as the reading lasts.
boost::asio::awaitable<std::vector<std::string>> drain(TokenReceiver receiver) {
  std::vector<std::string> got;
  while (auto piece = co_await receiver.next()) got.push_back(std::move(*piece));
  co_return got;
}

TEST(TokenQueue, ACoroutineReadsWhatAThreadSendsUntilTheSenderIsReleased) {
  runtime::Runtime rt(1);
  // Room for one piece: the sending thread waits on the coroutine for each of the others.
  auto [sender, receiver] = token_queue(1);
  std::thread producer([s = std::move(sender)]() mutable {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.send(std::to_string(i)));
  });
  const auto got = fakes::run_for(rt, drain(std::move(receiver)));
  producer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

boost::asio::awaitable<std::vector<std::string>> drain(runtime::TextReceiver receiver) {
  std::vector<std::string> got;
  while (auto piece = co_await receiver.next()) got.push_back(std::move(*piece));
  co_return got;
}

TEST(PipeSender, AThreadFeedsACoroutineWaitingForRoomAndTheLastEndEndsThePipe) {
  runtime::Runtime rt(1);
  auto [pipe, receiver] = runtime::text_pipe(2);
  // The pipe's end is copied here, not moved, so the test still holds one after the producer's has
  // gone.
  TokenSender tokens = pipe_sender(pipe);
  std::atomic<int> sent{0};
  std::thread producer([&sent, t = std::move(tokens)]() mutable {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(t.send(std::to_string(i)));
      ++sent;
    }
  });
  while (sent.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sent.load(), 2) << "the third piece must wait for room";

  // The coroutine side keeps its own end: the pipe ends only once that is gone too.
  auto got = std::async(std::launch::async, [&rt, r = std::move(receiver)]() mutable {
    return fakes::run_for(rt, drain(std::move(r)));
  });
  producer.join();
  // All five pieces are sent and the thread has finished, yet the reader still waits because of
  // the end kept above.
  EXPECT_EQ(got.wait_for(30ms), std::future_status::timeout);
  // Passing the end as a parameter moves it into the coroutine's frame. Once "mine" is sent and
  // the frame is destroyed, no sender is left and the drain can return.
  fakes::run_for(rt, [](runtime::TextSender own) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await own.send("mine"));
  }(std::move(pipe)));
  EXPECT_EQ(got.get(), (std::vector<std::string>{"0", "1", "2", "3", "4", "mine"}));
}

TEST(PipeSender, AGoneReceiverFreesTheWaitingThreadAndDropsTheRest) {
  auto [pipe, receiver] = runtime::text_pipe(1);
  // Moved this time, so the token sender holds the one sending end.
  TokenSender tokens = pipe_sender(std::move(pipe));
  EXPECT_TRUE(tokens.send("kept"));
  auto blocked = std::async(std::launch::async, [&tokens] { return tokens.send("waits"); });
  EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  receiver.close();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(tokens.send("after"));
  tokens.close();
  EXPECT_FALSE(tokens.send("released"));
}

}  // namespace
}  // namespace dozez::llm
