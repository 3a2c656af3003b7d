/*
 * Turns the two stage enums into their wire words, draws message ids, keeps the per-thread count
 * behind the guard assertions, and builds a World from its context and opened state.
 */
#include "world/world.hpp"

#include <array>

namespace dozez::world {

namespace {

std::string state_lock_name(const std::string& id) { return "state lock of Vesk " + id; }

}  // namespace

std::string_view wire_text(GenesisStage stage) {
  // Indexed by the enumerator's value, so the order must match GenesisStage: Queued is 1 and gives
  // "queued". A value past the table makes at() throw std::out_of_range.
  static constexpr std::array<std::string_view, 4> kTexts = {"unfunded", "queued", "proposed",
                                                             "anchored"};
  return kTexts.at(static_cast<std::size_t>(stage));
}

std::string_view wire_text(CeremonyStage stage) {
  static constexpr std::array<std::string_view, 4> kTexts = {"intro", "seed", "birth", "done"};
  return kTexts.at(static_cast<std::size_t>(stage));
}

std::string next_message_id(WorldState& state) {
  // Raised before use: from a message_seq of 0 the first id is "m1".
  return "m" + std::to_string(++state.conversation.message_seq);
}

int& detail::state_guards_held() noexcept {
  // One count per thread, so a guard held elsewhere never trips this thread's assertion.
  thread_local int held = 0;
  return held;
}

// A null clock, steady clock, tool executor or act runner gets its default here, which lets the
// accessors dereference them unchecked. The lock's name reads the member vesk_id_, since the
// parameter is already moved from; vesk_id_ must stay declared before state_.
World::World(std::string vesk_id, std::uint32_t account, std::filesystem::path home,
             std::shared_ptr<chain::ChainBackend> chain, WorldContext context, WorldState state)
    : vesk_id_(std::move(vesk_id)),
      account_(account),
      home_(std::move(home)),
      chain_(std::move(chain)),
      events_(std::move(context.events)),
      executor_(std::move(context.executor)),
      clock_(context.clock ? std::move(context.clock) : runtime::system_wall_clock()),
      steady_(context.steady ? std::move(context.steady) : runtime::steady_clock()),
      tools_(context.tools ? std::move(context.tools) : no_tools_executor()),
      acts_(context.acts ? std::move(context.acts) : no_act_runner()),
      state_(state_lock_name(vesk_id_), std::move(state)) {}

}  // namespace dozez::world
