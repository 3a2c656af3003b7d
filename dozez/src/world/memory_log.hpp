#pragma once
// A World's memory log: appending (the one way anything enters a Vesk's memory), its summary
// and its block list. Each operation takes the state lock once; the Merkle roots come from the
// frontier kept beside the log, so no operation hashes the whole log again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "vesk/memory.hpp"
#include "world/views.hpp"
#include "world/world.hpp"

namespace dozez::world {

// Seals, signs and chains one entry of `kind` holding `text`, writes it to memory.vmem and keeps
// it only once the file has it (a World without a folder keeps it in memory only); then sends
// memory.update with the new summary. Does nothing once the World is retired or when its state
// lock is poisoned. A sealing failure prints "dozez: memory append failed: {error}" and the
// entry is gone; a file that refuses the record is reported by the store.
// A file that refuses the record, whatever its error (short of descriptors or memory, a full
// disk, an I/O error), does not lose the entry: it is held, unsealed, with the time it was said,
// and every entry said after it waits behind it, so the log keeps the order in which things were
// said. The held entries are sealed and written, in order and each once, before the next entry
// that the file takes: by the next append, or by a task of the World that tries again at growing
// pauses (kFirstHeldRetry up to kLastHeldRetry). A record the file took although its append was
// said to fail is found there before they are written, and taken rather than written twice; what
// the opening could neither cut off nor set aside of memory.vmem is, before anything is written,
// and while it cannot be, the file counts as refusing.
// Until then they are in no summary, root or read of the log; state.json marks that some wait
// from the first on (memory.mark, where state.json refuses it: persist_state). At most kMaxHeldEntries wait; an entry past them is lost with a console line
// and a line in the owner's chat (chat.token and chat.done), as is what the daemon's exit finds
// still held; what a melt finds held is lost with a console line. A loss, and held entries that a
// stop without the exit left marked, are counted in the marks and told as the Vesk's line in the
// log ("self: "), kept in the chat history, once the file takes records (after the held entries,
// before anything said next), and once the marks on disk place that line where it lands (a start
// finds marks that count entries which died with an earlier run, and writes them anew first).
// The entry is stamped with the World's wall clock (Unix milliseconds, 0 before 1970).
// Gives the entry's position in the log; nothing when it was not kept or is held.
std::optional<std::uint64_t> memory_append(World& world, vesk::memory::MemoryKind kind, std::string_view text);

inline constexpr std::size_t kMaxHeldEntries = 128;
inline constexpr std::chrono::seconds kFirstHeldRetry{1};
inline constexpr std::chrono::seconds kLastHeldRetry{30};

// Why memory_append did not keep an entry: `file` holds memory.vmem's refusal (the system's
// error); it is empty when the World is retired, its lock poisoned or the entry not sealed.
struct NotKept {
  std::optional<std::error_code> file;
};

// What goes with an entry into the state in the hold that keeps it: given the locked state and
// the entry's position. Never called for an entry that was not kept.
using AppendCommit = std::function<void(WorldState&, std::uint64_t)>;
// memory_append, with `commit` run once the entry is kept, before the hold ends: nobody sees the
// entry without what `commit` records beside it. Never held: the held entries are written first,
// and when the file refuses them or this one, nothing is kept and the file's error is given to
// the caller to tell (it is not printed here).
std::expected<std::uint64_t, NotKept> memory_append(World& world, vesk::memory::MemoryKind kind, std::string_view text,
                                                    const AppendCommit& commit);

// At the daemon's exit: the held entries written when the file takes them now; those it does not
// take are dropped with one console line that says how many are lost, told in the owner's chat and
// counted in the marks for the next start to tell. Blocking file work.
void write_held_at_exit(World& world);

// At the opening: what the opening could not cut off or set aside of memory.vmem settled, and the
// Vesk's line on what an earlier run lost (the marks' count) written to the log; when the file
// takes nothing, the World's task tries again. Blocking file work.
void write_owed_at_opening(World& world);

// The Merkle root of the whole log of the locked state. Brings the frontier level with the log
// first.
vesk::memory::Hash256 memory_root(WorldState& state);

// The summary of the locked state: entries, root, last anchor and whether the covenant commits
// to the current root. Brings the frontier level with the log first.
MemoryStatus memory_status(WorldState& state);
// memory_status under the World's lock; none when poisoned.
std::optional<MemoryStatus> memory_view(World& world);

// How many leading entries the covenant's commitment covers: the shortest prefix whose root is
// the committed one; 0 without a covenant, with a commitment that does not read as a
// StateCommitment, or when no prefix matches. Brings the frontier level with the log first.
std::size_t anchored_prefix(WorldState& state);

// The entry at `index` of the locked state's log taken apart by its prefix (transcript_line),
// after opening it with the World's lane keys; an entry that cannot be opened reads "<sealed>"
// and one that is not UTF-8 "<binary>", with no speaker.
TranscriptLine entry_line(const WorldState& state, std::size_t index);

// One row per entry in log order, each opened with the World's lane keys ("<sealed>" when it
// cannot be, "<binary>" when it is not UTF-8); the rows of the anchored prefix carry the
// covenant's txid. None when poisoned.
std::optional<std::vector<MemoryBlockView>> memory_blocks(World& world);

}  // namespace dozez::world
