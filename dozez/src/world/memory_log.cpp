#include "world/memory_log.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <variant>

#include "text/text.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/console.hpp"
#include "runtime/wall_clock.hpp"
#include "store/files.hpp"
#include "store/memory_file.hpp"
#include "vesk/hex.hpp"
#include "world/conversation.hpp"
#include "world/emit.hpp"
#include "world/operations.hpp"
#include "world/spawn.hpp"
#include "world/view_ops.hpp"

namespace dozez::world {

namespace mem = vesk::memory;

namespace {

constexpr std::string_view kSealedPreview = "<sealed>";
constexpr std::string_view kBinaryPreview = "<binary>";

// Seals and chains one entry onto the locked state's log, and into the World's file when it
// has a folder. The log is unchanged when either refuses; a sealing failure is printed here, a
// file's refusal by the store as `report` says, and given with its error.
std::expected<void, NotKept> append_entry(const World& world, WorldState& s, mem::MemoryKind kind,
                                          vesk::ByteView text, std::uint64_t time_ms,
                                          store::Report report = store::Report::print) {
  std::optional<mem::MemoryError> refused;
  if (world.home().empty()) {
    auto sealed = mem::append(s.memory.log, s.keys.lanes, s.keys.agent_key, kind, text, time_ms);
    if (!sealed) refused = sealed.error();
  } else {
    auto written = store::append_to_memory(world.home(), s.memory.log, s.keys.lanes,
                                           s.keys.agent_key, kind, text, time_ms, report);
    if (written) {
      s.memory.file_prefix = {s.memory.log.size(), *written};
    } else {
      const auto* sealing = std::get_if<mem::MemoryError>(&written.error());
      if (sealing == nullptr) return std::unexpected(NotKept{std::get<std::error_code>(written.error())});
      refused = *sealing;
    }
  }
  if (refused) {
    console::failure("memory append failed: " + mem::to_string(*refused));
    return std::unexpected(NotKept{});
  }
  return {};
}

std::string entries_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " memory entry" : " memory entries"); }

// "{n} memory entries never reached memory.vmem ({why}) and are lost", for the owner.
std::string never_reached(std::size_t n, std::string_view why) {
  return entries_text(n) + " never reached memory.vmem" + (why.empty() ? "" : " (" + std::string(why) + ")") +
         (n == 1 ? " and is" : " and are") + " lost";
}

// The Vesk's line in its memory that tells the owner what never reached memory.vmem.
std::string lost_line(const LostEntries& lost) {
  std::string line = "self:";
  if (lost.count > 0) line += " " + never_reached(lost.count, lost.why) + ".";
  if (lost.held_at_stop) {
    line += " What I said while memory.vmem took nothing was still waiting for it when the daemon stopped, "
            "and is lost.";
  }
  return line;
}

// Whether `entry`, a record memory.vmem holds past the log, is the held entry `next` written by an
// append that was said to fail: the next in the chain, signed with the Vesk's key, holding what
// `next` says, when it was said. Such an entry is taken into the log.
bool take_if_landed(WorldState& s, mem::MemoryEntry& entry, const HeldEntry& next) {
  mem::MemoryLog& log = s.memory.log;
  const std::size_t n = log.size();
  const mem::EntryHeader& header = entry.header;
  if (header.sequence != n || header.kind != next.kind || header.time_ms != next.time_ms) return false;
  if (header.prev_hash != (n == 0 ? mem::Hash256{} : mem::entry_hash(log.back()))) return false;
  const auto text = mem::decrypt_entry(entry, s.keys.lanes);
  if (!text || !std::ranges::equal(*text, vesk::as_bytes(next.text))) return false;
  log.push_back(std::move(entry));
  const vesk::VerifyingKey key(s.keys.agent_key.public_key());
  if (!mem::first_bad_entry(log, n, n + 1, key, &s.keys.lanes)) return true;
  entry = std::move(log.back());
  log.pop_back();
  return false;
}

