#include "download/digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include <vesk/crypto.hpp>

#include "support/temp_dir.hpp"

namespace dozez::download {
namespace {

TEST(Sha256File, EqualsTheOneShotDigestAroundThePieceSize) {
  dozez::testing::TempDir temp;
  for (const std::size_t size : {std::size_t{0}, kDigestPiece, kDigestPiece + 1}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    const auto path = temp / ("f" + std::to_string(size));
    dozez::testing::write_text(path, bytes);
    EXPECT_EQ(sha256_file(path), vesk::crypto::sha256(vesk::as_bytes(bytes)).hex()) << size << " bytes";
  }
}

TEST(Sha256File, AnUnreadableFileGivesTheSystemsText) {
  dozez::testing::TempDir temp;
  EXPECT_EQ(sha256_file(temp / "missing"), std::unexpected(std::string("No such file or directory")));
  EXPECT_EQ(sha256_file(temp.path()), std::unexpected(std::string("Is a directory")));
}

}  // namespace
}  // namespace dozez::download
