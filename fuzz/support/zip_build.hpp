#pragma once
// Writing a ZIP archive with libzip from a list of entries, hostile ones included (libzip stores
// any name it is given, and a Unix mode that makes an entry a symbolic link). The ZIP target
// builds its structured archives with it; the seed writer its raw ones.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

struct ZipItem {
  std::string name;        // a folder when it ends in "/"
  std::string bytes;       // a file's content, or a link's target
  std::uint32_t mode = 0;  // Unix mode to record (S_IFLNK | 0777 for a link); 0 records none
  bool deflate = false;    // stored otherwise
  bool added = false;      // set by write_zip: libzip took the entry
};

// Writes `items` in order as the archive at `path`; an entry libzip refuses (an empty or
// repeated name) is left out and keeps `added` false. False when the archive cannot be written.
bool write_zip(const std::filesystem::path& path, std::vector<ZipItem>& items);

}  // namespace fuzz
