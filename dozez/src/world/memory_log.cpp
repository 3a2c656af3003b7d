#include "world/memory_log.hpp"

#include <string>
#include <utility>
#include <variant>

#include "text/text.hpp"
#include "runtime/console.hpp"
#include "runtime/wall_clock.hpp"
#include "store/memory_file.hpp"
#include "vesk/hex.hpp"
#include "world/conversation.hpp"
#include "world/emit.hpp"
#include "world/view_ops.hpp"

namespace dozez::world {

namespace mem = vesk::memory;

namespace {

constexpr std::string_view kSealedPreview = "<sealed>";
constexpr std::string_view kBinaryPreview = "<binary>";

// Seals and chains one entry onto the locked state's log, and into the World's file when it
// has a folder. False, with the log unchanged, when either refuses; a sealing failure is
// printed here, a file's refusal by the store.
bool append_entry(const World& world, WorldState& s, mem::MemoryKind kind, vesk::ByteView text,
                  std::uint64_t time_ms) {
  std::optional<mem::MemoryError> refused;
  if (world.home().empty()) {
    auto sealed = mem::append(s.memory.log, s.keys.lanes, s.keys.agent_key, kind, text, time_ms);
    if (!sealed) refused = sealed.error();
  } else {
    auto written = store::append_to_memory(world.home(), s.memory.log, s.keys.lanes,
                                           s.keys.agent_key, kind, text, time_ms);
    if (!written) {
      const auto* sealing = std::get_if<mem::MemoryError>(&written.error());
      if (sealing == nullptr) return false;
      refused = *sealing;
    }
  }
  if (refused) {
    console::failure("memory append failed: " + mem::to_string(*refused));
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> memory_append(World& world, mem::MemoryKind kind, std::string_view text) {
  return memory_append(world, kind, text, {});
}

std::optional<std::uint64_t> memory_append(World& world, mem::MemoryKind kind, std::string_view text,
                                           const AppendCommit& commit) {
  if (world.retired().load()) return std::nullopt;
  const std::uint64_t now = runtime::unix_millis(world.wall_clock());
  MemoryStatus status;
  std::uint64_t position = 0;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state) return std::nullopt;
    WorldState& s = **state;
    if (!append_entry(world, s, kind, vesk::as_bytes(text), now)) return std::nullopt;
    position = s.memory.log.size() - 1;
    if (commit) commit(s, position);
    // Extends the frontier by the new entry.
    status = memory_status(s);
  }
  emit(world, events::MemoryUpdate{world.vesk_id(), std::move(status)});
  return position;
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
