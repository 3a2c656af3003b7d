/*
 * Checks how the key files in a data folder are found, read, judged and removed: seed.phrase,
 * oracle.devkey and keystore.vk. Nearly every test fills a fresh TempDir and calls the store
 * functions on its path. Whether a file is there and whether it can be read are separate
 * questions, since a file that exists but does not read must still block the creation of a new
 * one. Unusable content gives an empty result or a message, while running out of descriptors is
 * thrown as a system_error.
 */
#include <gmock/gmock.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "store/keystore_files.hpp"
#include "support/descriptor_limit.hpp"
#include "support/keystore_file.hpp"
#include "support/phrase.hpp"
#include "support/temp_dir.hpp"
#include "vault/key_bundle.hpp"
#include "vesk/hex.hpp"
#include "vesk/keystore.hpp"
#include "vesk/seed.hpp"

using namespace dozez::store;
using dozez::testing::kTestPhrase;
using dozez::testing::TempDir;
using dozez::testing::write_text;

namespace {

std::string bytes_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Gives n bytes counting up from `first`, so a shifted or reversed key would not compare equal:
// key_bytes(24, 0x40) runs from 0x40 to 0x57. The cast wraps past 0xff.
std::vector<std::uint8_t> key_bytes(std::size_t n, std::uint8_t first = 0x01) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

}  // namespace

TEST(LegacyPhrase, ReadsTheTrimmedTextOnlyWhenItParses) {
  struct Case {
    std::string content;
    std::optional<std::string> phrase;
  };
  // Both strings count on kTestPhrase beginning with "abandon " (eight characters with the space).
  // Dropping those leaves 23 words; putting the word back with two spaces gives 24 words whose
  // only flaw is the inner gap.
  const std::string two_spaces = "abandon  " + kTestPhrase.substr(8);
  const std::string words23 = kTestPhrase.substr(8);
  // Trimming covers the no-break space U+00A0 as well as ASCII blanks, but only at the ends: the
  // doubled space inside is refused, not collapsed.
  const std::vector<Case> cases = {
      {kTestPhrase + "\n", kTestPhrase},
      {"\t  " + kTestPhrase + "\r\n\u00a0", kTestPhrase},
      {kTestPhrase, kTestPhrase},
      {words23, std::nullopt},
      {two_spaces, std::nullopt},
      {kTestPhrase + "\xff", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "seed.phrase", c.content);
    // Holds for every case, the empty file and the garbage included: existence does not depend on
    // the content.
    EXPECT_TRUE(legacy_phrase_exists(dir.path()));
    auto got = read_legacy_phrase(dir.path());
    ASSERT_EQ(got.has_value(), c.phrase.has_value()) << c.content;
    if (got) {
      EXPECT_EQ(got->view(), *c.phrase);
    }
  }
  TempDir empty;
  EXPECT_FALSE(legacy_phrase_exists(empty.path()));
  EXPECT_FALSE(read_legacy_phrase(empty.path()));
  // A missing file is no refusal; a message is due only when something is there that does not
  // read.
  EXPECT_EQ(legacy_phrase_refusal(empty.path()), std::nullopt);
}

// A link that leads to no words is there all the same: the owner's words may be on a stick not
// mounted, and no new phrase may be drawn in their place.
TEST(LegacyPhrase, ALinkToNothingOrALoopIsThereAndDoesNotRead) {
  // A relative target is resolved from the link's own folder, so the first link points at a path
  // that does not exist and the second at itself, which is a loop.
  for (const std::string target : {"stick/seed.phrase", "seed.phrase"}) {
    TempDir dir;
    std::filesystem::create_symlink(target, dir / "seed.phrase");
    EXPECT_TRUE(legacy_phrase_exists(dir.path())) << target;
    EXPECT_FALSE(read_legacy_phrase(dir.path()));
    EXPECT_THAT(legacy_phrase_refusal(dir.path()).value_or(""),
                ::testing::StartsWith("seed.phrase does not read as a recovery phrase: " +
                                      (dir / "seed.phrase").string() + " cannot be read ("));
  }
}

