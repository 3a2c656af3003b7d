/*
 * Gives the mind one spoken turn per event: wait for the speech lock, build the prompt, stream the
 * reply from producer to forwarder, then remember and close it.
 */
#include "world/life_events.hpp"

#include <utility>
#include <vector>

#include "world/forwarders.hpp"
#include "world/mind_turn.hpp"
#include "world/prompt/contexts.hpp"
#include "world/settings_ops.hpp"
#include "world/spawn.hpp"

namespace dozez::world {

void push_life_event(const WorldPtr& world, std::string text) {
  spawn(world, "a life event", life_event_turn(std::move(text), world));
}

boost::asio::awaitable<void> life_event_turn(std::string text, WorldPtr world) {
  // The mind is read before the wait: a turn that waits speaks with the mind it started with.
  auto mind = mind_config(*world);
  if (!mind || !*mind) co_return;

  // Held until the coroutine ends, so the prompt is built, and the reply remembered and closed,
  // before another turn can take the lock.
  auto speaking = co_await world->speech().lock();
  const auto prompt = life_event_context(*world);
  if (!prompt) co_return;

  std::vector<llm::ChatTurn> turns{{"user", "[Life event]\n" + text}};
  // Both lambdas borrow this coroutine's locals by reference, so reply_through must be awaited
  // here rather than spawned.
  ReplyProducer produce = [&](const runtime::TextSender& tokens) {
    return stream_or_flicker(**mind, prompt->system, turns, tokens, {});
  };
  Forwarder forward = [&](runtime::TextReceiver pieces) {
    return life_event_forward(std::move(pieces), world, prompt->message_id);
  };
  const std::string reply = co_await reply_through(std::move(produce), std::move(forward));
  remember_reply(*world, **mind, reply);
  close_reply(*world, prompt->message_id, (*mind)->model);
}

}  // namespace dozez::world
