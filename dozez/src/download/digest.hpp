#pragma once
// The SHA-256 of a downloaded file, compared with the digest its publisher gave.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace dozez::download {

inline constexpr std::size_t kDigestPiece = std::size_t{1} << 20;

// 64 lowercase hex digits, or the system's own text when the file cannot be opened or read.
// Reads the file in pieces of kDigestPiece through one digest context, so memory stays flat
// whatever the size. Blocking.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace dozez::download
