/*
 * Entries are first queued on a libzip handle, and zip_close then reads their bytes and writes the
 * archive.
 */
#include "support/zip_build.hpp"

#include <zip.h>

namespace fuzz {

bool write_zip(const std::filesystem::path& path, std::vector<ZipItem>& items) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return false;
  for (ZipItem& item : items) {
    item.added = false;
    zip_int64_t index = -1;
    if (!item.name.empty() && item.name.back() == '/') {
      index = zip_dir_add(za, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The source borrows item.bytes (last argument 0), so items must stay unchanged until
      // zip_close.
      zip_source_t* source = zip_source_buffer(za, item.bytes.data(), item.bytes.size(), 0);
      if (source == nullptr) continue;
      index = zip_file_add(za, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // libzip takes over the source only when the add succeeds.
        zip_source_free(source);
        continue;
      }
      zip_set_file_compression(za, static_cast<zip_uint64_t>(index), item.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (index < 0) continue;
    if (item.mode != 0) {
      // The mode goes in the upper 16 bits: S_IFLNK | 0777 is 0xA1FF, stored as 0xA1FF0000.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, item.mode << 16);
    }
    item.added = true;
  }
  if (zip_close(za) != 0) {
    // A failed zip_close leaves the handle allocated.
    zip_discard(za);
    return false;
  }
  return true;
}

}  // namespace fuzz
