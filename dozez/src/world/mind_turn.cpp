/*
 * Runs the turns in which the mind answers the owner's waiting lines. A turn takes the speech
 * lock, claims the waiting lines under the state lock, and then runs the model call beside a
 * forwarder, with a token pipe between them. After naming, the tool road loops between model and
 * tools and releases its text at the end, while the plain road streams one call whose prompt
 * already holds the chain facts. The finished reply goes into the memory log before chat.done is
 * emitted, and a mind turn may then start a reflection. On both roads a failed model call comes
 * back as ordinary reply text, recognised later by its opening words.
 */
#include "world/mind_turn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "llm/chat_stream.hpp"
#include "llm/chat_tools.hpp"
#include "llm/tool_wire.hpp"
#include "runtime/blocking.hpp"
#include "runtime/wall_clock.hpp"
#include "text/text.hpp"
#include "tools/catalogue.hpp"
#include "tools/registry.hpp"
#include "vesk/memory.hpp"
#include "world/emit.hpp"
#include "world/forwarders.hpp"
#include "world/memory_log.hpp"
#include "world/prompt/contexts.hpp"
#include "world/prompt/history.hpp"
#include "world/reflection.hpp"
#include "world/speech.hpp"

namespace dozez::world {

namespace {

using nlohmann::json;
using vesk::memory::MemoryKind;

// Bounds the loop in tool_road, where each round costs one model call. If the sixth answer still
// asks for tools, they are run, but no further call reads their results and kTangledReply goes out
// instead.
constexpr std::size_t kMaxModelCalls = 6;
// Waited after each piece in pace_out, so a reply cut into 50 pieces takes about half a second by
// the World's steady clock.
constexpr std::chrono::milliseconds kToolPieceGap{10};
constexpr std::size_t kToolArgsChars = 120;

// Speaks of ground truth "below", so plain_road must append this before the pulse and the ground
// truth.
constexpr std::string_view kLimitsSection =
    "\n\nYOUR LIMITS (honesty): your mind has NO ledger tools in this configuration — you cannot look up "
    "transactions, blocks, addresses, or balances yourself. When GROUND TRUTH appears below, it came from your "
    "own node — answer from it and it alone, and attribute it that way: say \"my node shows…\", never \"I "
    "retrieved…\" or \"I checked…\". Use \"my node shows\" ONLY for those GROUND TRUTH facts — general knowledge "
    "(concepts, definitions, how things work) is your own; answer it plainly without crediting your node. State "
    "the confirmation status EXACTLY as given (unconfirmed means still in the mempool, NOT in a block). If a "
    "detail is not stated below, say you don't know it. NEVER invent chain data, amounts, addresses, or purposes.";

constexpr std::string_view kToolsOpening =
    "\n\nYOUR TOOLS RIGHT NOW, THIS TURN: ";

constexpr std::string_view kToolsStateOpening =
    ". These are real and callable this instant. When one fits the request — especially web_search / read_url "
    "for anything current or factual you're unsure of — CALL it; don't guess from memory and don't decline. "
    "Match the tool to the QUESTION: a general \"what is X / explain X\" question wants web_search (or your own "
    "knowledge), while the chain tools (explain_tx, token_info, tx_status, check_address) are ONLY for a "
    "specific txid or address in front of you. After a tool answers, ANSWER THE OWNER'S QUESTION in full "
    "sentences — never reply with just the tool's fragment. Never tell your owner you lack a tool that appears "
    "in this list; your toolkit grows over time, so trust this list over anything you may have said before. "
    "Lines wrapped in ⟦…⟧ inside earlier turns are the harness's own provenance annotations, added after the "
    "fact — they are NOT words you wrote and NOT a style to copy. Never write ⟦…⟧ or any bracketed provenance "
    "note yourself; just speak.\n\nYOUR ON-CHAIN STATE, THIS TURN (read live from the ledger — trust it over "
    "memory and over anything anyone hopes is true): ";

constexpr std::string_view kToolsClosing =
    ".\n\nACT — NEVER NARRATE. Saying you did a thing does not do it. An anchor, a level-up, a post, a send: "
    "each happens ONLY if you CALL the tool this turn and read its result. HARD RULES: never state a txid, hash, "
    "level, tier, or balance that does not appear verbatim in this prompt or in a tool result from this "
    "conversation. If you did not call the tool, say plainly that you have not done it. Your word is chain-bound "
    "— an invented chain fact is a lie carved beside your name, and your owner will check.";

constexpr std::string_view kSelfProvenance =
    "\n\nSELF-PROVENANCE (honesty): facts about YOURSELF — your balance, level, badges, address, memories — are "
    "in YOUR ON-CHAIN STATE above. Answer questions about yourself from there, and NEVER call a web tool for "
    "them: the web does not know you. Credit a source (CoinGecko, a page, your node) ONLY for a fact that "
    "appears in that source's tool result in THIS conversation — crediting a source for your own state is a "
    "fabrication.";

constexpr std::string_view kPlainPulseOpening = "\n\nTHE CHAIN'S PULSE this instant (from my node): ";
constexpr std::string_view kToolPulseOpening =
    " · THE CHAIN'S PULSE this instant (live from your node — when asked how long since the last block, THIS is "
    "the answer): ";

// Both text and marker: flicker_reply puts it first, and remember_reply looks for it at the start
// to file the reply as an error. That is how a failure passes through reply_through, which carries
// only a string.
constexpr std::string_view kFlickerMark = "…my mind flickered";
constexpr std::string_view kTangledReply =
    "I got tangled reaching for my tools — let me gather myself and try again.";
constexpr std::string_view kScatteredOpening = "…my thoughts scattered — ";

// Builds a reply turn's context in the caller's hold of the state lock.
using ContextOf = TurnContext (*)(WorldState&, const runtime::WallClock&);

// The context of a reply turn, when an owner line waits for a reply: the waiting lines and every
// owner line after the first of them are then this turn's, so each gets one answer whatever the
// Vesk said since, and the history ends with them. The turn takes every waiting line in the same
// hold that reads them (a line hidden by a clear or unreadable is dropped: nobody can answer it),
// so no line waits for two turns. Nothing when no line waits.
std::optional<TurnContext> owner_reply_context(World& world, ContextOf context_of) {
  // The lambda's own optional sits inside the one with_state returns. The value_or at the end
  // flattens them, so a state that could not be read and a turn with nothing to answer look the
  // same to the caller.
  return with_state(world, [&](WorldState& s) -> std::optional<TurnContext> {
           if (s.conversation.owner_lines_waiting.empty()) return std::nullopt;
           // Built before the lines are taken, so an exception thrown here leaves them waiting.
           TurnContext context = context_of(s, world.wall_clock());
           const std::vector<std::uint64_t> waiting = std::exchange(s.conversation.owner_lines_waiting, {});
           const std::vector<std::uint64_t>& lines = context.owner_lines;
           // The binary search needs `waiting` in ascending order, which await_reply keeps.
           const auto first = std::find_if(lines.begin(), lines.end(), [&](std::uint64_t at) {
             return std::binary_search(waiting.begin(), waiting.end(), at);
           });
           // Counts from the first waiting line to the end, whether or not the later ones wait.
           // With owner lines {3, 7, 12, 20} and waiting {7, 20}, `first` stands at 7 and the
           // count is 3, so 12 is answered too. If no waiting line is in the context, `first` is
           // the end and the count is 0.
           const auto unanswered = static_cast<std::size_t>(lines.end() - first);
           if (unanswered == 0) return std::nullopt;
           context.history = owner_lines_last(std::move(context.history), unanswered);
           return context;
         }).value_or(std::nullopt);
}

// What stands in a "tool" memory entry for a call's input: the start of its compact JSON.
std::string tool_args(const json& input) {
  std::string dumped;
  try {
    // dump() throws when a string in the input is not valid UTF-8. The memory entry then carries
    // the tool's name with no arguments, and the turn goes on.
    dumped = input.dump();
  } catch (const json::exception&) {
    return {};
  }
  return std::string(text::first_chars(dumped, kToolArgsChars));
}

// The closure holds its own copies of the World pointer and the message id, so it does not depend
// on the caller's variables.
Forwarder mind_forwarder(const WorldPtr& world, const std::string& message_id) {
  return [world, message_id](runtime::TextReceiver pieces) {
    return mind_turn_forward(std::move(pieces), world, message_id);
  };
}

boost::asio::awaitable<std::string> plain_road(const llm::MindConfig& mind, const WorldPtr& world,
                                               const TurnContext& context, const TurnSources& sources,
                                               const runtime::TextSender& tokens) {
  std::string system = context.system;
  system += kLimitsSection;
  if (auto pulse = co_await chain_pulse(*world, sources.reads)) {
    system += kPlainPulseOpening;
    system += *pulse;
    system += '.';
  }
  system += co_await ground_truth(*world, context.history, sources.reads);
  co_return co_await stream_or_flicker(mind, std::move(system), context.history, tokens, sources.limits);
}

// Releases a tool-road reply piece by piece, as if it streamed.
boost::asio::awaitable<void> pace_out(World& world, std::string_view reply, const runtime::TextSender& tokens) {
  // `reply` is only a view, so the caller's string must live until this coroutine ends. tool_road
  // awaits it with the string in its own frame.
  for (std::string_view piece : cut_at_spaces(reply)) {
    co_await tokens.send(std::string(piece));
    co_await runtime::sleep_for(world.steady_clock(), kToolPieceGap);
  }
}

boost::asio::awaitable<std::string> tool_road(const llm::MindConfig& mind, const WorldPtr& world,
                                              const TurnContext& context, const TurnSources& sources,
                                              const runtime::TextSender& tokens) {
  // Without an on-chain state the turn goes on at level 1 with an empty state line, so the tools
  // offered are those of level 1.
  const auto onchain = onchain_state_line(*world).value_or(OnchainStateLine{1, {}});
  // This one list gives both the names in the prompt and the definitions sent with each call. They
  // must stay in step, since the prompt tells the mind to trust its list.
  std::vector<json> offered = tools::offered_defs(onchain.level);
  const auto names = tools::names(offered);
  const auto pulse = co_await chain_pulse(*world, sources.reads);

  std::string system = context.system + tools_section(names, onchain.line, pulse, mind.provider);
  // For this provider the ground truth is looked up beforehand, as on the plain road, even though
  // it is offered tools as well.
  if (mind.provider == "ollama") system += co_await ground_truth(*world, context.history, sources.reads);

  // Kept in a variable because both iterators on the next line must come from the same object.
  const json turns = llm::turn_values(llm::normalize_turns(context.history));
  std::vector<json> messages(turns.begin(), turns.end());
  const llm::ToolChatOptions options{sources.limits, {}};

  for (std::size_t calls = 0; calls < kMaxModelCalls; ++calls) {
    auto answer = co_await llm::chat_with_tools(mind, system, messages, offered, options);
    // No text has been sent at this point, even after several tool rounds, so the failure is the
    // whole of the reply. Tools already run keep their memory entries.
    if (!answer) {
      std::string reply = flicker_reply(answer.error());
      co_await tokens.send(reply);
      co_return reply;
    }
    // An answer holds either text or tool calls; calls() is dereferenced below only because text()
    // gave nothing.
    if (const auto* text = answer->text()) {
      // Stripped before it is paced out, so the owner and the memory log get the same text.
      std::string reply = strip_harness_notes(text->text);
      co_await pace_out(*world, reply, tokens);
      co_return reply;
    }
    const auto& asked = *answer->calls();
    // The mind's request goes in before the results, which refer back to it by call id. The next
    // round sends the whole exchange again.
    messages.push_back(asked.assistant);
    std::vector<llm::ToolResult> results;
    // Calls run one after another in the order asked. The status event and the memory entry come
    // before the run, so both exist even if the tool fails.
    for (const llm::ToolCall& call : asked.calls) {
      emit(*world, events::ToolStatus{world->vesk_id(), context.message_id,
                                      std::string(tools::activity_label(call.name))});
      memory_append(*world, MemoryKind::System, "tool " + call.name + " " + tool_args(call.input));
      std::string said = co_await world->tools().run(world, call.name, call.input);
      results.push_back({call.id, std::move(said)});
    }
    for (json& message : llm::tool_results_message(mind, results)) messages.push_back(std::move(message));
  }
  std::string reply(kTangledReply);
  co_await tokens.send(reply);
  co_return reply;
}

}  // namespace

// Inserts at the sorted place, since owner_reply_context searches the list by halves. Adding 7 to
// {4, 9} gives {4, 7, 9}.
void await_reply(WorldState& state, std::uint64_t line) {
  std::vector<std::uint64_t>& waiting = state.conversation.owner_lines_waiting;
  waiting.insert(std::upper_bound(waiting.begin(), waiting.end(), line), line);
}

boost::asio::awaitable<void> mind_turn(llm::MindConfig mind, WorldPtr world) {
  // Not a coroutine itself: it hands back the inner one's awaitable, whose frame owns the moved
  // arguments.
  return mind_turn(std::move(mind), std::move(world), TurnSources{});
}

boost::asio::awaitable<void> mind_turn(llm::MindConfig mind, WorldPtr world, TurnSources sources) {
  // Taken before the waiting lines are read. A turn held up here therefore also sees lines that
  // came in meanwhile, and one whose lines were answered by the turn before it finds none and
  // ends.
  auto speaking = co_await world->speech().lock();
  const auto context = owner_reply_context(*world, mind_turn_context);
  if (!context) co_return;

  const bool tool_road_taken = mind.provider == "anthropic" || mind.provider == "ollama";
  // Captures by reference, which holds because this coroutine stays suspended in reply_through
  // until the producer has finished.
  ReplyProducer produce = [&](const runtime::TextSender& tokens) {
    return tool_road_taken ? tool_road(mind, world, *context, sources, tokens)
                           : plain_road(mind, world, *context, sources, tokens);
  };
  Forwarder forward = mind_forwarder(world, context->message_id);
  const std::string reply = co_await reply_through(std::move(produce), std::move(forward));

  remember_reply(*world, mind, reply);
  close_reply(*world, context->message_id, mind.model);
  // Asked after remember_reply, so the reply's own entry can count towards the threshold. A state
  // that cannot be read starts no reflection.
  if (reflection_due(*world).value_or(false)) spawn_reflection(world);
}

boost::asio::awaitable<void> naming_turn(llm::MindConfig mind, WorldPtr world) {
  return naming_turn(std::move(mind), std::move(world), TurnSources{});
}

boost::asio::awaitable<void> naming_turn(llm::MindConfig mind, WorldPtr world, TurnSources sources) {
  auto speaking = co_await world->speech().lock();
  const auto context = owner_reply_context(*world, newborn_context);
  if (!context) co_return;

  const std::string& message_id = context->message_id;
  StreamCall call = [&](llm::TokenSender tokens) {
    return llm::chat_stream(mind, context->system, context->history, std::move(tokens),
                            llm::StreamOptions{sources.limits, {}});
  };
  Forwarder forward = [&](runtime::TextReceiver pieces) {
    return naming_turn_forward(std::move(pieces), world, message_id);
  };
  auto outcome = co_await stream_reply(std::move(call), std::move(forward));

  // Here success and failure are told apart by the result itself, not by the flicker mark. The
  // failure text is emitted directly as a token event, not sent through the pipe.
  if (outcome) {
    memory_append(*world, MemoryKind::Conversation, "self[" + mind.provider + "|" + mind.model + "]: " + *outcome);
  } else {
    std::string reply = std::string(kScatteredOpening) + outcome.error();
    emit(*world, events::ChatToken{world->vesk_id(), message_id, reply});
    memory_append(*world, MemoryKind::System, "mind error: " + reply);
  }
  close_reply(*world, message_id, mind.model);
}

std::optional<bool> reflection_due(World& world) {
  auto due = with_state(world, [](WorldState& s) {
    if (!s.profile.origin_sealed) return false;
    const std::uint64_t entries = s.memory.log.size();
    const std::uint64_t reflected = s.memory.reflected_at_blocks;
    // The first test guards the unsigned subtraction: 5 entries against a mark of 9 would wrap to
    // a huge number. With a mark of 12, 19 entries are not enough and 20 are.
    return entries > reflected && entries - reflected >= kReflectionDueEntries;
  });
  if (!due) return std::nullopt;
  return *due;
}

// The fixed texts bring their own punctuation: the one after the names and the closing one both
// begin with a full stop. The state line and the pulse should therefore come without one.
std::string tools_section(std::span<const std::string_view> tool_names, std::string_view state_line,
                          const std::optional<std::string>& pulse, std::string_view provider) {
  std::string out(kToolsOpening);
  for (std::size_t i = 0; i < tool_names.size(); ++i) {
    if (i > 0) out += ", ";
    out += tool_names[i];
  }
  out += kToolsStateOpening;
  out += state_line;
  if (pulse) {
    out += kToolPulseOpening;
    out += *pulse;
  }
  out += kToolsClosing;
  if (provider == "ollama") out += kSelfProvenance;
  return out;
}

std::string flicker_reply(std::string_view error) {
  return std::string(kFlickerMark) + " — " + std::string(error);
}

void remember_reply(World& world, const llm::MindConfig& mind, std::string_view reply) {
  // When a stream breaks off midway, stream_or_flicker returns only the flicker text, so the
  // pieces already shown to the owner are not remembered.
  if (reply.starts_with(kFlickerMark)) {
    memory_append(world, MemoryKind::System, "mind error: " + std::string(reply));
  } else if (!reply.empty()) {
    memory_append(world, MemoryKind::Conversation,
                  "self[" + mind.provider + "|" + mind.model + "]: " + std::string(reply));
  }
}

void close_reply(World& world, std::string message_id, std::string model) {
  emit(world, events::ChatDone{world.vesk_id(), std::move(message_id), false, std::move(model),
                               runtime::unix_millis(world.wall_clock()), false});
}

boost::asio::awaitable<std::string> reply_through(ReplyProducer produce, Forwarder forward) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto pipe = token_pipe();
  // Optional so that the sending end can be destroyed while this frame is still alive. Left open,
  // it would keep the forwarder waiting and the co_await below would never finish.
  std::optional<runtime::TextSender> tokens(std::move(pipe.sender));
  std::string reply;
  // Held in a named variable because the coroutine reaches its captures through the closure, which
  // must outlive it.
  auto speak = [&]() -> boost::asio::awaitable<void> {
    reply = co_await produce(*tokens);
    tokens.reset();  // the turn's sending end: the forwarder ends after the last piece
  };
  // Runs both sides at once and waits for both. If one throws, the other is cancelled and the
  // exception leaves this function.
  co_await (speak() && forward(std::move(pipe.receiver)));
  co_return reply;
}

