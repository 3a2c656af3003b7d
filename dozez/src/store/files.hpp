#pragma once
// The only ways the daemon writes its files. A JSON or key file is replaced whole through a
// temporary file in the same folder (fsync, rename, fsync of the folder), so a crash leaves
// either the old file or the new one, never a torn mix. An append adds one whole record or
// nothing. A damaged file is moved aside under a name that never overwrites an earlier copy.
// Every file of the data folder is read through read_file, with a cap fitting the file.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "vesk/bytes.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

// Why a file of the data folder did not read.
struct ReadError {
  enum class Kind {
    missing,      // nothing there (nor a link), or a folder on the way is none: no fault
    not_regular,  // a folder, a FIFO, a device, a socket
    too_large,    // over the cap the reader was given
    failed,       // the system's error (a link to nothing, no permission, an I/O error)
  };
  Kind kind = Kind::failed;
  std::error_code code;
  // What follows the file's name in a line: "is a FIFO, not a regular file", "is larger than
  // 1 MiB", "cannot be read (Permission denied)".
  std::string why;

  bool missing() const { return kind == Kind::missing; }
  // Something that no writer of the daemon leaves in a data file's place: taken as damaged.
  bool refused() const { return kind == Kind::not_regular || kind == Kind::too_large; }
};

// Why a loader of a record gave none. Damaged: the file there is no record of its kind (refused
// as above, or its content does not read); it has been moved aside with its console line.
// Unread: it could not be read just now (`read` says why: short of descriptors or memory, an I/O
// or permission error); it is left where it is, nothing may be written over it, and the load is
// for trying again later.
struct LoadError {
  enum class Kind { damaged, unread };
  Kind kind = Kind::damaged;
  ReadError read;  // for unread

  bool unread() const { return kind == Kind::unread; }
};

// Whether `code` is a want of file descriptors or memory: the daemon was short for a moment, and
// the file or the request it served is not at fault.
bool shortage(const std::error_code& code);

// Why a record was not read for a write, or not written: `what` ("cannot write daemon.json",
// "cannot persist state", a writer's own text) and the system's error when there is one. A caller
// that serves a request tells a shortage (shortage(code)), the daemon's passing want, from a
// refusal of the request.
struct Failure {
  std::string what;
  std::error_code code;

  // `what`, then ": " and the system's error when there is one.
  std::string text() const;
  // Where a caller keeps only the text.
  operator std::string() const { return text(); }
  friend bool operator==(const Failure&, const Failure&) = default;
  friend bool operator==(const Failure& failure, std::string_view text) { return failure.text() == text; }
  friend std::ostream& operator<<(std::ostream& out, const Failure& failure) { return out << failure.text(); }
};

// The cap for a small JSON record of the daemon's (state, settings, the registry, daemon.json):
// far above anything it writes there.
inline constexpr std::uint64_t kRecordLimit = std::uint64_t{1} << 20;

// The whole of the regular file at `path` (a link is followed), at most `cap` bytes. What is not
// a regular file is refused before it is opened, as opening a device may do something; the open
// never blocks (a FIFO put there cannot hold the caller) and what it opened is checked again, in
// case the entry was replaced in between. A file over `cap` is refused unread.
std::expected<std::string, ReadError> read_file(const fs::path& path, std::uint64_t cap);

// Why read_file would refuse `path` (missing, not a regular file, over `cap`, or the system's
// error), judged from its metadata alone: nothing is opened. Nothing when it looks readable.
std::optional<ReadError> read_refusal(const fs::path& path, std::uint64_t cap);

// The same into memory that is wiped when freed, for a file holding a secret.
std::expected<vesk::SecureBytes, ReadError> read_secret_file(const fs::path& path, std::uint64_t cap);

// Replaces `path` with exactly `bytes`, creating it when absent. The folder must exist. A new
// file gets `mode` less the process umask. On failure the old file is unchanged and no
// temporary file is left behind.
std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes,
                                                  mode_t mode = 0666);

// The temporary file write_atomic fills before renaming it over `path`:
// "<folder>/.<name>.tmp-<pid>-<n>", with the writer's process id and a per-process count.
fs::path atomic_temp_path(const fs::path& path, int pid, unsigned long n);

// The writer's process id when `file_name` has the form of atomic_temp_path's names, else
// nothing. A crash between writing and renaming leaves such a file behind.
std::optional<int> atomic_temp_writer(std::string_view file_name);

// Appends `record` to `path` (created when absent) and flushes it to disk; gives the file's
// length after it. On failure the file is cut back to its earlier length, so a record is either
// wholly there or not at all; when the cut itself fails, what was written may stay. Once the
// flush has succeeded the record counts as written, whatever the close says after it.
std::expected<std::uint64_t, std::error_code> append_record(const fs::path& path, std::string_view record);

// Moves a damaged file (or folder) to "<name>.damaged" beside it, or "<name>.damaged.1", ".2",
// ... when earlier copies are there; never overwrites one. Prints one line on standard error:
// "dozez: <name> <reason> — preserving as <new name>". Returns the new path.
std::expected<fs::path, std::error_code> move_aside(const fs::path& path, std::string_view reason);

// Moves the bytes of one file copy from the open source to the open new file, both at their
// start. copy_bytes is the real one (in the kernel where it can, by reading and writing where
// not); tests hand in one that fails part-way.
using Transfer = std::function<std::error_code(int from_fd, int to_fd)>;
std::error_code copy_bytes(int from_fd, int to_fd);

// Copies the regular file `src` over `dst` through a temporary file beside `dst` (named as
// write_atomic's are) that is renamed over it only once complete, so a failed copy (a full disk) leaves the earlier `dst` whole and
// no temporary file behind. The copy keeps the source's permission bits. Its modification time
// is the copy's own, unless the source changed while it was read: then it is set back to the
// source's time from before, so that whoever compares times sees the source as newer. Opens
// nothing that could block (a pipe); a source that is no regular file fails.
std::expected<void, std::error_code> copy_replacing(const fs::path& src, const fs::path& dst,
                                                    const Transfer& transfer = copy_bytes);

// Renames `from` to `to` unless something is already at `to` (then errc::file_exists).
std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to);

// True when the file system reports any entry at `path` (a dangling link included).
bool entry_exists(const fs::path& path);

}  // namespace dozez::store
