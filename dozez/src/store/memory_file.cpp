#include "store/memory_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/fd.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"

namespace dozez::store {

namespace mem = vesk::memory;

namespace {

constexpr std::size_t kLengthSize = 4;

void append_length(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

std::uint32_t read_length(std::string_view bytes) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(bytes[i]);
  return n;
}

vesk::ByteView byte_view(std::string_view s) { return vesk::as_bytes(s); }

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

bool file_is_missing_or_empty(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? !entry_exists(file) : size == 0;
}

// Whole: records fill the file. Torn: after the last complete record, what an append cut short
// leaves and nothing else could be. DamagedLast: the last record may be damaged data rather than
// a torn append. Corrupt: a bad magic, or a damaged record with more after it.
enum class Outcome { Whole, Torn, DamagedLast, Corrupt };

struct Scan {
  Outcome outcome = Outcome::Whole;
  mem::MemoryLog entries;
  std::size_t good_end = 0;  // bytes of magic and complete records
};

// The records whose lengths fit in `bytes`, counted ahead so that a long log is laid out once
// instead of being moved each time it outgrows its space.
std::size_t count_records(std::string_view bytes) {
  std::size_t n = 0;
  while (bytes.size() >= kLengthSize) {
    const std::uint32_t length = read_length(bytes);
    if (length > bytes.size() - kLengthSize) break;
    bytes.remove_prefix(kLengthSize + length);
    ++n;
  }
  return n;
}

// What the bytes after the last complete record are, when they end the file and hold no record.
// An append cut short leaves part of a length, or a length with fewer bytes than it names, or
// zeros where the file grew and its data never landed. A length past the end over bytes that
// hold a whole entry of their own, or a body of its full length that does not decode, may be
// good data under a damaged length or a damaged record: not for cutting.
Outcome last_damage(std::string_view rest) {
  if (rest.size() < kLengthSize || all_zero(rest)) return Outcome::Torn;
  const std::uint32_t length = read_length(rest);
  const std::string_view body = rest.substr(kLengthSize, length);
  if (all_zero(body)) return Outcome::Torn;
  if (length > body.size()) return mem::encoded_size(byte_view(body)) ? Outcome::DamagedLast : Outcome::Torn;
  return Outcome::DamagedLast;
}

Scan scan(std::string_view bytes) {
  Scan s;
  if (!bytes.starts_with(kMemoryMagic)) {
    s.outcome = Outcome::Corrupt;
    return s;
  }
  std::size_t pos = kMemoryMagic.size();
  s.good_end = pos;
  s.entries.reserve(count_records(bytes.substr(pos)));
  while (pos < bytes.size()) {
    const std::string_view rest = bytes.substr(pos);
    if (rest.size() >= kLengthSize) {
      const std::uint32_t length = read_length(rest);
      if (length <= rest.size() - kLengthSize) {
        if (auto entry = mem::decode_entry(byte_view(rest.substr(kLengthSize, length)))) {
          s.entries.push_back(std::move(*entry));
          pos += kLengthSize + length;
          s.good_end = pos;
          continue;
        }
        // A damaged record that ends before the end of the file sits in the middle, unless all
        // that follows is zeros; the whole file goes aside.
        if (length < rest.size() - kLengthSize && !all_zero(rest)) {
          s.outcome = Outcome::Corrupt;
          return s;
        }
      }
    }
    s.outcome = last_damage(rest);
    return s;
  }
  return s;
}

// How far the magic and the complete records among the first `size` bytes reach, judged by the
// length prefixes alone (`end` is `size` when the bytes do not begin with the magic), and how
// many records that is.
using Framed = RecordsEnd;

// Framed over the first `size` bytes, stopping after `most` records; from `from` on when it names
// some records (found there before). `at(offset, n)` gives the n bytes at offset.
template <class At>
std::expected<Framed, std::error_code> framed_length(std::uint64_t size, At&& at,
                                                     std::uint64_t most = std::numeric_limits<std::uint64_t>::max(),
                                                     Framed from = {}) {
  Framed framed = from;
  if (framed.records == 0) {
    if (size < kMemoryMagic.size()) return Framed{0, size};
    auto magic = at(0, kMemoryMagic.size());
    if (!magic) return std::unexpected(magic.error());
    if (*magic != kMemoryMagic) return Framed{0, size};
    framed = Framed{0, kMemoryMagic.size()};
  }
  while (framed.records < most && size - framed.end >= kLengthSize) {
    auto prefix = at(framed.end, kLengthSize);
    if (!prefix) return std::unexpected(prefix.error());
    const std::uint32_t length = read_length(*prefix);
    if (length > size - framed.end - kLengthSize) break;
    framed.end += kLengthSize + length;
    ++framed.records;
  }
  return framed;
}

// The bytes of an open file at given offsets, from a window read ahead, so that the length
// prefixes of short records cost no call each.
class WindowReader {
 public:
  explicit WindowReader(int fd) : fd_(fd) {}

