/*
 * Checks that sealing a KeyBundle leaves one complete keystore.vk in the folder or reports an
 * error without touching what was there. The first test goes through write_keystore on a runtime,
 * the others call write_keystore_blocking directly. Successful writes are verified by decrypting
 * the file again with open_keystore, and failures by the error and by what remains in the folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vault/keystore_writer.hpp"
#include "vesk/keystore.hpp"

using namespace dozez::vault;
using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;
namespace keystore = vesk::keystore;

namespace {

constexpr keystore::KdfParams kCheapKdf{.m_cost = 64, .t_cost = 1, .p_cost = 1};

// Opens the keystore in `dir` with `passphrase` and gives its plaintext.
std::string open_keystore(const TempDir& dir, std::string_view passphrase) {
  const std::string raw = read_text(dir / "keystore.vk");
  auto file = keystore::from_file_bytes(vesk::as_bytes(raw));
  // The two markers tell a file that does not parse from one that parses but rejects the
  // passphrase. Neither can be mistaken for a bundle, whose text begins with a brace.
  if (!file) return "<malformed>";
  auto plain = keystore::decrypt(vesk::as_bytes(passphrase), *file);
  if (!plain) return "<does not open>";
  return {plain->begin(), plain->end()};
}

}  // namespace

TEST(WriteKeystore, SealsTheWrittenFormSoItOpensWithThePassphrase) {
  TempDir dir;
  const KeyBundle bundle{"word list", "0a0b"};
  dozez::runtime::Runtime rt(1);
  auto r = dozez::fakes::run_for(
      rt, write_keystore(dir.path(), vesk::SecureString("correct horse"), bundle, kCheapKdf));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(open_keystore(dir, "correct horse"), R"({"seed_phrase":"word list","oracle_key_hex":"0a0b"})");
  // One changed letter must give this marker and not "<malformed>", since the file itself is
  // whole.
  EXPECT_EQ(open_keystore(dir, "correct horsf"), "<does not open>");

  struct stat st {};
  ASSERT_EQ(::stat((dir / "keystore.vk").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteKeystore, AFolderInItsPlaceIsAWriteError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "keystore.vk");
  auto r = write_keystore_blocking(dir.path(), "passphrase", {"p", ""}, kCheapKdf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not write keystore: ")) << r.error();
  EXPECT_EQ(r.error().kind(), VaultError::Kind::CouldNotWrite);
  EXPECT_FALSE(r.error().detail().empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "keystore.vk"));
  // The one entry is the folder itself, so the failed write left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteKeystore, NeverReplacesAKeystoreAlreadyWritten) {
  // Two creations that both passed their "no keystore yet" check: the second must not replace
  // the phrase the first one sealed (and already handed to its boot).
  TempDir dir;
  ASSERT_TRUE(write_keystore_blocking(dir.path(), "first pass", {"first", ""}, kCheapKdf));
  // Passphrase and phrase both differ from the first call, so opening the file afterwards shows
  // which of the two bundles it holds.
  auto second = write_keystore_blocking(dir.path(), "second pass", {"second", ""}, kCheapKdf);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kWouldReplace);
  EXPECT_EQ(open_keystore(dir, "first pass"), R"({"seed_phrase":"first","oracle_key_hex":""})");
}

TEST(WriteKeystore, NothingIsWrittenWhenTheBundleCannotBeSerialised) {
  TempDir dir;
  // 0xc3 opens a two-byte UTF-8 sequence whose second byte is absent, so serialize fails and there
  // is nothing to seal.
  auto r = write_keystore_blocking(dir.path(), "passphrase", {vesk::SecureString("\xc3"), ""}, kCheapKdf);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir / "keystore.vk"));
}

TEST(WriteKeystore, CostsTheFormatRefusesAreAKeyDerivationFailure) {
  TempDir dir;
  // Only m_cost differs from kCheapKdf, 4 in place of 64, so the refusal comes from that value and
  // not from the bundle or the folder.
  auto r = write_keystore_blocking(dir.path(), "passphrase", {"p", ""},
                                   {.m_cost = 4, .t_cost = 1, .p_cost = 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), keystore::error_message(keystore::KeystoreError::KeyDerivation));
  EXPECT_FALSE(std::filesystem::exists(dir / "keystore.vk"));
}
