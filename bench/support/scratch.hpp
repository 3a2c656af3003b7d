#pragma once
// A folder of a benchmark's own under the system's temporary folder, removed at exit.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace bench_support {

struct Scratch {
  std::filesystem::path root;
  explicit Scratch(std::string_view name)
      : root(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(root);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

}  // namespace bench_support
