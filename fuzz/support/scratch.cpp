/*
 * The folder lives in a function-local static, so it is made on the first scratch_folder() call
 * and removed at normal exit.
 */
#include "support/scratch.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/check.hpp"

namespace fuzz {

namespace {

struct Scratch {
  std::filesystem::path root;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dozez-fuzz-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern must be writable and afterwards holds the real
    // name.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

}  // namespace

const std::filesystem::path& scratch_folder() {
  static const Scratch scratch;
  return scratch.root;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK_MSG(out.flush(), path.string());
}

}  // namespace fuzz
