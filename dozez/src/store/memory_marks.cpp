/*
 * Packs memory marks into checksummed slots of fixed size and keeps the last two records in a file
 * that is overwritten in place. A write reserves the file, opens it, checks what was opened,
 * encodes the record and flushes it; a read decodes both slots and returns the one with the higher
 * sequence. The caller supplies the sequence and must raise it by one for each write, since its
 * parity alone picks the slot: a step of two would overwrite the newest record instead of the
 * older one.
 */
#include "store/memory_marks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/fd.hpp"
#include "text/text.hpp"
#include "vesk/crypto.hpp"

namespace dozez::store {

namespace {

constexpr std::string_view kMagic{"VMARK1\0\0", 8};
constexpr std::size_t kSequenceAt = 8;
constexpr std::size_t kFlagsAt = 16;
constexpr std::size_t kLostAt = 24;
constexpr std::size_t kLostAtAt = 32;
constexpr std::size_t kHeldAtAt = 40;
constexpr std::size_t kWhyLengthAt = 48;
constexpr std::size_t kWhyAt = 50;
constexpr std::size_t kDigestAt = kMarkSlotSize - 32;
// 512 - 32 puts the digest at 480, which leaves 480 - 50 = 430 bytes for the text.
constexpr std::size_t kMaxWhy = kDigestAt - kWhyAt;

// The flags tell an absent optional from one that holds 0, as both leave zero bytes in the field.
enum Flag : std::uint8_t { kHasMarks = 1, kHasWhy = 2, kHasLostAt = 4, kHasHeldAt = 8 };

using Slot = std::array<char, kMarkSlotSize>;

// Lowest byte first whatever the host's order: 0x0102 in two bytes is stored as 02 01.
void put(Slot& slot, std::size_t at, std::uint64_t value, std::size_t bytes = 8) {
  for (std::size_t i = 0; i < bytes; ++i) slot[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Goes from the highest byte down. The cast to uint8_t matters where char is signed: a byte of
// 0x80 or more would otherwise spread ones over the upper bits.
std::uint64_t get(std::string_view slot, std::size_t at, std::size_t bytes = 8) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(slot[at + i]);
  return value;
}

// Covers the first 480 bytes, so encode must fill in every other field before it takes the digest.
vesk::crypto::Hash256 digest(std::string_view slot) {
  return vesk::crypto::sha256(vesk::as_bytes(slot.substr(0, kDigestAt)));
}

Slot encode(const MarkRecord& record) {
  Slot slot{};
  std::copy(kMagic.begin(), kMagic.end(), slot.begin());
  put(slot, kSequenceAt, record.sequence);
  std::uint8_t flags = 0;
  if (const auto& marks = record.marks) {
    flags |= kHasMarks;
    put(slot, kLostAt, marks->lost);
    if (marks->lost_at) {
      flags |= kHasLostAt;
      put(slot, kLostAtAt, *marks->lost_at);
    }
    if (marks->held_at) {
      flags |= kHasHeldAt;
      put(slot, kHeldAtAt, *marks->held_at);
    }
    if (marks->lost_why) {
      flags |= kHasWhy;
      // The length stored below is that of the cut text, so decode never finds one above kMaxWhy
      // in a slot written here.
      const std::string_view why = text::first_bytes(*marks->lost_why, kMaxWhy);
      put(slot, kWhyLengthAt, why.size(), 2);
      std::copy(why.begin(), why.end(), slot.begin() + kWhyAt);
    }
  }
  slot[kFlagsAt] = static_cast<char>(flags);
  const auto sum = digest(std::string_view(slot.data(), slot.size()));
  std::copy(sum.begin(), sum.end(), slot.begin() + kDigestAt);
  return slot;
}

// An empty slot fails at the magic, a half-written one at the digest; both give nothing.
std::optional<MarkRecord> decode(std::string_view slot) {
  if (!slot.starts_with(kMagic)) return std::nullopt;
  const auto sum = digest(slot);
  if (std::memcmp(sum.data(), slot.data() + kDigestAt, sum.size()) != 0) return std::nullopt;
  MarkRecord record{get(slot, kSequenceAt), std::nullopt};
  const auto flags = static_cast<std::uint8_t>(slot[kFlagsAt]);
  // A record without marks still counts: its sequence lets it supersede older marks in the other
  // slot.
  if ((flags & kHasMarks) == 0) return record;
  MemoryMarks& marks = record.marks.emplace();
  marks.lost = get(slot, kLostAt);
  if (flags & kHasLostAt) marks.lost_at = get(slot, kLostAtAt);
  if (flags & kHasHeldAt) marks.held_at = get(slot, kHeldAtAt);
  if (flags & kHasWhy) {
    const std::size_t length = get(slot, kWhyLengthAt, 2);
    // Keeps the text from running into the digest.
    if (length > kMaxWhy) return std::nullopt;
    marks.lost_why = std::string(slot.substr(kWhyAt, length));
  }
  return record;
}

// To be called straight after the failed call, before another one can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// A link is no reserved file: it is replaced, so that every write lands in the folder's own.
bool reserved(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == kMarkFileSize;
}

}  // namespace

std::expected<std::optional<MarkRecord>, ReadError> read_memory_marks(const fs::path& folder) {
  auto bytes = read_file(folder / kMarkFile, kMarkFileSize);
  if (!bytes) {
    if (bytes.error().missing() || bytes.error().refused()) return std::nullopt;
    return std::unexpected(std::move(bytes.error()));
  }
  if (bytes->size() != kMarkFileSize) return std::nullopt;
  std::optional<MarkRecord> newest;
  for (std::size_t at = 0; at < kMarkFileSize; at += kMarkSlotSize) {
    auto record = decode(std::string_view(*bytes).substr(at, kMarkSlotSize));
    // With sequences 6 and 7 whole, 7 wins; if 7 was torn, decode drops it and 6 stands.
    if (record && (!newest || record->sequence > newest->sequence)) newest = std::move(record);
  }
  return newest;
}

std::expected<void, std::error_code> reserve_memory_marks(const fs::path& folder) {
  const fs::path file = folder / kMarkFile;
  // Writing the file anew here would wipe the records it holds.
  if (reserved(file)) return {};
  // Zeros written, not space promised: a write in place then needs no block of the file system's.
  return write_atomic(file, std::string(kMarkFileSize, '\0'));
}

std::expected<void, std::error_code> write_memory_marks(const fs::path& folder, const MarkRecord& record) {
  if (auto ready = reserve_memory_marks(folder); !ready) return ready;
  const fs::path file = folder / kMarkFile;
  // The path may have changed since the lstat: a link is refused, and a FIFO cannot block the
  // open. Without O_CREAT or O_TRUNC the reserved bytes stay in place.
  platform::Fd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  // Replaced since it was looked at: nothing is written but into the reserved file.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != kMarkFileSize) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  const Slot slot = encode(record);
  // Sequence 6 goes to offset 0, sequence 7 to 512.
  const auto at = static_cast<off_t>((record.sequence % 2) * kMarkSlotSize);
  ssize_t n;
  do {
    n = ::pwrite(fd.get(), slot.data(), slot.size(), at);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(last_error());
  if (static_cast<std::size_t>(n) != slot.size()) return std::unexpected(std::make_error_code(std::errc::io_error));
  // The file's size does not change, so flushing the data is enough; success is reported only
  // after it.
  if (::fdatasync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace dozez::store