TEST(LegacyOracle, ReadsRawKeyBytesPaddingShortOnes) {
  const auto k32 = key_bytes(32);
  const auto k31 = key_bytes(31, 0x40);
  const auto k24 = key_bytes(24, 0x40);
  // The zeros go in front, which keeps the value of a big-endian number: 31 bytes get one zero and
  // 24 bytes get eight.
  std::vector<std::uint8_t> k31_padded(1, 0);
  k31_padded.insert(k31_padded.end(), k31.begin(), k31.end());
  std::vector<std::uint8_t> k24_padded(8, 0);
  k24_padded.insert(k24_padded.end(), k24.begin(), k24.end());
  // The group order n itself and n-1.
  const auto n = *vesk::hex::decode("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  // A secp256k1 secret key lies between 1 and n-1, so this is the largest key to be accepted, and
  // n and the 32 zero bytes are the nearest values outside the range.
  const auto n_minus_1 =
      *vesk::hex::decode("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");

  struct Case {
    std::string name;
    std::vector<std::uint8_t> content;
    std::optional<std::vector<std::uint8_t>> key;
  };
  // Lengths 24 to 32 are the accepted range, with 23 and 33 tried just outside it. The 64 hex
  // characters are refused because the file is taken as raw bytes, never decoded from text.
  const std::vector<Case> cases = {
      {"32 bytes", k32, k32},
      {"31 bytes", k31, k31_padded},
      {"24 bytes", k24, k24_padded},
      {"23 bytes", key_bytes(23), std::nullopt},
      {"33 bytes", key_bytes(33), std::nullopt},
      {"64 hex characters", std::vector<std::uint8_t>(64, '1'), std::nullopt},
      {"32 zero bytes", std::vector<std::uint8_t>(32, 0), std::nullopt},
      {"the group order", n, std::nullopt},
      {"the group order less one", n_minus_1, n_minus_1},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "oracle.devkey", bytes_text(c.content));
    auto got = read_legacy_oracle(dir.path());
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(std::vector<std::uint8_t>(got->view().begin(), got->view().end()), *c.key)
          << c.name;
    }
  }
  TempDir empty;
  EXPECT_FALSE(read_legacy_oracle(empty.path()));
}

TEST(Keystore, ExistsAndReadsOnlyWhenThere) {
  TempDir dir;
  EXPECT_FALSE(keystore_exists(dir.path()));
  EXPECT_FALSE(read_keystore(dir.path()));
  // The explicit length of 6 keeps the final zero byte, at which a plain C string would end. Six
  // bytes are far too few for a real keystore, yet read_keystore returns them: judging the content
  // is left to keystore_flaw.
  write_text(dir / "keystore.vk", std::string("VKS1\x01\x00", 6));
  EXPECT_TRUE(keystore_exists(dir.path()));
  auto bytes = read_keystore(dir.path());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 6u);

  // A link to nothing is there, so no new keystore may take its place, and it cannot be read.
  TempDir other;
  std::filesystem::create_symlink(other / "nowhere", other / "keystore.vk");
  EXPECT_TRUE(keystore_exists(other.path()));
  EXPECT_FALSE(read_keystore(other.path()));
}

