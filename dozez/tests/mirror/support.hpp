#pragma once
// A data directory with its graveyard beside it and a mirror folder, all in one temporary
// folder, and the file helpers the mirror tests share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "mirror/mirror.hpp"
#include "support/temp_dir.hpp"

namespace dozez::mirror::test {

namespace fs = std::filesystem;
using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;

// The path an open descriptor names.
inline fs::path fd_path(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

// Writes half of the file, then reports a full disk.
inline std::error_code half_then_full_disk(int from, int to) {
  struct stat st {};
  ::fstat(from, &st);
  std::string half(static_cast<std::size_t>(st.st_size / 2), '\0');
  if (::read(from, half.data(), half.size()) < 0) return {errno, std::system_category()};
  if (::write(to, half.data(), half.size()) < 0) return {errno, std::system_category()};
  return std::make_error_code(std::errc::no_space_on_device);
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

inline void set_age(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

class MirrorFolders : public ::testing::Test {
 protected:
  fs::path data() const { return root_ / "home/data"; }
  fs::path graveyard() const { return root_ / "home/graveyard"; }
  fs::path target() const { return root_ / "backup"; }

  void SetUp() override { fs::create_directories(data()); }

  void store_dir(const std::string& dir) {
    write_text(data() / "daemon.json", R"({"mirrorDir": ")" + dir + R"("})");
  }

  // Every file under `folder`, temporary copies included, as paths relative to it.
  static std::vector<std::string> files_under(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), folder).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir root_;
};

}  // namespace dozez::mirror::test
