// The UI's files, served from one folder for GET and HEAD: a folder path is answered by its
// "index.html" (after a redirect that adds the closing "/"), a path that names no file by 404
// (never the index page), any other method by 405. Paths that could reach outside the folder
// (dot segments, encoded slashes or backslashes, symbolic links leading elsewhere) are not found.
// Files go out in 64 KiB pieces and are never read whole into memory. A file that cannot be opened
// for want of a descriptor throws a std::system_error, which the server answers 503.
#pragma once

#include "http/router.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace dozez::http {

inline constexpr std::size_t kStaticPieceSize = 64 * 1024;

// The handler for a folder, relative to the working directory unless absolute. The folder may be
// missing, now or later; every path then answers 404.
Handler static_files(std::filesystem::path root);

// The content type for a file name, from its extension (case-insensitive);
// "application/octet-stream" for anything unknown.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace dozez::http