// Before the next record, when memory.vmem may hold something past the log (entries wait, or the
// file does not end where the last append or look left it: an append said to fail left its
// record there, whole or in part): the records it took of the held entries although their append
// was said to fail are taken into the log, in order, and not written twice; anything else past
// the log (a record cut short, one whose append was refused to its caller) is cut away, so that
// the next record follows the log's last. Counts the entries taken into `written`. Gives the
// file's error when it cannot be read or cut: nothing may be appended until it can.
std::optional<std::error_code> take_landed(const World& world, WorldState& s, std::size_t& written) {
  // What the opening could not set aside goes first: nothing is written behind it.
  if (s.memory.file_aside) {
    auto settled = store::set_memory_aside(world.home(), *s.memory.file_aside, s.memory.log);
    if (!settled) return settled.error();
    s.memory.file_aside.reset();
    s.memory.file_prefix = {s.memory.log.size(), *settled};
  }
  if (s.memory.held.empty() && store::memory_ends_at(world.home(), s.memory.log.size(), s.memory.file_prefix)) {
    return std::nullopt;
  }
  auto tail = store::memory_tail(world.home(), s.memory.log.size(), s.memory.file_prefix);
  if (!tail) return tail.error();
  std::uint64_t end = tail->known_end;
  for (store::TailRecord& record : tail->records) {
    if (s.memory.held.empty() || !take_if_landed(s, record.entry, s.memory.held.front())) break;
    s.memory.held.pop_front();
    ++written;
    end = record.end;
  }
  if (tail->holds_known) s.memory.file_prefix = {s.memory.log.size(), end};
  if (end < tail->size) {
    if (auto cut = store::cut_memory(world.home(), end); !cut) return cut.error();
    console::failure(world.vesk_id() + ": memory.vmem held " + std::to_string(tail->size - end) +
                     " bytes past its log that no waiting entry matches — cut away");
  }
  return std::nullopt;
}

// Whether the marks on disk place the line that tells the loss where it lands now, at the log's
// end with nothing held: a start that finds the log past them then knows the loss was told, and one
// that does not, that it is owed. Marks an earlier run left may count entries that died with it;
// they are written anew first, and the line waits while they cannot be (a start after it would
// tell the loss again). Gives the refusal then.
std::optional<std::error_code> mark_loss_here(const World& world, const WorldState& s) {
  const auto placed = [&] {
    const store::MemoryMarks& kept = s.memory.marks_on_disk.marks;
    const std::uint64_t here = s.memory.log.size();
    return (s.memory.lost.count == 0 || kept.lost_at == here) && (!s.memory.lost.held_at_stop || kept.held_at == here);
  };
  if (!world.writes_files() || placed()) return std::nullopt;
  auto saved = persist_state(world, s);
  if (placed()) return std::nullopt;
  if (!saved && saved.error().code) return saved.error().code;
  return std::make_error_code(std::errc::io_error);
}

// What a write of the entries owed to the log did.
struct OwedWrite {
  std::optional<std::error_code> refused;  // the file's refusal that stopped it
  std::size_t held_written = 0;            // held entries now in the log
};

// Writes what the log owes before anything said now, once what memory.vmem may hold past the log is
// taken or cut (take_landed): the held entries in order, each once (those the file took although it
// was said to refuse them are taken, not written again), then the Vesk's line on what was lost.
// Stops at the first the file does not take (not printed: it was told when held) and gives that
// refusal. An entry that cannot be sealed is dropped with its line, as one said now would be.
// state.json is written once anything was: its clear mark may count the written entries (it goes no
// further than the file's log), its mark of held entries and its losses are brought up to date. A
// clear mark that counted a dropped entry comes back by one, so the next entry is not hidden.
OwedWrite write_owed(const World& world, WorldState& s) {
  std::deque<HeldEntry>& held = s.memory.held;
  std::uint64_t& cleared_before = s.memory.chat_cleared_before;
  OwedWrite out;
  bool changed = false;
  if (world.writes_files()) out.refused = take_landed(world, s, out.held_written);
  while (!out.refused && !held.empty()) {
    const HeldEntry& next = held.front();
    auto kept = append_entry(world, s, next.kind, vesk::as_bytes(next.text), next.time_ms, store::Report::quiet);
    if (!kept && kept.error().file) {
      out.refused = kept.error().file;
      break;
    }
    if (kept) {
      ++out.held_written;
    } else if (cleared_before > s.memory.log.size()) {
      --cleared_before;
    }
    held.pop_front();
    changed = true;
  }
  if (!out.refused && s.memory.lost.any()) out.refused = mark_loss_here(world, s);
  if (!out.refused && s.memory.lost.any()) {
    const std::string line = lost_line(s.memory.lost);
    auto kept = append_entry(world, s, mem::MemoryKind::Conversation, vesk::as_bytes(line),
                             runtime::unix_millis(world.wall_clock()), store::Report::quiet);
    if (!kept && kept.error().file) {
      out.refused = kept.error().file;
    } else {
      s.memory.lost = {};
      changed = true;
    }
  }
  if (changed || out.held_written > 0) (void)persist_state(world, s);
  return out;
}

