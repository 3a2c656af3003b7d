#pragma once
// A Vesk's memory log on disk, <folder>/memory.vmem: the magic "VMEM1", then one record per
// entry in log order, each the entry's length (u32 little-endian) followed by its encoded bytes.
// The file is valid exactly when its records fill it to the last byte. Loading checks framing
// and decoding only; the chain, signatures and lane keys are the caller's to verify.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "store/files.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"
#include "vesk/memory.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kMemoryFile = "memory.vmem";
inline constexpr std::string_view kMemoryMagic = "VMEM1";
// The whole log is held in memory; one this large is no log of any Vesk's ordinary life.
inline constexpr std::uint64_t kMemoryLimit = std::uint64_t{1} << 30;

// Whether a failed append prints its line, or leaves the telling to its caller.
enum class Report { print, quiet };

// Appends one record (length and entry in one write), preceded by the magic when the file is
// missing or empty; gives the file's length after it. The record is either wholly in the file or
// not at all, unless the file system refuses both the flush and the cut back (append_record):
// then what was written may stay past the log, for the next append to look at (memory_tail). A
// failure is also printed, unless `report` is quiet: "dozez: FAILED to persist memory block: "
// and the error.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> append_memory(
    const fs::path& folder, const vesk::memory::MemoryEntry& entry, Report report = Report::print);

// What a start made of memory.vmem: the log of its complete records, where they end in the file,
// and, when what must go aside could not be, why it must (a reason as move_aside takes it).
struct OpenedMemory {
  vesk::memory::MemoryLog log;
  std::uint64_t end = 0;
  std::optional<std::string> aside;
};

// Opens memory.vmem for the log, its entries in file order; an empty log when the file is missing.
// Something no append leaves there (a folder, a FIFO, a device, a file over kMemoryLimit), and a
// file with a bad magic or a damaged record in the middle, is moved aside as "memory.vmem.damaged"
// (numbered when earlier copies exist) and opens as an empty log. After the last complete record,
// what an append cut short leaves (part of a length; a length and fewer bytes than it names, which
// hold no whole entry; bytes or a body of zeros) is cut off the file in place, with a console line.
// A last record that may be damaged data rather than a torn append (a body of its full length that
// does not decode, or a length past the end over bytes that hold a whole entry), or a torn one the
// cut fails on, keeps every complete record before it: the original is moved aside and
// memory.vmem is rewritten with just those records.
// Whatever cannot be so settled now stays out of the log and nothing may be appended behind it:
// a torn tail that can be neither cut off nor set aside stays past `end` for the next append to cut
// off (memory_tail, cut_memory); damage that cannot be set aside, or a file set aside but not
// rewritten, is named in `aside` for set_memory_aside. The log then holds the complete records
// before it (none for a file set aside whole), with a console line.
// A file that could not be read just now (short of descriptors or memory, an I/O or permission
// error) is left as it is and given as the error, for the opening to try again later rather than
// start a log that the next append would write into it.
std::expected<OpenedMemory, ReadError> open_memory(const fs::path& folder);

// open_memory's log; empty when the file could not be read (no message).
vesk::memory::MemoryLog load_memory(const fs::path& folder);

// Settles what open_memory named in `aside`: moves memory.vmem aside (when it is still there) and
// writes it anew with `log`'s records, which must be those open_memory kept (none: no file is
// written). Gives the end of those records in the file; the system's error when either step fails,
// memory.vmem then being as before that step.
std::expected<std::uint64_t, std::error_code> set_memory_aside(const fs::path& folder, std::string_view reason,
                                                              const vesk::memory::MemoryLog& log);

// How much of a memory log's bytes a copy may take so that it ends with a whole record: the
// magic and every complete record from the start, judged by the length prefixes alone (records
// are not decoded). A copy taken while an append is under way thus leaves out the half-written
// record. Bytes that do not begin with the magic are taken whole.
std::size_t complete_records_length(std::string_view bytes);
// The same for the first `size` bytes of an open memory log, reading only the magic and the
// length prefixes. Fails with the system's error, or io_error when the file is shorter than
// `size`.
std::expected<std::uint64_t, std::error_code> complete_records_length(int fd, std::uint64_t size);

// Where the first `records` records of memory.vmem end (the end of the magic for none).
struct RecordsEnd {
  std::uint64_t records = 0;
  std::uint64_t end = 0;
};

// A whole record of memory.vmem past those of the log: its entry, and where the record ends.
struct TailRecord {
  vesk::memory::MemoryEntry entry;
  std::uint64_t end = 0;
};

// What memory.vmem holds past its first `known` records (those of the log): where they end, the
// file's size, and the whole records after them that decode, in order, up to the first that does
// not. Read before the next append whenever an append said to fail may have left its record
// there, whole or in part. A file that is missing, holds fewer than `known` records or is no
// regular file gives nothing past them, and its size (0 when none) as their end; for a log of no
// records, a file that does not begin with the magic (a first append cut short) holds nothing of
// it. `from`, where an earlier look found some of those records to end, spares reading them
// again. Fails with the system's error when the file cannot be read.
struct MemoryTail {
  std::uint64_t known_end = 0;
  std::uint64_t size = 0;
  bool holds_known = false;  // the file holds the `known` records
  std::vector<TailRecord> records;
};
std::expected<MemoryTail, std::error_code> memory_tail(const fs::path& folder, std::size_t known,
                                                       RecordsEnd from = {});

// Whether memory.vmem ends where its first `records` records were last found to end (`known`,
// of as many records; a missing file ends at 0): then nothing is past them. Reads the metadata
// only, so it costs no descriptor.
bool memory_ends_at(const fs::path& folder, std::size_t records, RecordsEnd known);

// Cuts memory.vmem back to its first `length` bytes and flushes it.
std::expected<void, std::error_code> cut_memory(const fs::path& folder, std::uint64_t length);

// Why a new memory could not be recorded: the log refused it, or the file did.
using MemoryAppendError = std::variant<vesk::memory::MemoryError, std::error_code>;

// Seals and appends a new entry to `log` and to the file; gives where its record ends in the
// file. The log keeps the entry only once the file has it; on any failure the log is as it was
// (and the file too, but for what append_memory may leave). The file's refusal is printed as
// append_memory prints it, by `report`.
std::expected<std::uint64_t, MemoryAppendError> append_to_memory(
    const fs::path& folder, vesk::memory::MemoryLog& log, const vesk::memory::LaneKeys& keys,
    const vesk::SecretKey& signing_key, vesk::memory::MemoryKind kind, vesk::ByteView plaintext,
    std::uint64_t time_ms, Report report = Report::print);

}  // namespace dozez::store
