#include "world/owner_turn.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vesk/memory.hpp"
#include "world/ceremony.hpp"
#include "world/genesis_gate.hpp"
#include "world/keywords.hpp"
#include "world/memory_log.hpp"
#include "world/mind_turn.hpp"
#include "world/names.hpp"
#include "world/owner_lines.hpp"
#include "world/settings_ops.hpp"
#include "world/spawn.hpp"
#include "world/speech.hpp"
#include "world/view_ops.hpp"

namespace dozez::world {

namespace {

std::optional<llm::MindConfig> mind_of(World& world) { return mind_config(world).value_or(std::nullopt); }

void say_line(const WorldPtr& world, std::string_view line) { say(world, std::string(line), false); }

// The owner's line and its position in the memory log (none when the memory never took it).
struct OwnerLine {
  std::string_view text;
  std::optional<std::uint64_t> at;
};

// Spawns a reply turn for the owner's line, marked as waiting for it first. A line the memory
// never took has nothing for a turn to answer.
void spawn_reply(const WorldPtr& world, const OwnerLine& line, std::string_view what,
                 boost::asio::awaitable<void> turn) {
  if (!line.at) return;
  await_reply(*world, *line.at);
  spawn(world, std::string(what), std::move(turn));
}

// The sealed road, after the record.
void sealed_turn(const WorldPtr& world, const OwnerLine& line) {
  const std::string_view text = line.text;
  const auto stage = with_state(*world, [](const WorldState& s) { return s.birth.genesis_stage; });
  if (stage && *stage == GenesisStage::Proposed && consents(text)) {
    start_genesis(world);  // the mint speaks for itself; a second consent while it runs is absorbed
    return;
  }
  if (auto mind = mind_of(*world)) {
    spawn_reply(world, line, "a mind turn", mind_turn(std::move(*mind), world));
    return;
  }
  switch (intent_of(text)) {
    case Intent::Wallet: {
      const auto sats = with_state(*world, [](const WorldState& s) { return s.wallet.operating_sats; });
      say_line(world, wallet_reply(sats.value_or(0)));
      return;
    }
    case Intent::Memory:
      say_line(world, kMemoryReply);
      return;
    case Intent::Vitals: {
      const NodeSync sync = sync_view(*world).value_or(NodeSync{});
      say_line(world, vitals_reply(sync.sync_percent, sync.peers));
      return;
    }
    case Intent::None: {
      const auto n = with_state(*world, [](WorldState& s) { return s.conversation.idle_line_count++; });
      say_line(world, idle_line(n.value_or(0)));
      return;
    }
  }
}

// The owner asked for changes to the pending name's draft.
void reshape(const WorldPtr& world, std::string_view text, bool had_mind, const std::string& pending) {
  if (auto name = parse_naming(text)) {
    begin_origin(world, std::move(*name));
    return;
  }
  // Without a mind the draft cannot be reshaped, and only a confirmation seals: offer the name
  // again so the owner can confirm it or give another.
  if (!had_mind) {
    say_line(world, name_echo(pending));
    return;
  }
  struct Now {
    std::optional<llm::MindConfig> mind;
    std::optional<std::string> pending;
  };
  const auto now =
      with_state(*world, [](const WorldState& s) { return Now{s.settings.mind, s.profile.pending_name}; });
  // No pending name any more: the origin was sealed meanwhile, nothing is left to reshape.
  if (!now || !now->pending) return;
  if (!now->mind) {
    say_line(world, name_echo(*now->pending));
    return;
  }
  spawn(world, "an origin reshape", origin_reshape_task(*now->mind, *now->pending, std::string(text), world));
}

// The unsealed road, after the record.
void unsealed_turn(const WorldPtr& world, const OwnerLine& line) {
  const std::string_view text = line.text;
  struct Seen {
    std::optional<std::string> pending;
    bool mind = false;
  };
  const Seen seen = with_state(*world, [](const WorldState& s) {
                      return Seen{s.profile.pending_name, s.settings.mind.has_value()};
                    }).value_or(Seen{});

  if (seen.pending) {
    if (confirms_origin(text) == OriginAnswer::Seal) {
      seal_origin(world);
    } else {
      reshape(world, text, seen.mind, *seen.pending);
    }
    return;
  }

  if (auto name = parse_naming(text)) {
    begin_origin(world, std::move(*name));
    return;
  }
  if (seen.mind) {
    if (auto mind = mind_of(*world)) {
      spawn_reply(world, line, "a naming-phase turn", naming_turn(std::move(*mind), world));
    }
    return;
  }
  if (is_greeting(text)) {
    say_line(world, kGreetingReply);
    return;
  }
  // The text as typed, so the owner's capitals inside words survive.
  const auto name = clean_name(text);
  if (!name) {
    say_line(world, kTooLongNameReply);
    return;
  }
  const auto proposed = change_unless_sealed(*world, [&](WorldState& s) {
    s.profile.pending_name = *name;
    s.profile.origin_draft = plain_origin_draft(*name);
    s.vesk.name = *name;
  });
  // Sealed since the line arrived: the sealed name stands and this line names nothing.
  if (proposed && !*proposed) return;
  say_line(world, name_echo(*name));
}

}  // namespace

void owner_turn(const WorldPtr& world, std::string_view text) {
  const auto at = memory_append(*world, vesk::memory::MemoryKind::Conversation, "owner: " + std::string(text));
  const OwnerLine line{text, at};
  const bool sealed = with_state(*world, [](const WorldState& s) { return s.profile.origin_sealed; }).value_or(false);
  if (sealed) {
    sealed_turn(world, line);
  } else {
    unsealed_turn(world, line);
  }
}

}  // namespace dozez::world
