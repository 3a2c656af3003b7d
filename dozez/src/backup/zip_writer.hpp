#pragma once
// A ZIP archive written into memory with libzip. Entries are compressed when the archive is
// finished, one at a time; an entry added from a file opens and reads that file only then,
// straight into the compressor, so building an archive holds little beyond the archive itself.
// Not thread-safe; blocking.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace dozez::backup {

namespace fs = std::filesystem;

// How every entry is written: deflate at a level, with a fixed MS-DOS date and time, no
// encryption, no comment, as a regular file with Unix permission bits.
struct EntryOptions {
  // Deflate's own default level (zlib's 6); libzip's "default" would be its slowest, 9.
  std::uint32_t level = 6;
  std::uint16_t dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
  std::uint16_t dos_time = 0;                        // 00:00:00
  // unzip gives the extracted file these bits as they are, past the umask: the owner's alone,
  // not libzip's rw-rw-rw- that would let anyone write a restored Vesk's files.
  std::uint16_t mode = 0600;
};

// What of a file an entry takes.
enum class Take {
  whole,
  complete_records,  // a memory log up to its last complete record
};

class ZipWriter {
 public:
  // An empty archive. Errors are libzip's texts.
  static std::expected<ZipWriter, std::string> create();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // `name` is the entry's name (valid UTF-8, "/" between folders). Errors are libzip's texts.
  std::expected<void, std::string> add_bytes(std::string_view name, std::string bytes,
                                             const EntryOptions& options);
  // The file is opened and read when the archive is finished, taking the length it has then;
  // reading it may fail with the system's text ("No such file or directory"), and one cut
  // shorter while it is read with "Input/output error".
  std::expected<void, std::string> add_file(std::string_view name, const fs::path& file, Take take,
                                            const EntryOptions& options);

  // The finished archive's bytes, central directory included. The writer is spent afterwards.
  std::expected<std::string, std::string> finish();

 private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dozez::backup
