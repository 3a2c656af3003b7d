/*
 * Turns memory log entries into the chat history a mind reads, and cleans the mind's replies of
 * the notes added on the way. Both history builders pass their turns through noted_history, which
 * folds tool turns into the reply that follows them. owner_lines_last then reorders a finished
 * history, and strip_harness_notes works on a reply, where a mind may have copied the note format
 * it saw.
 */
#include "world/prompt/history.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "text/text.hpp"
#include "world/conversation.hpp"

namespace dozez::world {

namespace {

// These brackets alone mark a note, whatever stands between them. The square bracket form needs
// its whole opening phrase, so a reply that starts with an ordinary "[" keeps it.
constexpr std::string_view kNoteOpen = "⟦";
constexpr std::string_view kNoteClose = "⟧";
constexpr std::string_view kBracketNote = "[harness note";

std::string harness_note(const std::vector<std::string>& tools) {
  std::string names;
  for (const std::string& tool : tools) {
    if (!names.empty()) names += ", ";
    names += tool;
  }
  return "⟦harness note: this reply used live tools (" + names + ") — its figures are real⟧\n";
}

// Steps by the decoded length of each character, so white space of several bytes is skipped whole
// and the result never starts inside a character.
std::string_view skip_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Char c = text::decode(text, at);
    if (!text::is_white_space(c.value)) break;
    at += c.length;
  }
  return text.substr(at);
}

// The rest after one leading note that opens with `open` and is closed by `close`; nothing
// when the rest does not open such a note or never closes it.
std::optional<std::string_view> after_note(std::string_view rest, std::string_view open,
                                           std::string_view close) {
  if (!rest.starts_with(open)) return std::nullopt;
  // The search starts after the opening mark and takes the first closing mark, so one call removes
  // one note.
  const std::size_t end = rest.find(close, open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(end + close.size());
}

// The turns as the mind reads them: each reply led by a note of the tools used before it.
std::vector<llm::ChatTurn> noted_history(std::vector<MemoryTurn> turns) {
  // Tools wait until the next assistant turn, even across a user turn. For tool recall, user, tool
  // web_search, assistant, the reply's note names "recall, web_search" and the history holds two
  // turns.
  std::vector<llm::ChatTurn> history;
  std::vector<std::string> pending_tools;
  for (MemoryTurn& turn : turns) {
    if (turn.role == "tool") {
      pending_tools.push_back(std::move(turn.content));
      continue;
    }
    if (turn.role == "assistant" && !pending_tools.empty()) {
      // The exchange empties the list as it is used, so a later reply is not credited with the
      // same tools.
      turn.content.insert(0, harness_note(std::exchange(pending_tools, {})));
    }
    history.push_back({std::move(turn.role), std::move(turn.content)});
  }
  return history;
}

}  // namespace

std::vector<llm::ChatTurn> prompt_history(const WorldState& state, std::size_t n) {
  return noted_history(chat_turns(state, n));
}

PromptWindow prompt_window(const WorldState& state, std::size_t n) {
  PromptWindow window;
  std::vector<MemoryTurn> turns;
  for (PlacedTurn& placed : placed_chat_turns(state, n, state.conversation.owner_lines_waiting)) {
    // Positions are taken from the same loop that builds the turns, so they cover the "user" turns
    // of the history, in its order.
    if (placed.turn.role == "user") window.owner_lines.push_back(placed.position);
    turns.push_back(std::move(placed.turn));
  }
  window.history = noted_history(std::move(turns));
  return window;
}

// For U1 A1 U2 A2 U3 with unanswered 2, the backward walk stops at U2 and the result is U1 A1 A2
// U2 U3. If there are fewer owner lines than asked for, the earliest one found is the starting
// point.
std::vector<llm::ChatTurn> owner_lines_last(std::vector<llm::ChatTurn> history, std::size_t unanswered) {
  const auto is_owner = [](const llm::ChatTurn& turn) { return turn.role == "user"; };
  auto first = history.end();
  std::size_t seen = 0;
  for (auto it = history.rbegin(); it != history.rend() && seen < unanswered; ++it) {
    if (!is_owner(*it)) continue;
    ++seen;
    // The base of a reverse iterator lies one past its element, so stepping back gives the forward
    // iterator to this same owner line.
    first = std::prev(it.base());
  }
  // The partition must be stable to keep both groups in their own order. With no owner line found,
  // first is still the end and nothing moves.
  std::stable_partition(first, history.end(), [&](const llm::ChatTurn& turn) { return !is_owner(turn); });
  return history;
}

std::string strip_harness_notes(std::string_view reply) {
  std::string_view rest = skip_white_space(reply);
  // Repeats because several notes of either form may stand in a row. Each pass shortens the rest,
  // so the loop ends.
  for (;;) {
    auto next = after_note(rest, kNoteOpen, kNoteClose);
    if (!next) next = after_note(rest, kBracketNote, "]");
    if (!next) break;
    rest = skip_white_space(*next);
  }
  // Falls back to the untouched reply, so a reply with any text in it does not become empty.
  if (rest.empty()) return std::string(reply);
  return std::string(rest);
}

}  // namespace dozez::world
