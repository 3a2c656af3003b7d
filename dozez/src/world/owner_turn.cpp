#include "world/owner_turn.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "vesk/memory.hpp"
#include "world/ceremony.hpp"
#include "world/genesis_gate.hpp"
#include "world/keywords.hpp"
#include "world/memory_log.hpp"
#include "world/mind_turn.hpp"
#include "world/names.hpp"
#include "world/owner_lines.hpp"
#include "world/spawn.hpp"
#include "world/speech.hpp"
#include "world/view_ops.hpp"

namespace dozez::world {

namespace {

void say_line(const WorldPtr& world, std::string_view line) { say(world, std::string(line), false); }

// Who answers a line, by where the Vesk stands as it arrives.
OwnerRoad road_of(const WorldState& s, std::string_view text) {
  if (s.profile.origin_sealed) {
    if (s.birth.genesis_stage == GenesisStage::Proposed && consents(text)) return OwnerRoad::Consent;
    return s.settings.mind ? OwnerRoad::Mind : OwnerRoad::Keywords;
  }
  if (s.profile.pending_name) return OwnerRoad::Origin;
  if (parse_naming(text)) return OwnerRoad::Naming;
  return s.settings.mind ? OwnerRoad::NamingMind : OwnerRoad::Unnamed;
}

bool awaits_reply(OwnerRoad road) { return road == OwnerRoad::Mind || road == OwnerRoad::NamingMind; }

// The road of a line and what it needs of the state, read in one hold.
void read_standing(OwnerLine& line, const WorldState& s) {
  line.road = road_of(s, line.text);
  line.mind = s.settings.mind;
  line.pending_name = s.profile.pending_name;
}

// The scripted reply of a sealed Vesk without a mind.
void keyword_reply(const WorldPtr& world, std::string_view text) {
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

// A Vesk without a mind or a name: a greeting is answered, a short line becomes the pending name.
void unnamed_reply(const WorldPtr& world, std::string_view text) {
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

OwnerLine record_owner_line(World& world, std::string_view text) {
  OwnerLine line;
  line.text = text;
  bool read = false;
  auto kept = memory_append(world, vesk::memory::MemoryKind::Conversation, "owner: " + line.text,
                            [&](WorldState& s, std::uint64_t at) {
                              read_standing(line, s);
                              read = true;
                              if (awaits_reply(line.road)) await_reply(s, at);
                            });
  if (kept) line.at = *kept;
  else line.not_written = kept.error().file;
  if (read) return line;
  // Not recorded: the scripted roads still answer; a poisoned lock answers as to the unnamed.
  const auto standing = with_state(world, [&](const WorldState& s) { read_standing(line, s); });
  if (!standing) line.road = parse_naming(text) ? OwnerRoad::Naming : OwnerRoad::Unnamed;
  return line;
}

void answer_owner_line(const WorldPtr& world, const OwnerLine& line) {
  const std::string_view text = line.text;
  switch (line.road) {
    case OwnerRoad::Consent:
      start_genesis(world);  // the mint speaks for itself; a second consent while it runs is absorbed
      return;
    case OwnerRoad::Mind:
      // A line the memory never took has nothing for a turn to answer.
      if (line.at) spawn(world, "a mind turn", mind_turn(*line.mind, world));
      return;
    case OwnerRoad::Keywords:
      keyword_reply(world, text);
      return;
    case OwnerRoad::Origin:
      if (confirms_origin(text) == OriginAnswer::Seal) {
        seal_origin(world);
      } else {
        reshape(world, text, line.mind.has_value(), *line.pending_name);
      }
      return;
    case OwnerRoad::Naming:
      begin_origin(world, *parse_naming(text));
      return;
    case OwnerRoad::NamingMind:
      if (line.at) spawn(world, "a naming-phase turn", naming_turn(*line.mind, world));
      return;
    case OwnerRoad::Unnamed:
      unnamed_reply(world, text);
      return;
  }
}

void owner_turn(const WorldPtr& world, std::string_view text) {
  const OwnerLine line = record_owner_line(*world, text);
  // Answered, the line would stand in the conversation the owner sees and not in the one kept.
  if (line.not_written) throw std::system_error(*line.not_written, "memory.vmem did not take the owner's line");
  answer_owner_line(world, line);
}

}  // namespace dozez::world
