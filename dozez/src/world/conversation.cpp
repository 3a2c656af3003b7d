/*
 * Reads the memory log back as conversation: an entry is opened with the lane keys, checked to be
 * UTF-8, taken apart by its prefix and given as a turn. The chat history and the search both build
 * on those turns. Positions in the log rule everything: a window covers the newest entries, and
 * the clear marker that clear_chat moves can only shorten it. The functions given a WorldState
 * rely on the caller holding its lock. Those given a World take the lock themselves, and the two
 * readers release it before they work on the texts.
 */
#include "world/conversation.hpp"

#include <algorithm>
#include <utility>

#include "text/text.hpp"
#include "tools/catalogue.hpp"
#include "vesk/text.hpp"
#include "world/operations.hpp"

namespace dozez::world {

namespace mem = vesk::memory;

namespace {

constexpr std::string_view kOwnerPrefix = "owner: ";
constexpr std::string_view kSelfPrefix = "self: ";
constexpr std::string_view kModelPrefix = "self[";
constexpr std::string_view kModelClose = "]: ";
constexpr std::string_view kToolPrefix = "tool ";

constexpr std::string_view kRoleUser = "user";
constexpr std::string_view kRoleAssistant = "assistant";
constexpr std::string_view kRoleTool = "tool";

// The first word of valid UTF-8 text, words being split by Unicode white space.
std::string_view first_word(std::string_view text) {
  text = text::trim_white_space(text);
  // The step is the decoded length, so `at` stays on a character's first byte and the cut never
  // splits one. Since the text is trimmed first, the word is empty only for blank text.
  for (std::size_t at = 0; at < text.size();) {
    const text::Char c = text::decode(text, at);
    if (text::is_white_space(c.value)) return text.substr(0, at);
    at += c.length;
  }
  return text;
}

// The turn a conversation entry gives, if any.
std::optional<MemoryTurn> conversation_turn(std::string_view text, std::uint64_t ts) {
  TranscriptLine line = transcript_line(text);
  if (line.speaker == "owner") {
    return MemoryTurn{std::string(kRoleUser), std::move(line.text), std::nullopt, ts};
  }
  // A "self[" without its "]: " is no reply.
  const bool model_reply = text.starts_with(kModelPrefix);
  if (model_reply && !line.model) return std::nullopt;
  // Said lines and model replies both arrive here; only a reply carries a model, so a said line's
  // turn has none.
  if (line.speaker == "vesk") {
    return MemoryTurn{std::string(kRoleAssistant), std::move(line.text), std::move(line.model), ts};
  }
  return std::nullopt;
}

// The first entry of the newest `n`, none before the clear marker.
std::uint64_t window_start(const WorldState& state, std::size_t n) {
  const std::uint64_t size = state.memory.log.size();
  // The test keeps the unsigned difference from wrapping: 50 entries and n = 200 start at 0. With
  // 500 entries, n = 200 and a marker of 450, the start is 450, not 300. The marker may also lie
  // past the end of the log, so callers must compare with the size before they index.
  return std::max(size > n ? size - n : 0, state.memory.chat_cleared_before);
}

// The text of entry `i`, when it opens and is UTF-8.
std::optional<std::string> opened_text(const WorldState& state, std::uint64_t i) {
  const auto plaintext = mem::open_entry(state.memory.log, i, state.keys.lanes);
  if (!plaintext) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The turn entry `i` gives, if any.
std::optional<MemoryTurn> entry_turn(const WorldState& state, std::uint64_t i) {
  const mem::EntryHeader& header = state.memory.log[i].header;
  // The kind stands in the header, so entries of other kinds are turned away without being opened.
  if (header.kind != mem::MemoryKind::Conversation && header.kind != mem::MemoryKind::System) {
    return std::nullopt;
  }
  const auto text = opened_text(state, i);
  if (!text) return std::nullopt;
  if (header.kind == mem::MemoryKind::Conversation) return conversation_turn(*text, header.time_ms);
  if (!text->starts_with(kToolPrefix)) return std::nullopt;
  // Anything after the name is dropped: "tool lookup rain" gives "lookup".
  const std::string_view tool = first_word(std::string_view(*text).substr(kToolPrefix.size()));
  if (tool.empty()) return std::nullopt;
  return MemoryTurn{std::string(kRoleTool), std::string(tool), std::nullopt, header.time_ms};
}

}  // namespace

TranscriptLine transcript_line(std::string_view text) {
  TranscriptLine line;
  if (text.starts_with(kOwnerPrefix)) {
    line.speaker = "owner";
    line.text = text.substr(kOwnerPrefix.size());
  } else if (text.size() < kModelPrefix.size()) {
    line.text = text;
  } else if (text.starts_with(kModelPrefix)) {
    line.speaker = "vesk";
    const std::string_view rest = text.substr(kModelPrefix.size());
    // The first close wins, so a later "]: " belongs to the reply: "self[a|b]: see [1]: x" gives
    // mind "a", model "b" and text "see [1]: x".
    const std::size_t close = rest.find(kModelClose);
    // The speaker is set but the model stays empty, which is how conversation_turn knows to give
    // no turn for such a text.
    if (close == std::string_view::npos) {
      line.text = rest;
      return line;
    }
    const std::string_view bracket = rest.substr(0, close);
    // Only the first bar divides: "a|b|c" is mind "a" and model "b|c".
    const std::size_t bar = bracket.find('|');
    if (bar == std::string_view::npos) {
      line.model = bracket;
    } else {
      line.mind = bracket.substr(0, bar);
      line.model = bracket.substr(bar + 1);
    }
    line.text = rest.substr(close + kModelClose.size());
  } else if (text.starts_with(kSelfPrefix)) {
    line.speaker = "vesk";
    line.text = text.substr(kSelfPrefix.size());
  } else {
    line.text = text;
  }
  return line;
}

std::vector<PlacedTurn> placed_chat_turns(const WorldState& state, std::size_t n) {
  return placed_chat_turns(state, n, {});
}

std::vector<PlacedTurn> placed_chat_turns(const WorldState& state, std::size_t n,
                                          std::span<const std::uint64_t> earlier) {
  const mem::MemoryLog& log = state.memory.log;
  // `n` counts entries, not turns: entries that give no turn still use up places in the window, so
  // fewer than `n` turns may come back.
  const std::uint64_t start = window_start(state, n);
  std::vector<PlacedTurn> turns;
  const auto place = [&](std::uint64_t i) {
    if (auto turn = entry_turn(state, i)) turns.push_back({i, std::move(*turn)});
  };
  for (const std::uint64_t i : earlier) {
    // Stopping short of `start` keeps an entry from being placed twice, and placing these before
    // the window keeps the result in log order as long as `earlier` ascends.
    if (i >= state.memory.chat_cleared_before && i < start) place(i);
  }
  for (std::uint64_t i = start; i < log.size(); ++i) place(i);
  return turns;
}

std::vector<MemoryTurn> chat_turns(const WorldState& state, std::size_t n) {
  std::vector<MemoryTurn> turns;
  for (PlacedTurn& placed : placed_chat_turns(state, n)) turns.push_back(std::move(placed.turn));
  return turns;
}

std::vector<ChatLine> chat_history(World& world) {
  std::vector<MemoryTurn> turns;
  {
    // The turns are copies, so the lock is needed only until they are collected; the labels are
    // looked up after it is released.
    auto state = world.state().lock_unless_poisoned();
    if (!state) return {};
    turns = chat_turns(**state, kChatHistoryTurns);
  }
  std::vector<ChatLine> lines;
  std::vector<std::string> pending_tools;
  for (MemoryTurn& turn : turns) {
    if (turn.role == kRoleTool) {
      // Labels pile up until the next reply takes them all and leaves the list empty. Tool, tool,
      // reply, owner, reply gives the first reply two labels and the second none. An owner line in
      // between does not clear them.
      pending_tools.emplace_back(tools::activity_label(turn.content));
    } else if (turn.role == kRoleUser) {
      lines.push_back({"user", std::move(turn.model), std::move(turn.content), turn.ts, {}});
    } else {
      lines.push_back({"vesk", std::move(turn.model), std::move(turn.content), turn.ts,
                       std::exchange(pending_tools, {})});
    }
  }
  return lines;
}

std::expected<void, store::Failure> clear_chat(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return {};
  WorldState& s = **state;
  // With 40 entries in the log and 3 held the marker becomes 43. Until the held ones are appended
  // it lies past the end and the window is empty; once they are, they fill positions 40 to 42 and
  // stay hidden.
  const std::uint64_t before =
      std::exchange(s.memory.chat_cleared_before, s.memory.log.size() + s.memory.held.size());
  auto saved = persist_state(world, s);
  // A clear that a restart would undo is no clear: the chat stays as it was.
  if (!saved) s.memory.chat_cleared_before = before;
  return saved;
}

std::string recall(World& world, std::string_view query) {
  // An empty needle would be found in every text, so a blank query is answered before the search.
  if (text::is_blank(query)) return "I need something to search my memory for.";
  const std::string needle = vesk::text::to_lower(query);

  std::vector<MemoryTurn> turns;
  // The lock ends with this statement, so lower-casing up to 400 texts does not hold up others.
  if (auto state = world.state().lock_unless_poisoned()) turns = chat_turns(**state, kRecallTurns);

  std::vector<std::string> found;
  for (const MemoryTurn& turn : turns) {
    if (turn.role == kRoleTool) continue;
    if (vesk::text::to_lower(turn.content).find(needle) == std::string::npos) continue;
    const std::string_view who = turn.role == kRoleAssistant ? "me" : "my owner";
    // The excerpt is the start of the text in its own case, so the matching words may lie beyond
    // the cut.
    found.push_back("[" + std::string(who) + "] " +
                    std::string(text::first_chars(turn.content, kRecallChars)));
  }
  const std::string quoted = "\"" + std::string(query) + "\"";
  if (found.empty()) return "I searched my memory and found nothing about " + quoted + ".";

  std::string lines;
  const std::size_t shown = std::min(found.size(), kRecallShown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) lines += "\n\n";
    // Matches were gathered oldest first, so they are read from the back: of 8 found, indexes 7
    // down to 2 are shown.
    lines += found[found.size() - 1 - i];
  }
  return "From my memory, on " + quoted + ":\n\n" + lines;
}

}  // namespace dozez::world