// Drops what is still held, with one line saying how many entries are lost and `why`. A clear
// marker that counted them as said before it comes back to the log's end (state.json never had
// it further).
void drop_held(const World& world, WorldState& s, std::string_view why) {
  if (s.memory.held.empty()) return;
  console::failure(world.vesk_id() + ": " + entries_text(s.memory.held.size()) + " never written to memory.vmem — lost " +
                   std::string(why));
  s.memory.held.clear();
  s.memory.chat_cleared_before = std::min<std::uint64_t>(s.memory.chat_cleared_before, s.memory.log.size());
}

// A line that tells the owner in the chat what the memory lost: not in the log (the file is what
// fails), it goes to the browser alone, once the hold has ended.
struct OwnerNotice {
  std::string message_id;
  std::string text;
};

void tell_owner(World& world, OwnerNotice notice) {
  emit(world, events::ChatToken{world.vesk_id(), notice.message_id, std::move(notice.text)});
  emit(world, events::ChatDone{world.vesk_id(), std::move(notice.message_id), false, std::nullopt,
                               runtime::unix_millis(world.wall_clock()), false});
}

std::string lost_now_text(const std::error_code& refused) {
  return "I could not keep my last memory: memory.vmem takes nothing just now (" + refused.message() + ").";
}

std::string lost_at_exit_text(std::size_t n, const std::error_code& refused) {
  return never_reached(n, refused.message()) + " with this exit.";
}

// What a hold of an entry the file did not take leaves to do once the state lock is let go.
struct Held {
  bool start_retry = false;  // a task must be started to try the held entries again
  std::optional<OwnerNotice> lost;  // the entry found too many waiting and is lost
};

// Holds an entry that the file could not take (`refused` says why), behind those already held.
// The first held marks state.json, and a loss is counted there: the next start tells the owner
// what never reached the file, also after a stop that wrote nothing more.
Held hold(const World& world, WorldState& s, mem::MemoryKind kind, std::string_view text, std::uint64_t time_ms,
          const std::error_code& refused) {
  std::deque<HeldEntry>& held = s.memory.held;
  if (held.size() >= kMaxHeldEntries) {
    console::failure(world.vesk_id() + ": a memory entry not kept — " + entries_text(held.size()) +
                     " already wait for memory.vmem");
    ++s.memory.lost.count;
    s.memory.lost.why = refused.message();
    (void)persist_state(world, s);
    return Held{false, OwnerNotice{next_message_id(s), lost_now_text(refused)}};
  }
  held.push_back(HeldEntry{kind, std::string(text), time_ms});
  console::failure(world.vesk_id() + ": memory entry held until memory.vmem takes it (" +
                   std::to_string(held.size()) + " waiting)");
  // While a loss waits to be told, its mark follows the held entries it is told after.
  if (held.size() == 1 || s.memory.lost.count > 0) (void)persist_state(world, s);
  return Held{!std::exchange(s.memory.held_retry, true), std::nullopt};
}

// What a try of the held entries did.
struct HeldTry {
  bool done = true;  // nothing is owed to the log any more (or the World cannot write it)
  std::optional<MemoryStatus> status;  // the log's summary when it grew
};

