#pragma once
// One line the owner types into a Vesk's chat, and who answers it: the naming and origin
// ceremony while the origin is unsealed, the genesis gate on consent, a mind, or a scripted line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "llm/mind.hpp"
#include "world/world.hpp"

namespace dozez::world {

// Who answers an owner's line (see owner_turn).
enum class OwnerRoad {
  Consent,     // sealed, the mint proposed, a plain consent: the genesis gate
  Mind,        // sealed, with a mind: a mind turn
  Keywords,    // sealed, without a mind: a scripted reply by keywords
  Origin,      // unsealed, a name pending: the confirmation or the reshape
  Naming,      // unsealed, a naming phrase: the origin begins
  NamingMind,  // unsealed, with a mind: a naming-phase turn
  Unnamed,     // unsealed, without a mind: the greeting reply or a bare name
};

// An owner's line as recorded: its text, its position in the memory log (none when the memory
// did not take it), and its road with the mind and pending name read in the hold that recorded
// it. A line whose road is a reply turn waits for it from that same hold on.
struct OwnerLine {
  std::string text;
  std::optional<std::uint64_t> at;
  // memory.vmem's refusal of the line (or of entries held before it), when that is why it was
  // not recorded.
  std::optional<std::error_code> not_written;
  OwnerRoad road = OwnerRoad::Unnamed;
  std::optional<llm::MindConfig> mind;
  std::optional<std::string> pending_name;
};

// Records "owner: " + `text` in the memory log, then answers by where the Vesk stands:
//  - unsealed, a name pending: a confirmation seals; a reshape marker, a negation or anything
//    else reshapes (a new naming phrase starts again; without a mind the name is echoed again);
//  - unsealed, no name pending: a naming phrase begins the origin; else the naming-phase turn
//    of a configured mind; else the greeting reply, or a short bare line taken as the name;
//  - sealed: consent while the mint is proposed starts it through the genesis gate; else the
//    mind turn, or without a mind a scripted reply by keywords.
// Never waits: every reply is said or spawned, and each state read is a short hold of its own.
// A line that memory.vmem does not take is not answered: std::system_error is thrown with the
// file's error, so that the owner hears at once that it was not kept (the chat route answers 503
// for a shortage of descriptors or memory, 500 otherwise). File work: on the blocking pool.
void owner_turn(const WorldPtr& world, std::string_view text);

// The two steps of owner_turn. Recording writes the line, chooses its road and, for a reply
// turn, marks the line waiting, all in the one hold that keeps the entry: a turn already running
// can read the line only as waiting, and takes it. Answering then says or spawns the reply.
OwnerLine record_owner_line(World& world, std::string_view text);
void answer_owner_line(const WorldPtr& world, const OwnerLine& line);

}  // namespace dozez::world
