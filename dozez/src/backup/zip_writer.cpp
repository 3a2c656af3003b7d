/*
 * Builds a ZIP archive in memory by giving libzip two kinds of callback source: one standing for
 * the archive's own bytes, and one for each disk file to be packed. Adding an entry only registers
 * its source and options. The zip_close in finish() then pulls the data from each source and
 * writes the compressed result into the target string. The handle, that string, the kept blobs and
 * the first read failure live together in one heap-allocated Impl, because libzip holds raw
 * pointers into it while the ZipWriter itself may be moved.
 */
#include "backup/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "store/memory_file.hpp"

namespace dozez::backup {

namespace {

// The archive itself: a seekable, writable libzip source over a string we own, so the finished
// archive is handed over without a copy.
struct Target {
  std::string bytes;
  // Writing and reading keep separate positions, as libzip seeks and asks for each with its own
  // command.
  std::size_t write_pos = 0;
  std::size_t read_pos = 0;
  std::size_t reserve = 0;  // what the finished archive is expected to take
  zip_error_t error{};
};

// Serves libzip's commands from the string. A result of -1 means failure, with the reason left in
// t.error for libzip to fetch through ZIP_SOURCE_ERROR.
zip_int64_t target_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& t = *static_cast<Target*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &t.error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = t.bytes.size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_OPEN:
      t.read_pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Clamped to what is left, so a read at the end gives 0, which libzip takes as the end of
      // the data.
      const std::size_t n = std::min<std::size_t>(len, t.bytes.size() - t.read_pos);
      std::memcpy(data, t.bytes.data() + t.read_pos, n);
      t.read_pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t pos =
          zip_source_seek_compute_offset(t.read_pos, t.bytes.size(), data, len, &t.error);
      if (pos < 0) return -1;
      t.read_pos = static_cast<std::size_t>(pos);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(t.read_pos);
    case ZIP_SOURCE_BEGIN_WRITE:
      // Entries are all added before zip_close begins the write, so the reserve already holds
      // their sum and the string seldom has to be moved while it grows.
      t.bytes.clear();
      t.bytes.reserve(t.reserve);
      t.write_pos = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      const auto* bytes = static_cast<const char*>(data);
      if (t.write_pos == t.bytes.size()) {
        t.bytes.append(bytes, len);  // the common case: no zero-filling first
      } else {
        // Reached after a seek back, as when libzip rewrites a local header once the checksum and
        // compressed size are known. With 100 bytes held, write_pos 90 and len 20, the string
        // grows to 110 and bytes 90 to 109 are overwritten.
        if (t.write_pos + len > t.bytes.size()) t.bytes.resize(t.write_pos + len);
        std::memcpy(t.bytes.data() + t.write_pos, bytes, len);
      }
      t.write_pos += len;
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      // A position before the start or past the current length is refused, so a seek cannot open a
      // gap in the archive.
      const zip_int64_t pos =
          zip_source_seek_compute_offset(t.write_pos, t.bytes.size(), data, len, &t.error);
      if (pos < 0) return -1;
      t.write_pos = static_cast<std::size_t>(pos);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(t.write_pos);
    // The bytes are already where finish() takes them from, so committing has nothing to do.
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      t.bytes.clear();
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&t.error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;  // owned by the writer
    default:
      zip_error_set(&t.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// One file's entry, opened when libzip first asks about it (while the archive is finished, one
// entry after another) and read straight into libzip's buffers. Its length is fixed when it is
// opened, so a file that grows meanwhile (a memory log being appended to) is taken as it was
// then, and one replaced whole is still read as it was.
struct FileSource {
  fs::path path;
  Take take = Take::whole;
  std::string* failure = nullptr;  // the writer's first read failure, in the system's words
  // Stages only move forward: pending until the first stat or open, then open, then done once
  // closed; an error leads to failed, which is final. The file is therefore opened at most once.
  enum class Stage { pending, open, done, failed } stage = Stage::pending;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  zip_error_t error{};

  // Covers a source that is freed while its file is still open.
  ~FileSource() { close_file(); }

  // Resetting fd makes repeated calls harmless, since fail(), the close command and the destructor
  // may each come here.
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Records the error for both readers: the text for finish(), where the first failure wins, and
  // the code for libzip. Returns false so that open_file can return the call itself.
  bool fail(std::error_code ec) {
    if (failure->empty()) *failure = ec.message();
    zip_error_set(&error, ZIP_ER_READ, ec.value());
    stage = Stage::failed;
    close_file();
    return false;
  }

  // Opens on the first call and answers from the stage afterwards: true for open and done, whose
  // size still holds, false for failed.
  bool open_file() {
    if (stage != Stage::pending) return stage != Stage::failed;
    // O_NONBLOCK keeps the open from hanging if a pipe now stands at this path; the S_ISREG test
    // then turns it down. That test uses the descriptor, so what is checked is what gets read.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail({errno, std::system_category()});
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail({errno, std::system_category()});
    if (!S_ISREG(st.st_mode)) return fail(std::make_error_code(std::errc::not_supported));
    size = static_cast<std::uint64_t>(st.st_size);
    // A record only partly appended is cut off here, as read() stops at size. If the file has 1000
    // bytes and its last complete record ends at 960, size becomes 960.
    if (take == Take::complete_records) {
      auto complete = store::complete_records_length(fd, size);
      if (!complete) return fail(complete.error());
      size = *complete;
    }
    stage = Stage::open;
    return true;
  }

  zip_int64_t read(void* data, zip_uint64_t len) {
    // The limit is the size fixed at opening, not the file's present end. With size 10000, pos
    // 8192 and len 8192, want is 1808; once pos reaches size the result is 0, the end of the data.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len, size - pos));
    if (want == 0) return 0;
    ssize_t n;
    // A signal can interrupt the call before anything is read, which is no failure, so it is tried
    // again.
    do {
      n = ::read(fd, data, want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // n == 0: shorter than when it was opened, cut while we read it.
      fail(n < 0 ? std::error_code(errno, std::system_category()) : std::make_error_code(std::errc::io_error));
      return -1;
    }
    pos += static_cast<std::uint64_t>(n);
    return n;
  }
};

zip_int64_t file_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      // The list must end with -1, as the variadic call has no other way to find its end. Seeking
      // is not offered, so libzip reads the file as a stream.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            static_cast<zip_source_cmd_t>(-1));
    case ZIP_SOURCE_STAT: {
      // Asked again after the file is closed: the length is kept.
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      // Opening already here fixes the length before libzip is told it, so the size announced and
      // the bytes read later agree.
      if (st == nullptr || !s->open_file()) return -1;
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_OPEN:
      if (!s->open_file()) return -1;
      if (s->stage == FileSource::Stage::done) {
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);  // read once only
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ:
      return s->read(data, len);
    case ZIP_SOURCE_CLOSE:
      s->close_file();
      // Only a good source becomes done; a failed one stays failed, so a later stat or open still
      // reports failure.
      if (s->stage == FileSource::Stage::open) s->stage = FileSource::Stage::done;
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      // Once the source exists, this is the one place that deletes the state made in add_file.
      delete s;
      return 0;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string zip_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

}  // namespace

struct ZipWriter::Impl {
  Target target;
  // A deque, because appending does not move earlier strings: libzip keeps pointers to their
  // characters, and a short string may store those inside the object itself.
  std::deque<std::string> blobs;  // the bytes of add_bytes entries, until the archive is done
  std::string read_failure;
  zip_t* za = nullptr;

  // Runs before the members are destroyed, so the sources that zip_discard frees can still reach
  // them. finish() clears za, which leaves nothing to discard here.
  ~Impl() {
    if (za != nullptr) zip_discard(za);
  }

  // Adds `source` under `name` with the options; the source is the archive's from then on.
  std::expected<void, std::string> add(std::string_view name, zip_source_t* source,
                                       const EntryOptions& options) {
    const std::string entry(name);
    // No overwrite flag is given, so a name already in the archive is an error and does not
    // replace the earlier entry.
    const zip_int64_t index = zip_file_add(za, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // libzip takes the source over only when the add succeeds. Freeing it here also deletes the
      // FileSource behind a file entry; on the later failure below, the archive already owns it.
      zip_source_free(source);
      return std::unexpected(zip_text(za));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // The Unix mode sits in the upper 16 bits of the external attributes: S_IFREG with 0600 is
    // 0x8180, stored as 0x81800000. The cast comes before the shift to keep it unsigned.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, options.level) != 0 ||
        zip_file_set_dostime(za, i, options.dos_time, options.dos_date, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFREG | options.mode) << 16) != 0) {
      return std::unexpected(zip_text(za));
    }
    // Local and central headers hold the name twice; deflate adds a little to data it cannot
    // shrink.
    target.reserve += 2 * entry.size() + 128;
    return {};
  }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, since unique_ptr must be able to delete it.
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

std::expected<ZipWriter, std::string> ZipWriter::create() {
  auto impl = std::make_unique<Impl>();
  impl->target.reserve = 4096;
  zip_error_t error;
  zip_error_init(&error);
  // libzip keeps this address. It stays valid when the ZipWriter is moved, as only the pointer to
  // Impl changes hands.
  zip_source_t* source = zip_source_function_create(target_callback, &impl->target, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  impl->za = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (impl->za == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    // A failed open leaves the source with the caller. On success the archive owns it, and it must
    // not be freed separately.
    zip_source_free(source);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&error);
  return ZipWriter(std::move(impl));
}

std::expected<void, std::string> ZipWriter::add_bytes(std::string_view name, std::string bytes,
                                                      const EntryOptions& options) {
  const std::string& kept = impl_->blobs.emplace_back(std::move(bytes));
  // The last argument, 0, tells libzip not to free the bytes. It reads them in finish(), so they
  // must stay in blobs until then.
  zip_source_t* source = zip_source_buffer(impl_->za, kept.data(), kept.size(), 0);
  if (source == nullptr) return std::unexpected(zip_text(impl_->za));
  if (auto added = impl_->add(name, source, options); !added) return added;
  impl_->target.reserve += kept.size();
  return {};
}

std::expected<void, std::string> ZipWriter::add_file(std::string_view name, const fs::path& file,
                                                     Take take, const EntryOptions& options) {
  auto* state = new FileSource;
  state->path = file;
  state->take = take;
  state->failure = &impl_->read_failure;
  zip_source_t* source = zip_source_function(impl_->za, file_callback, state);
  if (source == nullptr) {
    // With no source made, no free command will ever come, so the state is deleted by hand.
    delete state;
    return std::unexpected(zip_text(impl_->za));
  }
  if (auto added = impl_->add(name, source, options); !added) return added;
  // Only a hint for the reserve, so an error is passed over; a file that cannot be read is
  // reported by finish(). The extra 1/1024 allows for data that deflate cannot shrink: 1048576
  // bytes add 1024.
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec) impl_->target.reserve += size + size / 1024;
  return {};
}

std::expected<std::string, std::string> ZipWriter::finish() {
  // Taking the handle out first keeps the destructor from discarding it again, whichever way the
  // close ends.
  zip_t* za = std::exchange(impl_->za, nullptr);
  if (zip_close(za) != 0) {
    // The system's words for a file that could not be read are preferred to libzip's general read
    // error. A failed zip_close leaves the handle alive, hence the discard after its text is
    // taken.
    std::string text = impl_->read_failure.empty() ? zip_text(za) : impl_->read_failure;
    zip_discard(za);
    return std::unexpected(std::move(text));
  }
  return std::move(impl_->target.bytes);
}

}  // namespace dozez::backup
