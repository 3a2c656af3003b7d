// dozez::store::load_memory on the bytes of a memory.vmem file. Each input is written to a
// private folder (on /dev/shm when there is one, so the loader's fsyncs cost nothing) and loaded
// twice. Properties:
//  - loading never throws;
//  - a second load gives the same entries as the first (a torn file has been repaired, a
//    damaged one moved aside), and moves nothing more aside;
//  - what the first load changed in place is only a tail cut off: the file left is the input's
//    start, and nothing went aside;
//  - whatever memory.vmem holds after the first load is exactly the magic and the records of
//    the entries it returned;
//  - an input that already is the magic and whole records loads unchanged, with nothing moved;
//  - what a backup archive takes of the file (complete_records_length) is never more than the
//    file, is all of a whole file, keeps every record the loader keeps, and is the same read
//    from the bytes or through the open file.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "store/memory_file.hpp"
#include "support/check.hpp"
#include "vesk/memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace memory = vesk::memory;

// A folder of this process's own, made afresh for each input and removed after it: libFuzzer
// ends without running exit handlers, so nothing may be left for them to clean.
fs::path folder() {
  std::error_code ec;
  static const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("dozez-fuzz-memory-" + std::to_string(::getpid()));
}

std::size_t count_files(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string file_image(const memory::MemoryLog& log) {
  std::string out(dozez::store::kMemoryMagic);
  for (const auto& e : log) {
    const vesk::Bytes b = memory::encode_entry(e);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((b.size() >> (8 * i)) & 0xFF);
    out.append(b.begin(), b.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = folder();
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / dozez::store::kMemoryFile;
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }

  // The length an archive takes, read through the file as the archive reads it.
  std::uint64_t taken_from_file = 0;
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    auto n = dozez::store::complete_records_length(fd, input.size());
    ::close(fd);
    FUZZ_CHECK(n.has_value());
    taken_from_file = *n;
  }

  const memory::MemoryLog first = dozez::store::load_memory(dir);
  const std::size_t files_after_first = count_files(dir);
  const bool present = fs::exists(file);
  const std::string image = file_image(first);
  const std::size_t taken = dozez::store::complete_records_length(input);
  FUZZ_CHECK(taken <= input.size());
  FUZZ_CHECK_MSG(taken == taken_from_file, fuzz::hex_preview({data, size}));
  if (input == image) FUZZ_CHECK(taken == input.size());
  if (input.starts_with(image)) FUZZ_CHECK_MSG(taken >= image.size(), fuzz::hex_preview({data, size}));
  if (present) FUZZ_CHECK_MSG(read_all(file) == image, fuzz::hex_preview({data, size}));
  if (input == image) {
    FUZZ_CHECK(present && files_after_first == 1);
  } else if (present && files_after_first == 1) {
    // What an append left unfinished was cut off its end.
    FUZZ_CHECK_MSG(input.starts_with(image), fuzz::hex_preview({data, size}));
  } else {
    // The original went aside untouched, never lost.
    bool kept = false;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path() != file && read_all(e.path()) == input) kept = true;
    }
    FUZZ_CHECK_MSG(kept, fuzz::hex_preview({data, size}));
  }

  const memory::MemoryLog second = dozez::store::load_memory(dir);
  FUZZ_CHECK(second == first);
  FUZZ_CHECK(count_files(dir) == files_after_first);
  fs::remove_all(dir);
  return 0;
}
