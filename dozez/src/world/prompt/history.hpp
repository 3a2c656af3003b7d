#pragma once
// The prompt history made from the memory log, with the harness notes that tell the mind which
// of its earlier replies stood on live tools, and the removal of such notes from a reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/mind.hpp"
#include "world/world.hpp"

namespace dozez::world {

// The turns of the newest `n` entries of the locked state (none before the clear marker):
// owner lines as "user", replies as "assistant". The tools used before a reply become a note
// ahead of its text, "⟦harness note: this reply used live tools (recall, web_search) — its
// figures are real⟧\n", in the order used; tools used after the last reply are dropped.
std::vector<llm::ChatTurn> prompt_history(const WorldState& state, std::size_t n);

// prompt_history led by the owner lines still waiting for a reply that are older than the
// newest `n` entries (none before the clear marker), and the log positions of its owner lines,
// oldest first, from one reading of the entries. A reply turn answers every waiting line however
// much came after it, and its prompt stays within the window and those lines.
struct PromptWindow {
  std::vector<llm::ChatTurn> history;
  std::vector<std::uint64_t> owner_lines;
};
PromptWindow prompt_window(const WorldState& state, std::size_t n);

// The history with the Vesk's turns that follow the first of its last `unanswered` owner lines
// moved ahead of that line, in their order, so that it ends with the lines still to be answered
// and a reply answers them rather than going on with what the Vesk said meanwhile (an
// announcement, a life event). Unchanged when `unanswered` is 0.
std::vector<llm::ChatTurn> owner_lines_last(std::vector<llm::ChatTurn> history, std::size_t unanswered);

// The reply without its leading harness notes ("⟦…⟧", or "[harness note…]") and the white space
// around them. A note left open ends the stripping there; a note later in the reply stays; a
// reply that is nothing but notes and white space comes back unchanged.
std::string strip_harness_notes(std::string_view reply);

}  // namespace dozez::world