HeldTry try_held(World& world) {
  HeldTry out;
  std::size_t written = 0;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state) return out;
    WorldState& s = **state;
    const std::size_t before = s.memory.log.size();
    if (world.retired().load()) {
      drop_held(world, s, "with the melted Vesk");
    } else {
      const OwedWrite owed = write_owed(world, s);
      out.done = !owed.refused;
      written = owed.held_written;
    }
    if (out.done) s.memory.held_retry = false;
    if (s.memory.log.size() > before) out.status = memory_status(s);
  }
  if (written > 0) console::progress(world.vesk_id() + ": " + entries_text(written) + " held for memory.vmem written");
  if (out.status) emit(world, events::MemoryUpdate{world.vesk_id(), std::move(*out.status)});
  return out;
}

// Tries what is owed to the log again at growing pauses until nothing is left.
boost::asio::awaitable<void> retry_held(WorldPtr world) {
  std::chrono::seconds pause = kFirstHeldRetry;
  for (;;) {
    co_await runtime::sleep_for(world->steady_clock(), pause);
    const HeldTry tried = co_await runtime::run_blocking([&] { return try_held(*world); });
    if (tried.done) co_return;
    pause = std::min(pause * 2, kLastHeldRetry);
  }
}

// Starts the retry task; a World made without a runtime (or not shared) leaves its held entries
// to the next append.
void start_held_retry(World& world) {
  WorldPtr shared = world.weak_from_this().lock();
  if (!shared || !world.executor()) return;
  spawn(shared, "the retry of held memory entries", retry_held(shared));
}

}  // namespace

std::optional<std::uint64_t> memory_append(World& world, mem::MemoryKind kind, std::string_view text) {
  if (world.retired().load()) return std::nullopt;
  const std::uint64_t now = runtime::unix_millis(world.wall_clock());
  std::optional<MemoryStatus> status;
  std::optional<std::uint64_t> position;
  Held held;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state) return std::nullopt;
    WorldState& s = **state;
    const std::size_t before = s.memory.log.size();
    // Whatever is owed goes first; while anything still waits, this entry waits behind it.
    if (const auto refused = write_owed(world, s).refused) {
      held = hold(world, s, kind, text, now, *refused);
    } else if (auto kept = append_entry(world, s, kind, vesk::as_bytes(text), now)) {
      position = s.memory.log.size() - 1;
    } else if (kept.error().file) {
      // Whatever the file's failure (a shortage, a full disk, an I/O error), the entry waits for
      // it rather than being lost.
      held = hold(world, s, kind, text, now, *kept.error().file);
    }
    if (s.memory.log.size() > before) status = memory_status(s);  // extends the frontier by the new entries
  }
  if (status) emit(world, events::MemoryUpdate{world.vesk_id(), std::move(*status)});
  if (held.lost) tell_owner(world, std::move(*held.lost));
  if (held.start_retry) start_held_retry(world);
  return position;
}

std::expected<std::uint64_t, NotKept> memory_append(World& world, mem::MemoryKind kind, std::string_view text,
                                                    const AppendCommit& commit) {
  if (world.retired().load()) return std::unexpected(NotKept{});
  const std::uint64_t now = runtime::unix_millis(world.wall_clock());
  MemoryStatus status;
  std::uint64_t position = 0;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state) return std::unexpected(NotKept{});
    WorldState& s = **state;
    const std::size_t before = s.memory.log.size();
    std::expected<void, NotKept> kept;
    if (auto refused = write_owed(world, s).refused) {
      kept = std::unexpected(NotKept{refused});
    } else {
      kept = append_entry(world, s, kind, vesk::as_bytes(text), now, store::Report::quiet);
    }
    if (!kept) {
      // What was written before the refusal is in the log all the same.
      std::optional<MemoryStatus> grown;
      if (s.memory.log.size() > before) grown = memory_status(s);
      state.reset();
      if (grown) emit(world, events::MemoryUpdate{world.vesk_id(), std::move(*grown)});
      return std::unexpected(kept.error());
    }
    position = s.memory.log.size() - 1;
    if (commit) commit(s, position);
    // Extends the frontier by the new entries.
    status = memory_status(s);
  }
  emit(world, events::MemoryUpdate{world.vesk_id(), std::move(status)});
  return position;
}