// The 24 words at their shortest, in the briefest bundle the unlock reads, fill exactly the least
// a keystore is taken to hold: no keystore a writer left is called too short.
TEST(Keystore, TheShortestWordsInTheBriefestBundleSealIntoTheLeastAKeystoreHolds) {
  std::string_view shortest = "abandon";
  for (const std::string_view word : vesk::seed::english_words()) {
    if (word.size() < shortest.size()) shortest = word;
  }
  std::string words(shortest);
  for (std::size_t i = 1; i < vesk::seed::kWordCount; ++i) words += " " + std::string(shortest);
  // The array form puts only seven characters around the words. With a shortest word of three
  // letters, 24 words and 23 spaces make 95 characters, and the whole bundle 102.
  const std::string briefest = "[\"" + words + "\",\"\"]";
  auto bundle = dozez::vault::KeyBundle::deserialize(vesk::as_bytes(briefest));
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->seed_phrase.view(), words);
  // The written form is longer.
  auto written = dozez::vault::KeyBundle{vesk::SecureString(words), vesk::SecureString()}.serialize();
  ASSERT_TRUE(written);
  // The object form spends 38 characters on braces, key names and quotes against the array's
  // seven, so it comes out 31 longer for the same words.
  EXPECT_GT(written->size(), briefest.size());

  auto file = vesk::keystore::encrypt(vesk::as_bytes(std::string_view("a passphrase")), vesk::as_bytes(briefest),
                                      {.m_cost = 64, .t_cost = 1, .p_cost = 1});
  ASSERT_TRUE(file);
  // Equality matters in both directions: a larger shortest_keystore() would call this genuine file
  // too short, and a smaller one would let files through that no readable bundle could fill.
  EXPECT_EQ(vesk::keystore::to_file_bytes(*file).size(), shortest_keystore());
}

// What every bundle the daemon seals begins with, which the unlock reads a fitting passphrase by.
TEST(Keystore, EveryWrittenBundleBeginsWithTheKnownStart) {
  for (const std::string oracle : {"", "00ff"}) {
    auto written = dozez::vault::KeyBundle{vesk::SecureString(kTestPhrase), vesk::SecureString(oracle)}.serialize();
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->view().starts_with(kSealedBundleStart));
  }
  // The text before the first character of the phrase, {"seed_phrase":", is exactly 16 characters
  // long. A longer start would run into the phrase and no longer fit every bundle.
  EXPECT_GE(kSealedBundleStart.size(), 16u);
}

// Only what the file's structure rules out is damaged; a whole file that does not open may still
// be the owner's keystore under another passphrase.
TEST(Keystore, AFlawIsJudgedFromTheStructureAlone) {
  TempDir dir;
  auto file = vesk::keystore::encrypt(vesk::as_bytes(std::string_view("a passphrase")),
                                      vesk::as_bytes(std::string_view(kTestPhrase)),
                                      {.m_cost = 64, .t_cost = 1, .p_cost = 1});
  ASSERT_TRUE(file);
  const std::vector<std::uint8_t> whole = vesk::keystore::to_file_bytes(*file);
  // `n` must not exceed whole.size(), or the range would run past the end of the vector.
  const auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(whole.begin(), whole.begin() + n); };
  // Works on a copy, so each case differs from the whole file in one byte. Offset 0 lies in the
  // magic VKS1 and offset 4 is the version byte right after it.
  const auto with = [&](std::size_t at, std::uint8_t value) {
    auto out = whole;
    out[at] = value;
    return out;
  };
  const std::string too_short = " bytes, too short for a keystore";
  const std::string no_header = "does not begin with a known keystore header";
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> why;
  };
  // The last two files are truncated and could not be opened, yet they have no flaw: with a known
  // header and at least shortest_keystore() bytes, a file is not called damaged.
  const std::vector<Case> cases = {
      {"empty", {}, "is empty"},
      {"the header alone", cut(vesk::keystore::kHeaderSize), "is 45" + too_short},
      {"one byte short", cut(shortest_keystore() - 1), "is " + std::to_string(shortest_keystore() - 1) + too_short},
      {"another magic", with(0, 'X'), no_header},
      {"another version", with(4, 2), no_header},
      {"whole", whole, std::nullopt},
      {"cut inside the sealed words", cut(whole.size() - 7), std::nullopt},
      {"as short as a keystore may be", cut(shortest_keystore()), std::nullopt},
  };
  for (const Case& c : cases) {
    // The bytes are judged as passed in; the folder stays empty and serves only to name the path
    // in the message.
    const auto flaw = keystore_flaw(dir.path(), c.bytes);
    if (!c.why) {
      EXPECT_EQ(flaw, std::nullopt) << c.name;
      continue;
    }
    EXPECT_EQ(flaw, "keystore file is damaged: " + keystore_path(dir.path()).string() + " " + *c.why +
                        " — to restore, move it out of the data folder, write the 24 words of your recovery "
                        "phrase to seed.phrase there and create the vault again")
        << c.name;
  }
}

