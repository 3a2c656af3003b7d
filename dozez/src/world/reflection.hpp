#pragma once
// Reflection: the mind rewrites the Vesk's self-portrait and its private note on its owner from
// recent memory. Each document gets a few attempts, checked and bounded in bytes; what passes is
// stored in state.json, a new portrait enters the memory log, and the browser hears
// reflection.update. A reflection runs beside the conversation (no speech lock) and nothing of
// its model calls reaches the browser.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "llm/mind.hpp"
#include "world/world.hpp"

namespace dozez::world {

inline constexpr std::size_t kReflectAttempts = 3;
inline constexpr std::size_t kPortraitLimit = 700;
inline constexpr std::size_t kJournalLimit = 500;

// Starts reflect_task with a copy of the mind; nothing without a mind or when the lock is
// poisoned. Returns at once.
void spawn_reflection(const WorldPtr& world);

// One reflection: the self-portrait, then the owner journal.
boost::asio::awaitable<void> reflect_task(llm::MindConfig mind, WorldPtr world);

// One attempt at a document: asks the mind with `prompt` as the system text over `transcript`
// (closed with a pause turn unless it ends with the owner's turn) and gives the reply without
// surrounding white space and quotes, or nothing when the call failed or the reply is longer
// than `limit` bytes (each told on the console).
boost::asio::awaitable<std::optional<std::string>> reflect_distill(llm::MindConfig mind, std::string prompt,
                                                                   std::vector<llm::ChatTurn> transcript,
                                                                   std::size_t limit);

// What the reflection prompts are built from; empty texts for a missing name or origin.
struct ReflectionInputs {
  std::string name;
  std::string origin;
  std::optional<std::string> self_portrait;
  std::optional<std::string> owner_journal;

  friend bool operator==(const ReflectionInputs&, const ReflectionInputs&) = default;
};
std::optional<ReflectionInputs> reflection_inputs(World& world);

// Replaces each document given, marks the log's length as reflected and writes state.json, in
// one hold; false when the lock is poisoned.
bool store_reflection(World& world, std::optional<std::string> portrait, std::optional<std::string> journal);

}  // namespace dozez::world
