#pragma once
// ZIP archives made in a test with libzip, hostile ones included: libzip writes any entry name
// it is given, and a Unix mode in the external attributes (a symbolic link).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dozez::testing {

struct ZipEntry {
  std::string name;
  std::string bytes;  // a folder when the name ends in "/"; the link's target for a link
  std::uint32_t mode = 0;  // Unix mode bits to record (S_IFLNK | 0777 for a link); 0 records none
};

// The archive's bytes.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("dozez-zip-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(reinterpret_cast<std::uintptr_t>(&entries)) + ".zip");
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(za, nullptr) << code;
  if (za == nullptr) return {};
  for (const ZipEntry& entry : entries) {
    zip_int64_t index = -1;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(za, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(za, entry.bytes.data(), entry.bytes.size(), 0);
      index = zip_file_add(za, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(source);
    }
    EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(za);
    if (index >= 0 && entry.mode != 0) {
      EXPECT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 entry.mode << 16),
                0);
    }
  }
  EXPECT_EQ(zip_close(za), 0) << zip_strerror(za);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

inline ZipEntry symlink_entry(std::string name, std::string target) {
  return {std::move(name), std::move(target), S_IFLNK | 0777};
}

// Every path below `root`, relative, in sorted order ("a", "a/b", ...).
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace dozez::testing