// Short of descriptors, the older installation's phrase and key read as none (a create then sealed
// a new phrase in the phrase's place), and the keystore as unreadable.
TEST(KeyFiles, AShortageIsThrownNeverTakenForNoFileOrADamagedOne) {
  TempDir dir;
  write_text(dir / "seed.phrase", kTestPhrase);
  write_text(dir / "oracle.devkey", bytes_text(key_bytes(32)));
  write_text(dir / "keystore.vk", dozez::testing::unopened_keystore());
  // True only for a system_error carrying EMFILE. A call that returns normally gives false, so a
  // shortage passed off as an empty result fails the test.
  const auto emfile = [](const std::function<void()>& read) {
    try {
      read();
    } catch (const std::system_error& e) {
      return e.code() == std::error_code(EMFILE, std::system_category());
    }
    return false;
  };
  {
    // The limit lives only in this block, so descriptors are available again for the calls below
    // it. The assertion matters because with even one descriptor left a read could succeed.
    dozez::testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    EXPECT_TRUE(emfile([&] { (void)read_legacy_phrase(dir.path()); }));
    EXPECT_TRUE(emfile([&] { (void)read_legacy_oracle(dir.path()); }));
    EXPECT_TRUE(emfile([&] { (void)read_keystore(dir.path()); }));
    EXPECT_TRUE(emfile([&] { (void)keystore_damage(dir.path()); }));
    EXPECT_TRUE(emfile([&] { (void)legacy_phrase_flaw(dir.path()); }));
  }
  // The same files now read well, which shows that the shortage alone made the calls above throw.
  EXPECT_TRUE(read_legacy_phrase(dir.path()));
  EXPECT_EQ(legacy_phrase_flaw(dir.path()), std::nullopt);
  EXPECT_TRUE(read_legacy_oracle(dir.path()));
  EXPECT_EQ(keystore_damage(dir.path()), std::nullopt);
}

TEST(RemovePlaintextKeys, DeletesWhatIsThereAndWarnsPerFailure) {
  {
    TempDir dir;
    // There is no seed.phrase here, and the empty standard error shows that a missing file earns
    // no warning.
    write_text(dir / "oracle.devkey", "k");
    ::testing::internal::CaptureStderr();
    remove_plaintext_keys(dir.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "oracle.devkey"));
  }
  {
    // A folder that is not empty cannot be removed as a file: the warning names the bare file
    // name, and the next file is still deleted.
    TempDir dir;
    std::filesystem::create_directory(dir / "seed.phrase");
    // The file inside matters, because std::filesystem::remove would delete an empty folder
    // without an error.
    write_text(dir / "seed.phrase" / "inside", "x");
    write_text(dir / "oracle.devkey", "k");
    ::testing::internal::CaptureStderr();
    remove_plaintext_keys(dir.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("dozez: WARNING — could not remove plaintext seed.phrase: ")) << err;
    EXPECT_EQ(err.find(dir.path().string()), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists(dir / "seed.phrase"));
    EXPECT_FALSE(std::filesystem::exists(dir / "oracle.devkey"));
  }
  {
    TempDir dir;
    write_text(dir / "seed.phrase", "p");
    write_text(dir / "oracle.devkey", "k");
    // With the oracle flag off, its file must survive even though the phrase beside it is deleted.
    remove_plaintext_keys(dir.path(), {.phrase = true, .oracle = false});
    EXPECT_FALSE(std::filesystem::exists(dir / "seed.phrase"));
    EXPECT_TRUE(std::filesystem::exists(dir / "oracle.devkey"));
  }
}