namespace {

// A piece handed on wakes the forwarder, and the forwarder's event wakes the event stream, each
// posted to its thread in turn. Where they share the reader's thread, stepping aside twice lets
// the piece reach the browser's socket before the reader's own work between reads (its polls
// and its timer) runs; elsewhere it costs the reader two posts.
boost::asio::awaitable<void> let_piece_pass() {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<std::string> stream_or_flicker(const llm::MindConfig& mind, std::string system,
                                                      std::vector<llm::ChatTurn> turns,
                                                      const runtime::TextSender& tokens, llm::StreamLimits limits) {
  std::expected<std::string, std::string> outcome;
  if (llm::streams_on_caller(mind)) {
    // A model server at a plain http address is read on this thread, each piece handed to the
    // forwarder here: one hand-over between threads fewer on every token's way to the browser.
    // A forwarder that has gone lets the pieces vanish; the call goes on, as on the pool.
    llm::PieceHandler forward = [&tokens](std::string piece) -> boost::asio::awaitable<bool> {
      co_await tokens.send(std::move(piece));
      co_await let_piece_pass();
      co_return true;
    };
    outcome = co_await llm::chat_stream_async(mind, system, turns, std::move(forward), llm::StreamOptions{limits, {}});
  } else {
    // Named, not a temporary of the co_await: the call owns the second sending end.
    auto call = [&, second = llm::pipe_sender(tokens)]() mutable {
      return llm::chat_stream(mind, system, turns, std::move(second), llm::StreamOptions{limits, {}});
    };
    outcome = co_await runtime::run_blocking(std::move(call));
  }
  if (outcome) co_return std::move(*outcome);
  std::string reply = flicker_reply(outcome.error());
  co_await tokens.send(reply);
  co_return reply;
}

}  // namespace dozez::world