void write_held_at_exit(World& world) {
  std::optional<OwnerNotice> lost;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state) return;
    WorldState& s = **state;
    if (world.retired().load()) {
      drop_held(world, s, "with the melted Vesk");
      return;
    }
    const OwedWrite owed = write_owed(world, s);
    if (owed.held_written > 0) {
      console::progress(world.vesk_id() + ": " + entries_text(owed.held_written) + " held for memory.vmem written");
    }
    if (owed.refused && !s.memory.held.empty()) {
      lost = OwnerNotice{next_message_id(s), lost_at_exit_text(s.memory.held.size(), *owed.refused)};
      s.memory.lost.count += s.memory.held.size();
      s.memory.lost.why = owed.refused->message();
      drop_held(world, s, "with this exit (" + owed.refused->message() + ")");
      // Counted in state.json for the next start to tell, in place of the mark that they wait.
      (void)persist_state(world, s);
    }
  }
  // The event stream is still open at this step of the exit: the owner reads it in the chat.
  if (lost) tell_owner(world, std::move(*lost));
}

void write_owed_at_opening(World& world) {
  bool retry = false;
  std::optional<MemoryStatus> status;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state) return;
    WorldState& s = **state;
    const bool file_settled = !s.memory.file_aside &&
                              store::memory_ends_at(world.home(), s.memory.log.size(), s.memory.file_prefix);
    if (!s.memory.lost.any() && file_settled) return;
    const std::size_t before = s.memory.log.size();
    if (write_owed(world, s).refused) retry = !std::exchange(s.memory.held_retry, true);
    if (s.memory.log.size() > before) status = memory_status(s);
  }
  if (status) emit(world, events::MemoryUpdate{world.vesk_id(), std::move(*status)});
  if (retry) start_held_retry(world);
}

mem::Hash256 memory_root(WorldState& s) {
  s.memory.frontier.catch_up(s.memory.log);
  return s.memory.frontier.root();
}

MemoryStatus memory_status(WorldState& s) {
  const mem::Hash256 root = memory_root(s);
  MemoryStatus status{s.memory.log.size(), vesk::hex::encode(root), std::nullopt, false};
  if (const auto& covenant = s.onchain.covenant) {
    status.last_anchor_txid = covenant->txid;
    const auto committed = committed_state(s);
    status.anchored_up_to_date = committed && committed->merkle_root == root;
  }
  return status;
}

std::optional<MemoryStatus> memory_view(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::nullopt;
  return memory_status(**state);
}

std::size_t anchored_prefix(WorldState& s) {
  const auto committed = committed_state(s);
  if (!committed) return 0;
  s.memory.frontier.catch_up(s.memory.log);
  return s.memory.frontier.find_prefix(committed->merkle_root).value_or(0);
}

TranscriptLine entry_line(const WorldState& state, std::size_t index) {
  const auto plaintext = mem::open_entry(state.memory.log, index, state.keys.lanes);
  TranscriptLine unreadable;
  if (!plaintext) {
    unreadable.text = kSealedPreview;
    return unreadable;
  }
  const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  if (!text::is_valid_utf8(text)) {
    unreadable.text = kBinaryPreview;
    return unreadable;
  }
  return transcript_line(text);
}

std::optional<std::vector<MemoryBlockView>> memory_blocks(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::nullopt;
  WorldState& s = **state;
  const std::size_t anchored = anchored_prefix(s);
  std::optional<std::string> anchor_tx;
  if (s.onchain.covenant) anchor_tx = s.onchain.covenant->txid;

  const mem::MemoryLog& log = s.memory.log;
  std::vector<MemoryBlockView> rows;
  rows.reserve(log.size());
  for (std::size_t j = 0; j < log.size(); ++j) {
    const mem::EntryHeader& header = log[j].header;
    MemoryBlockView row;
    row.index = header.sequence;
    row.ts = header.time_ms;
    row.class_name = std::string(mem::kind_name(header.kind));
    row.lane = std::string(mem::lane_name(header.lane));
    row.hash = vesk::hex::encode(s.memory.frontier.leaf(j));
    row.anchored = j < anchored;
    if (row.anchored) row.anchor_tx = anchor_tx;

    TranscriptLine line = entry_line(s, j);
    row.speaker = std::move(line.speaker);
    row.mind = std::move(line.mind);
    row.model = std::move(line.model);
    row.preview = std::move(line.text);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace dozez::world
