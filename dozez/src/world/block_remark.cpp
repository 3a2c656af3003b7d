/*
 * A remark goes from the prompt through stream_reply, which joins the model call to a forwarder,
 * and the whole reply then feeds the memory log and the block remarks. The prompt's message_id
 * ties the streamed pieces to the event that closes them. Without a mind or a prompt the work ends
 * before anything is streamed.
 */
#include "world/block_remark.hpp"

#include <utility>
#include <vector>

#include "llm/chat_stream.hpp"
#include "runtime/console.hpp"
#include "text/text.hpp"
#include "world/emit.hpp"
#include "world/forwarders.hpp"
#include "world/memory_log.hpp"
#include "world/prompt/contexts.hpp"
#include "world/prompt/remarks.hpp"
#include "world/settings_ops.hpp"

namespace dozez::world {

std::string first_line(std::string_view text) {
  // Without a line feed find gives npos and substr takes the whole text. "Block 7\r\nmore" is cut
  // to "Block 7\r", and the next step drops the carriage return.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

boost::asio::awaitable<std::optional<std::size_t>> remark_on_block(WorldPtr world, std::string description,
                                                                   bool mined_here, llm::StreamLimits limits) {
  auto mind = mind_config(*world);
  if (!mind || !*mind) co_return std::nullopt;
  const llm::MindConfig& thinking = **mind;

  std::optional<std::size_t> chars;
  {
    auto speaking = co_await world->speech().lock();
    const auto prompt = block_found_prompt(*world, mined_here);
    if (!prompt) co_return std::nullopt;

    const std::vector<llm::ChatTurn> turns{{"user", "[Block found]\n" + description}};
    // Captures by reference: the prompt, the turns and the mind stay in this coroutine's frame
    // until stream_reply has ended.
    StreamCall call = [&](llm::TokenSender tokens) {
      return llm::chat_stream(thinking, prompt->system, turns, std::move(tokens), llm::StreamOptions{limits, {}});
    };
    Forwarder forward = [&](runtime::TextReceiver pieces) {
      return block_remark_forward(std::move(pieces), world, prompt->message_id);
    };
    const auto reply = co_await stream_reply(std::move(call), std::move(forward));

    if (!reply) {
      console::failure("block announcement failed: " + reply.error());
    } else if (!reply->empty()) {
      const std::string block = first_line(description);
      if (mined_here) memory_append(*world, vesk::memory::MemoryKind::System, std::string(kMinedBlockPrefix) + block);
      add_block_remark(*world, block, text::first_chars(*reply, kBlockRemarkChars));
    }
    emit(*world, events::ChatDone{world->vesk_id(), prompt->message_id, false, thinking.model,
                                  runtime::unix_millis(world->wall_clock()), true});
    // Counts the whole reply, not the part kept: one of 400 characters is stored as 280 and
    // answered as 400.
    if (reply) chars = text::count_chars(*reply);
  }
  co_return chars;
}

}  // namespace dozez::world
