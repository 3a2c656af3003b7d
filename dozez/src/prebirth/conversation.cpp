#include "prebirth/conversation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <utility>

#include "json/utf8.hpp"
#include "llm/chat_stream.hpp"
#include "prebirth/newborn_prompt.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace dozez::prebirth {

namespace {

bool has_reply(const std::vector<Turn>& transcript) {
  return std::any_of(transcript.begin(), transcript.end(),
                     [](const Turn& t) { return t.role == "assistant"; });
}

// After `append` has changed the locked state, the copies a reply works on. Nothing without a
// mind, and then `append` is not called.
template <class Append>
std::optional<ReplyInput> record_and_copy(PrebirthLock& prebirth, Append append) {
  auto state = prebirth.lock();
  if (!state->mind) return std::nullopt;
  append(state->transcript);
  return ReplyInput{mind_config(*state->mind), state->transcript, state->generation};
}

}  // namespace

llm::MindConfig mind_config(const ProviderSettings& mind) {
  return llm::MindConfig{mind.preset, mind.base_url, mind.api_key, mind.model};
}

PrebirthStatus status(PrebirthLock& prebirth) {
  auto state = prebirth.lock();
  return PrebirthStatus{state->mind.has_value(), has_reply(state->transcript), state->name};
}

void set_mind(PrebirthLock& prebirth, ProviderSettings mind) {
  auto state = prebirth.lock();
  state->mind = std::move(mind);
}

std::optional<llm::MindConfig> mind_for_validate(PrebirthLock& prebirth) {
  auto state = prebirth.lock();
  if (!state->mind) return std::nullopt;
  return mind_config(*state->mind);
}

std::expected<void, std::string> set_name(PrebirthLock& prebirth, std::string_view name) {
  const std::string_view trimmed = json::trim_whitespace(name);
  if (trimmed.empty() || json::count_characters(trimmed) > kMaxNameChars) {
    return std::unexpected(std::string(kNameWontFit));
  }
  auto state = prebirth.lock();
  state->name = std::string(trimmed);
  return {};
}

void clear(PrebirthLock& prebirth) {
  auto state = prebirth.lock();
  state->transcript.clear();
  state->mind.reset();
  state->name.reset();
  ++state->generation;
}

std::expected<ReplyStream, std::string> begin(std::shared_ptr<PrebirthLock> prebirth,
                                              const boost::asio::any_io_executor& ex) {
  // The check, the turn and the copy in one hold: a clear or another line cannot slip between.
  auto input = record_and_copy(*prebirth, [](std::vector<Turn>& transcript) {
    if (transcript.empty()) transcript.push_back(Turn{"user", std::string(kAwakeningTurn)});
  });
  if (!input) return std::unexpected(std::string(kNoMind));
  return spawn_reply(std::move(prebirth), std::move(*input), ex);
}

std::expected<ReplyStream, std::string> chat(std::shared_ptr<PrebirthLock> prebirth,
                                             std::string line,
                                             const boost::asio::any_io_executor& ex) {
  auto input = record_and_copy(*prebirth, [&](std::vector<Turn>& transcript) {
    transcript.push_back(Turn{"user", std::move(line)});
  });
  if (!input) return std::unexpected(std::string(kNoMind));
  return spawn_reply(std::move(prebirth), std::move(*input), ex);
}

ReplyStream spawn_reply(std::shared_ptr<PrebirthLock> prebirth, ReplyInput input,
                        const boost::asio::any_io_executor& ex) {
  auto [sender, stream] = reply_pipe();
  runtime::spawn(ex, reply_task(std::move(input), std::move(prebirth), std::move(sender)),
                 "a pre-birth reply");
  return std::move(stream);
}

boost::asio::awaitable<void> forward_tokens(llm::TokenReceiver pieces, ReplySender out) {
  while (auto piece = co_await pieces.next()) {
    if (!co_await out.send(std::move(*piece))) co_return;
  }
}

boost::asio::awaitable<void> reply_task(ReplyInput input, std::shared_ptr<PrebirthLock> prebirth,
                                        ReplySender out) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [tokens, pieces] = llm::token_queue();
  // The model call holds a blocking thread; the forwarder runs beside it on the runtime, and
  // both have finished before the reply is judged, so every piece is in the stream by then.
  auto call = [&input, tokens = std::move(tokens)]() mutable {
    return llm::chat_stream(input.mind, kNewbornPrompt, input.transcript, std::move(tokens));
  };
  auto reply = co_await (runtime::run_blocking(std::move(call)) &&
                         forward_tokens(std::move(pieces), out));
  if (reply) {
    auto state = prebirth->lock();
    if (state->generation == input.generation) {
      state->transcript.push_back(Turn{"assistant", std::move(*reply)});
    }
    co_return;
  }
  // The browser may have gone; the failure line is then dropped like the pieces before it.
  co_await out.send(std::string(kMindSilentOpen) + reply.error() + ")");
}

}  // namespace dozez::prebirth
