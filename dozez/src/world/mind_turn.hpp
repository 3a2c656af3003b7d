#pragma once
// A Vesk's mind answering its owner: the mind turn (after the naming, with the tools of its level
// for the providers that take tools, streamed plainly for the others) and the naming-phase turn.
// Both hold the World's speech lock from start to end; what they produce leaves as chat.token,
// tool.status and chat.done events and as memory entries.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/call_limits.hpp"
#include "llm/mind.hpp"
#include "runtime/text_pipe.hpp"
#include "world/chain_pulse.hpp"
#include "world/forwarders.hpp"
#include "world/world.hpp"

namespace dozez::world {

// What a turn consults besides the World and its mind: the node (the pulse, the ground truth)
// and the model call's time limits. The daemon uses the defaults; tests hand in their own.
struct TurnSources {
  ChainReads reads = system_chain_reads();
  llm::StreamLimits limits;
};

// Marks the owner's line at log position `line` as waiting for a reply turn, in the caller's
// hold of the state lock: made the commit of the line's own append (memory_append), so that no
// turn ever reads the line before it waits.
void await_reply(WorldState& state, std::uint64_t line);

// One reply of the mind to the owner's waiting lines. Spawned by the owner turn once the line
// is in the memory log and waits. It answers, together, every line waiting when it reads its
// context, whatever the Vesk said since and however many entries came after them; when another
// turn took them all it ends without a word.
boost::asio::awaitable<void> mind_turn(llm::MindConfig mind, WorldPtr world);
boost::asio::awaitable<void> mind_turn(llm::MindConfig mind, WorldPtr world, TurnSources sources);

// One reply of the mind while the Vesk has no name yet, answering waiting lines as above.
boost::asio::awaitable<void> naming_turn(llm::MindConfig mind, WorldPtr world);
boost::asio::awaitable<void> naming_turn(llm::MindConfig mind, WorldPtr world, TurnSources sources);

// Whether enough has happened since the last reflection (the origin sealed and at least
// kReflectionDueEntries entries since reflected_at_blocks); nothing when the lock is poisoned.
inline constexpr std::uint64_t kReflectionDueEntries = 8;
std::optional<bool> reflection_due(World& world);

// What the mind is told of its tools on the tool road: the tool names, its on-chain state with
// the chain's pulse when there is one, the rules of acting, and for "ollama" the
// self-provenance rules. The self view shows the same text.
std::string tools_section(std::span<const std::string_view> tool_names, std::string_view state_line,
                          const std::optional<std::string>& pulse, std::string_view provider);

// ---- shared by the speaking turns (mind, naming, life event) ----

// The reply that stands in for a failed model call of a mind or life-event turn.
std::string flicker_reply(std::string_view error);

// Remembers a finished reply: "mind error: {reply}" (system) for a failure reply,
// "self[{provider}|{model}]: {reply}" (conversation) for any other non-empty one, nothing for an
// empty one.
void remember_reply(World& world, const llm::MindConfig& mind, std::string_view reply);

// chat.done for the reply `message_id`, written by `model`, stamped now.
void close_reply(World& world, std::string message_id, std::string model);

// Makes a reply's token queue, runs `produce` with its sending end beside `forward` and gives
// the produced reply once the forwarder has handed on every piece.
using ReplyProducer = std::function<boost::asio::awaitable<std::string>(const runtime::TextSender&)>;
boost::asio::awaitable<std::string> reply_through(ReplyProducer produce, Forwarder forward);

// Streams one reply of `mind` into `tokens` as the provider sends it (on this thread for a
// provider at a plain http address, on the blocking pool for the others); a failure is sent as
// one flicker piece after whatever came before it. Gives the reply.
boost::asio::awaitable<std::string> stream_or_flicker(const llm::MindConfig& mind, std::string system,
                                                      std::vector<llm::ChatTurn> turns,
                                                      const runtime::TextSender& tokens, llm::StreamLimits limits);

}  // namespace dozez::world
