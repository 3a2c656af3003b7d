/*
 * A said line goes into memory first, and a detached task then streams it to the browser. The task
 * keeps the World's speech lock for the whole line, so the pieces of two lines never mix. Every
 * piece and the closing event carry one message id, drawn before the task starts. The cleaning of
 * text for synthesis stands apart: it works on its argument alone and touches no World.
 */
#include "world/speech.hpp"

#include <optional>
#include <utility>

#include "runtime/wall_clock.hpp"
#include "vesk/memory.hpp"
#include "world/emit.hpp"
#include "world/memory_log.hpp"
#include "world/spawn.hpp"

namespace dozez::world {

namespace {

constexpr std::size_t kLongRun = 16;
constexpr std::size_t kKeptOfRun = 6;
constexpr std::string_view kEllipsis = "…";

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

void say(const WorldPtr& world, std::string line, bool narration) {
  assert_no_state_guard();
  const auto kind = narration ? vesk::memory::MemoryKind::System : vesk::memory::MemoryKind::Conversation;
  memory_append(*world, kind, "self: " + line);
  // The line is still paced when no id could be drawn.
  std::string message_id = with_state(*world, next_message_id).value_or(std::string());
  spawn(world, "a paced line", pace_say_task(world, std::move(line), std::move(message_id), narration));
}

boost::asio::awaitable<void> pace_say_task(WorldPtr world, std::string line, std::string message_id,
                                           bool narration) {
  // Held by the coroutine frame until the function ends, so the closing silence below also keeps
  // the next speaker waiting.
  auto speaking = co_await world->speech().lock();
  runtime::Clock& clock = world->steady_clock();
  // The pieces are views into `line`, which must stay a by-value parameter: the frame owns it
  // across the sleeps.
  for (std::string_view piece : cut_at_spaces(line)) {
    emit(*world, events::ChatToken{world->vesk_id(), message_id, std::string(piece)});
    co_await runtime::sleep_for(clock, kPieceGap);
  }
  emit(*world, events::ChatDone{world->vesk_id(), message_id, narration, std::nullopt,
                                runtime::unix_millis(world->wall_clock()), false});
  co_await runtime::sleep_for(clock, kAfterLine);
}

std::vector<std::string_view> cut_at_spaces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    // Two spaces in a row give a piece that is one space: "a  b" is cut into "a ", " " and "b".
    const std::size_t length = space == std::string_view::npos ? text.size() : space + 1;
    pieces.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return pieces;
}

std::string speakable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes of a non-ASCII character are never letters or digits here, so they separate runs and
  // are copied whole.
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_ascii_alnum(text[at])) {
      out += text[at++];
      continue;
    }
    std::size_t end = at;
    bool has_digit = false;
    for (; end < text.size() && is_ascii_alnum(text[end]); ++end) has_digit |= is_ascii_digit(text[end]);
    const std::string_view run = text.substr(at, end - at);
    // A 16-letter word without a digit stays whole, and so does "abc123"; "abcdefghijklmn12"
    // becomes "abcdef…".
    if (run.size() >= kLongRun && has_digit) {
      out += run.substr(0, kKeptOfRun);
      out += kEllipsis;
    } else {
      out += run;
    }
    at = end;
  }
  return out;
}

}  // namespace dozez::world