  std::expected<std::string_view, std::error_code> operator()(std::uint64_t offset, std::size_t n) {
    static constexpr std::size_t kWindow = 64 * 1024;
    if (offset < start_ || offset + n > start_ + window_.size()) {
      window_.resize(std::max(kWindow, n));
      ssize_t got;
      do {
        got = ::pread(fd_, window_.data(), window_.size(), static_cast<off_t>(offset));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return std::unexpected(std::error_code(errno, std::system_category()));
      window_.resize(static_cast<std::size_t>(got));
      start_ = offset;
      // Shorter than it was a moment ago: the file changed under us.
      if (window_.size() < n) return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    return std::string_view(window_).substr(static_cast<std::size_t>(offset - start_), n);
  }

 private:
  int fd_;
  std::string window_;
  std::uint64_t start_ = 0;
};

}  // namespace

std::size_t complete_records_length(std::string_view bytes) {
  auto at = [bytes](std::uint64_t offset, std::size_t n) -> std::expected<std::string_view, std::error_code> {
    return bytes.substr(static_cast<std::size_t>(offset), n);
  };
  return static_cast<std::size_t>(framed_length(bytes.size(), at)->end);
}

std::expected<std::uint64_t, std::error_code> complete_records_length(int fd, std::uint64_t size) {
  auto framed = framed_length(size, WindowReader(fd));
  if (!framed) return std::unexpected(framed.error());
  return framed->end;
}

std::expected<MemoryTail, std::error_code> memory_tail(const fs::path& folder, std::size_t known, RecordsEnd from) {
  const fs::path file = folder / kMemoryFile;
  platform::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return MemoryTail{};
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Nothing an append leaves (a folder, a device in its place): nothing of the log's is there.
  if (!S_ISREG(st.st_mode)) return MemoryTail{};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  WindowReader at(fd.get());
  // The file only grows at its end: what an earlier look found stands, unless the file is shorter.
  if (from.records > known || from.end > size) from = {};
  // No record of the log yet: a file without the magic holds a first append cut short.
  if (known == 0 && from.records == 0) {
    bool magic = size >= kMemoryMagic.size();
    if (magic) {
      auto start = at(0, kMemoryMagic.size());
      if (!start) return std::unexpected(start.error());
      magic = *start == kMemoryMagic;
    }
    if (!magic) return MemoryTail{0, size, true, {}};
  }
  auto framed = framed_length(size, at, known, from);
  if (!framed) return std::unexpected(framed.error());
  // Short of the log: no record past it to take, and nothing of the file's to cut.
  if (framed->records < known) return MemoryTail{size, size, false, {}};
  MemoryTail tail{framed->end, size, true, {}};
  std::uint64_t pos = tail.known_end;
  while (size - pos >= kLengthSize) {
    auto prefix = at(pos, kLengthSize);
    if (!prefix) return std::unexpected(prefix.error());
    const std::uint32_t length = read_length(*prefix);
    if (length > size - pos - kLengthSize) break;
    auto bytes = at(pos + kLengthSize, length);
    if (!bytes) return std::unexpected(bytes.error());
    auto entry = mem::decode_entry(byte_view(*bytes));
    if (!entry) break;
    pos += kLengthSize + length;
    tail.records.push_back(TailRecord{std::move(*entry), pos});
  }
  return tail;
}

bool memory_ends_at(const fs::path& folder, std::size_t records, RecordsEnd known) {
  if (known.records != records) return false;
  struct stat st {};
  if (::stat((folder / kMemoryFile).c_str(), &st) != 0) return errno == ENOENT && known.end == 0;
  return static_cast<std::uint64_t>(st.st_size) == known.end;
}

std::expected<void, std::error_code> cut_memory(const fs::path& folder, std::uint64_t length) {
  const fs::path file = folder / kMemoryFile;
  platform::Fd fd(::open(file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 || ::ftruncate(fd.get(), static_cast<off_t>(length)) != 0 || ::fdatasync(fd.get()) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

std::expected<std::uint64_t, std::error_code> append_memory(const fs::path& folder,
                                                            const mem::MemoryEntry& entry, Report report) {
  const fs::path file = folder / kMemoryFile;
  std::string record;
  std::error_code error;
  try {
    const vesk::Bytes encoded = mem::encode_entry(entry);
    if (encoded.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("memory entry too large");
    }
    // An empty file is one whose magic never landed: it gets it now, in the same write.
    if (file_is_missing_or_empty(file)) record.append(kMemoryMagic);
    append_length(record, static_cast<std::uint32_t>(encoded.size()));
    record.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  } catch (const std::length_error&) {
    error = std::make_error_code(std::errc::value_too_large);
  }
  if (!error) {
    auto written = append_record(file, record);
    if (written) return *written;
    error = written.error();
  }
  if (report == Report::print) console::failure("FAILED to persist memory block: " + error.message());
  return std::unexpected(error);
}

namespace {

std::string records_bytes(const mem::MemoryLog& log) {
  std::string bytes(kMemoryMagic);
  for (const mem::MemoryEntry& entry : log) {
    const vesk::Bytes encoded = mem::encode_entry(entry);
    append_length(bytes, static_cast<std::uint32_t>(encoded.size()));
    bytes.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  }
  return bytes;
}

std::string entries_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " complete entry" : " complete entries"); }

void say_kept_before_damage(std::size_t n) {
  if (n > 0) console::failure("memory.vmem: kept " + entries_text(n) + " from before the damaged record");
}

// What set_memory_aside could not do at the opening, left for the first append to finish: `log`
// in view, nothing written behind what the file still holds.
OpenedMemory aside_pending(const fs::path& folder, mem::MemoryLog log, std::uint64_t end, std::string_view reason,
                           const std::error_code& error) {
  const std::string what(reason);
  const std::string kept = log.empty() ? "" : "; kept " + entries_text(log.size()) + " from before the damaged record";
  if (entry_exists(folder / kMemoryFile)) {
    console::failure("memory.vmem " + what + " — cannot preserve it: " + error.message() + kept +
                     "; nothing is written to memory.vmem until it is set aside");
  } else {
    console::failure("cannot rewrite memory.vmem after setting it aside: " + error.message() + kept +
                     "; nothing is written to memory.vmem until it is");
  }
  return OpenedMemory{std::move(log), end, what};
}

// Sets memory.vmem aside (`reason` says why) and keeps `log`, its complete records before the
// damage (none when it goes aside whole), in a file of their own; so the log and the file agree
// before anything is appended.
OpenedMemory keep_aside(const fs::path& folder, mem::MemoryLog log, std::uint64_t end, std::string_view reason) {
  auto settled = set_memory_aside(folder, reason, log);
  if (!settled) return aside_pending(folder, std::move(log), end, reason, settled.error());
  say_kept_before_damage(log.size());
  return OpenedMemory{std::move(log), *settled, std::nullopt};
}

}  // namespace

std::expected<std::uint64_t, std::error_code> set_memory_aside(const fs::path& folder, std::string_view reason,
                                                              const mem::MemoryLog& log) {
  const fs::path file = folder / kMemoryFile;
  // Gone already: an earlier try set it aside and could not write it anew.
  if (entry_exists(file)) {
    if (auto moved = move_aside(file, reason); !moved) return std::unexpected(moved.error());
  }
  if (log.empty()) return 0;
  const std::string bytes = records_bytes(log);
  if (auto written = write_atomic(file, bytes); !written) return std::unexpected(written.error());
  return bytes.size();
}

mem::MemoryLog load_memory(const fs::path& folder) {
  auto opened = open_memory(folder);
  return opened ? std::move(opened->log) : mem::MemoryLog{};
}

std::expected<OpenedMemory, ReadError> open_memory(const fs::path& folder) {
  const fs::path file = folder / kMemoryFile;
  auto bytes = read_file(file, kMemoryLimit);
  if (!bytes) {
    if (bytes.error().missing()) return OpenedMemory{};
    if (!bytes.error().refused()) return std::unexpected(std::move(bytes.error()));
    // What no append leaves there goes aside, so that the next append starts a log of its own
    // instead of writing into it (into a FIFO, it would wait for a reader).
    return keep_aside(folder, {}, 0, bytes.error().why);
  }

  Scan s = scan(*bytes);
  switch (s.outcome) {
    case Outcome::Whole:
      return OpenedMemory{std::move(s.entries), bytes->size(), std::nullopt};

    case Outcome::Corrupt:
      return keep_aside(folder, {}, 0, "corrupt");

    case Outcome::Torn: {
      // Nothing there can be a record: it is cut off in place.
      const std::uint64_t cut = bytes->size() - s.good_end;
      const std::string cut_text = std::to_string(cut) + (cut == 1 ? " byte" : " bytes");
      auto done = cut_memory(folder, s.good_end);
      if (done) {
        console::failure("memory.vmem: kept " + entries_text(s.entries.size()) + " and cut off the " + cut_text +
                         " an append left unfinished after them");
        return OpenedMemory{std::move(s.entries), s.good_end, std::nullopt};
      }
      constexpr std::string_view kTorn = "has a torn last record";
      auto moved = set_memory_aside(folder, kTorn, s.entries);
      if (moved) {
        say_kept_before_damage(s.entries.size());
        return OpenedMemory{std::move(s.entries), *moved, std::nullopt};
      }
      if (!entry_exists(file)) return aside_pending(folder, std::move(s.entries), s.good_end, kTorn, moved.error());
      // Still in place, the tail stays past the log, for the first append to cut off before it
      // writes anything.
      console::failure("memory.vmem: kept " + entries_text(s.entries.size()) + "; the " + cut_text +
                       " an append left unfinished after them can be neither cut off (" + done.error().message() +
                       ") nor set aside (" + moved.error().message() + "): nothing is written to memory.vmem until "
                       "they are cut off");
      return OpenedMemory{std::move(s.entries), s.good_end, std::nullopt};
    }

    case Outcome::DamagedLast:
      return keep_aside(folder, std::move(s.entries), s.good_end, "has a damaged last record");
  }
  return OpenedMemory{};
}

std::expected<std::uint64_t, MemoryAppendError> append_to_memory(const fs::path& folder, mem::MemoryLog& log,
                                                                 const mem::LaneKeys& keys,
                                                                 const vesk::SecretKey& signing_key,
                                                                 mem::MemoryKind kind, vesk::ByteView plaintext,
                                                                 std::uint64_t time_ms, Report report) {
  auto sealed = mem::append(log, keys, signing_key, kind, plaintext, time_ms);
  if (!sealed) return std::unexpected(MemoryAppendError(sealed.error()));
  auto written = append_memory(folder, log.back(), report);
  if (!written) {
    log.pop_back();
    return std::unexpected(MemoryAppendError(written.error()));
  }
  return *written;
}

}  // namespace dozez::store
