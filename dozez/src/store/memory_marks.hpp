#pragma once
// What a Vesk's memory log owes the owner (entries that wait for memory.vmem, and those lost), kept
// where a full disk cannot refuse it: <folder>/memory.mark, a file of kMarkFileSize bytes reserved
// (written whole) as the log opens and from then on written only in place, so that a write needs
// no new space. state.json holds the marks; memory.mark holds them instead only while state.json
// refuses them, and gives way to it once it takes them again.
//
// The file is two slots of kMarkSlotSize bytes. A slot holds, little-endian: the magic "VMARK1\0\0",
// the record's sequence number (u64), a flag byte (bit 0: the slot holds marks; 1: lost_why;
// 2: lost_at; 3: held_at), 7 zero bytes, lost, lost_at and held_at (u64 each), the length of
// lost_why (u16) and its bytes, zeros, and in its last 32 bytes the SHA-256 of all before them. A
// record goes to the slot of its sequence's parity, so a write cut short leaves the record before
// it whole in the other; the newest whole record counts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "store/files.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kMarkFile = "memory.mark";
inline constexpr std::size_t kMarkSlotSize = 512;
inline constexpr std::size_t kMarkFileSize = 2 * kMarkSlotSize;

// Memory entries that never reached memory.vmem and are not told in the chat yet: how many were
// lost, the file's error, and the log's length once the entries waiting then are written (a log
// grown past it holds the line that told them); and, while entries wait for the file, the log's
// length when the first of them was held. state.json's memory_lost, memory_lost_why,
// memory_lost_at and memory_held_at.
struct MemoryMarks {
  std::uint64_t lost = 0;
  std::optional<std::string> lost_why;
  std::optional<std::uint64_t> lost_at;
  std::optional<std::uint64_t> held_at;

  friend bool operator==(const MemoryMarks&, const MemoryMarks&) = default;
};

// One record of memory.mark: the marks state.json did not take, or none where state.json's own
// stand.
struct MarkRecord {
  std::uint64_t sequence = 0;
  std::optional<MemoryMarks> marks;

  friend bool operator==(const MarkRecord&, const MarkRecord&) = default;
};

// The newest whole record of memory.mark; none when the file is missing, is no regular file, is not
// of its size or holds no whole record. Fails only when the file could not be read just now (short
// of descriptors or memory, an I/O or permission error), for the opening to try again later.
std::expected<std::optional<MarkRecord>, ReadError> read_memory_marks(const fs::path& folder);

// Makes memory.mark ready to be written in place: a regular file of kMarkFileSize bytes is left as
// it is; anything else (or nothing) is replaced by one of empty slots. Fails with the system's
// error (a full disk, a folder in its place).
std::expected<void, std::error_code> reserve_memory_marks(const fs::path& folder);

// Writes `record` in place into its slot and flushes it, reserving the file first where it is not
// ready. lost_why is cut to fit the slot, never inside a character. Fails with the system's error.
std::expected<void, std::error_code> write_memory_marks(const fs::path& folder, const MarkRecord& record);

}  // namespace dozez::store
