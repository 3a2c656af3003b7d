/*
 * Runs the creating and unlocking of a vault against real files in a temporary folder. The fixture
 * drives both flows to their end on a small runtime, and create() also puts a newly drawn phrase's
 * keystore in its place, which has to happen before an unlock can find it. Most tests prepare the
 * folder, run a flow and then check the answer together with the files left behind, because a
 * refusal must change nothing. Payloads that the normal writer would not produce are sealed
 * directly with seal_raw().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "store/keystore_files.hpp"
#include "support/keystore_file.hpp"
#include "support/phrase.hpp"
#include "support/temp_dir.hpp"
#include "vault/create_unlock.hpp"
#include "vault/keystore_writer.hpp"
#include "vesk/keystore.hpp"
#include "vesk/seed.hpp"

using namespace dozez::vault;
using dozez::testing::kTestPhrase;
using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;
namespace fs = std::filesystem;
namespace keystore = vesk::keystore;

namespace {

// A small cost keeps key derivation quick. The round-trip test below uses the real default
// instead.
constexpr keystore::KdfParams kCheap{.m_cost = 64, .t_cost = 1, .p_cost = 1};

// Two lowercase digits a byte, the high half first: the byte 0xAB gives "ab".
std::string key_hex(const vesk::SecretKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : key.view()) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

class VaultFlows : public ::testing::Test {
 protected:
  using Result = std::expected<OpenedVault, VaultError>;

  // A drawn phrase's keystore takes its place, as before the answer showing its words.
  Result create(std::string_view passphrase, keystore::KdfParams kdf = kCheap) {
    // The flow is a task, so it is run on the runtime to its end, with two minutes as the limit.
    Result created = dozez::fakes::run_for(
        rt_, create_vault(dir_.path(), vesk::SecureString(passphrase), kdf), std::chrono::minutes(2));
    if (created && created->drawn) {
      EXPECT_TRUE(dozez::store::place_unshown_keystore(dir_.path()));
    }
    return created;
  }
  Result unlock(std::string_view passphrase) {
    return dozez::fakes::run_for(rt_, unlock_vault(dir_.path(), vesk::SecureString(passphrase)),
                                 std::chrono::minutes(2));
  }
  // Seals `payload` as the keystore, bypassing the bundle writer. White space after it, which
  // the bundle's reader skips, makes it as long as the 24 words of any keystore at least.
  void seal_raw(std::string_view passphrase, std::string_view payload) {
    std::string padded(payload);
    // The larger of the two lengths is taken, so a long payload is never cut short.
    padded.resize(std::max(padded.size(), dozez::store::shortest_keystore()), ' ');
    auto file = keystore::encrypt(vesk::as_bytes(passphrase), vesk::as_bytes(padded), kCheap);
    ASSERT_TRUE(file);
    const auto bytes = keystore::to_file_bytes(*file);
    write_text(dir_ / "keystore.vk", std::string(bytes.begin(), bytes.end()));
  }

  // Members are destroyed in reverse order, so the runtime goes first, while the folder its tasks
  // work in still exists.
  TempDir dir_;
  dozez::runtime::Runtime rt_{2};
};

}  // namespace

// The only test at the default cost, so it also shows that real keystores open within the limit.
TEST_F(VaultFlows, CreateThenUnlockRoundTripWithTheRealCost) {
  auto created = create("a long passphrase", keystore::kDefaultKdf);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(vesk::seed::parse_phrase(created->phrase.view()));
  ASSERT_TRUE(created->oracle_key);

  const std::string raw = read_text(dir_ / "keystore.vk");
  auto file = keystore::from_file_bytes(vesk::as_bytes(raw));
  ASSERT_TRUE(file);
  // The file carries its own cost settings. unlock() is given none and has to take them from here.
  EXPECT_EQ(file->kdf, keystore::kDefaultKdf);

  auto opened = unlock("a long passphrase");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->phrase.view(), created->phrase.view());
  ASSERT_TRUE(opened->oracle_key);
  EXPECT_EQ(*opened->oracle_key, *created->oracle_key);
}

// Only the last letter of the passphrase differs. The file must stay the same byte for byte, and
// the right passphrase must still open it afterwards.
TEST_F(VaultFlows, WrongPassphraseIsRefusedAndChangesNothing) {
  ASSERT_TRUE(create("a long passphrase"));
  const std::string before = read_text(dir_ / "keystore.vk");
  auto r = unlock("a long passphrasf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VaultError::Kind::WrongPassphrase);
  // A keystore no passphrase opens may be damaged beyond what its layout shows: the way back.
  EXPECT_EQ(r.error().message(),
            "wrong passphrase, or the keystore was tampered with — if no passphrase you know opens it, it may be "
            "damaged: to restore, move it out of the data folder, write the 24 words of your recovery phrase to "
            "seed.phrase there and create the vault again");
  EXPECT_EQ(read_text(dir_ / "keystore.vk"), before);
  EXPECT_TRUE(unlock("a long passphrase"));
}

TEST_F(VaultFlows, PassphraseLengthCountsCharactersAndComesFirst) {
  // With a keystore already present both refusals apply, so the answers show their order: seven
  // characters are told they are too short, and only eight get as far as hearing that a keystore
  // exists.
  write_text(dir_ / "keystore.vk", dozez::testing::unopened_keystore());
  EXPECT_EQ(create("1234567").error().message(), kPassphraseTooShort);
  // Seven characters in fourteen bytes.
  EXPECT_EQ(create("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9").error().message(), kPassphraseTooShort);
  EXPECT_EQ(create("12345678").error().message(), kKeystoreExists);
  fs::remove(dir_ / "keystore.vk");
  // Eight four-byte characters are enough.
  EXPECT_TRUE(create("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"));
  EXPECT_EQ(create("12345678").error().message(), kKeystoreExists);
}

TEST_F(VaultFlows, CreateTakesOverLegacyFilesAndRemovesThem) {
  const auto legacy_key = vesk::SecretKey::generate();
  // The spaces and the newline around the words must not end up in the sealed phrase, which is
  // compared with the bare one below.
  write_text(dir_ / "seed.phrase", "  " + kTestPhrase + "\n");
  // The legacy key file holds the raw bytes of the key, not hex.
  write_text(dir_ / "oracle.devkey", std::string(legacy_key.view().begin(), legacy_key.view().end()));
  ::testing::internal::CaptureStderr();
  auto created = create("a long passphrase");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(created) << created.error();
  // Both files were sealed, so there is nothing to warn about and stderr stays empty.
  EXPECT_EQ(err, "");
  EXPECT_EQ(created->phrase.view(), kTestPhrase);
  EXPECT_EQ(*created->oracle_key, legacy_key);
  EXPECT_FALSE(fs::exists(dir_ / "seed.phrase"));
  EXPECT_FALSE(fs::exists(dir_ / "oracle.devkey"));

  auto opened = unlock("a long passphrase");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->phrase.view(), kTestPhrase);
  EXPECT_EQ(*opened->oracle_key, legacy_key);
}

// A legacy file may be deleted only when its content is in the new keystore. What was not taken
// over has to stay, unchanged, and a key left behind is named on stderr.
TEST_F(VaultFlows, LegacyFilesThatWereNotSealedStayInPlace) {
  struct Case {
    std::string name;
    std::optional<std::string> phrase_file;
    std::optional<std::string> oracle_file;
    bool phrase_taken;
    bool oracle_taken;
  };
  const auto valid_key = vesk::SecretKey::generate();
  const std::string valid_key_bytes(valid_key.view().begin(), valid_key.view().end());
  const std::vector<Case> cases = {
      // The old covenant's key in a form this reader does not know: keep it.
      {"unreadable oracle", kTestPhrase, std::string(40, 'k'), true, false},
      {"zero oracle", kTestPhrase, std::string(32, '\0'), true, false},
      // Without the legacy phrase the legacy key is not used either.
      {"oracle alone", std::nullopt, valid_key_bytes, false, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so neither a keystore nor a leftover file carries over to the
    // next.
    TempDir dir;
    if (c.phrase_file) write_text(dir / "seed.phrase", *c.phrase_file);
    if (c.oracle_file) write_text(dir / "oracle.devkey", *c.oracle_file);
    ::testing::internal::CaptureStderr();
    auto created = dozez::fakes::run_for(
        rt_, create_vault(dir.path(), vesk::SecureString("a long passphrase"), kCheap));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(created) << c.name << ": " << created.error();

    EXPECT_EQ(created->phrase.view() == kTestPhrase, c.phrase_taken) << c.name;
    EXPECT_EQ(*created->oracle_key == valid_key, c.oracle_taken) << c.name;
    // The file remains exactly when there was one and its words were not used. The same rule holds
    // for the key on the next line.
    EXPECT_EQ(fs::exists(dir / "seed.phrase"), c.phrase_file && !c.phrase_taken) << c.name;
    EXPECT_EQ(fs::exists(dir / "oracle.devkey"), c.oracle_file && !c.oracle_taken) << c.name;
    if (c.oracle_file && !c.oracle_taken) {
      EXPECT_EQ(read_text(dir / "oracle.devkey"), *c.oracle_file) << c.name;
      EXPECT_NE(err.find("dozez: plaintext oracle.devkey left in place"), std::string::npos)
          << c.name << ": " << err;
    }
  }
}

// A seed.phrase that does not read refuses the create, whether or not Vesks are registered: the
// owner holds those words, and a phrase sealed in their place would be one nobody was shown. Why
// is said, never the words; nothing is written and both files stay as they were.
TEST_F(VaultFlows, APhraseThatDoesNotReadRefusesTheCreateAndChangesNothing) {
  const auto key = vesk::SecretKey::generate();
  const std::string key_bytes(key.view().begin(), key.view().end());
  // Three words, so the error can say "holds 3 words". The check after it makes sure that the text
  // itself is not repeated.
  write_text(dir_ / "seed.phrase", "not a phrase");
  write_text(dir_ / "oracle.devkey", key_bytes);
  const auto created = create("a long passphrase");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), VaultError::Kind::LegacyPhraseUnread);
  EXPECT_NE(created.error().message().find("holds 3 words"), std::string::npos) << created.error().message();
  EXPECT_EQ(created.error().message().find("not a phrase"), std::string::npos) << created.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "keystore.vk"));
  EXPECT_EQ(read_text(dir_ / "seed.phrase"), "not a phrase");
  EXPECT_EQ(read_text(dir_ / "oracle.devkey"), key_bytes);
}

// An older single-Vesk installation whose seed.phrase is gone used to be carried over under a new
// phrase, which opens none of its memory: it is a Vesk without its phrase, and refused as one.
TEST_F(VaultFlows, AnOlderLayoutWithoutItsPhraseRefusesTheCreate) {
  // Either file alone is enough to mark an older installation.
  for (const std::string file : {"state.json", "memory.vmem"}) {
    TempDir dir;
    write_text(dir / file, "what the older installation kept");
    const auto created = dozez::fakes::run_for(rt_, create_vault(dir.path(), vesk::SecureString("a long passphrase"), kCheap));
    ASSERT_FALSE(created) << file;
    EXPECT_EQ(created.error().message(), kOrphanedVesks) << file;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // Listing the whole folder shows that the refused create added nothing at all, not even a
    // temporary file.
    EXPECT_EQ(names, std::vector<std::string>{file});
  }
}

TEST_F(VaultFlows, FailedSealLeavesLegacyFilesWhereTheyAre) {
  write_text(dir_ / "seed.phrase", kTestPhrase);
  write_text(dir_ / "oracle.devkey", std::string(32, '\x11'));
  // This cost is too low for the key derivation, which fails, so the create stops before anything
  // is sealed. Both legacy files are usable here, and they must outlive the failure because they
  // are still the only copy.
  auto r = create("a long passphrase", {.m_cost = 4, .t_cost = 1, .p_cost = 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), keystore::error_message(keystore::KeystoreError::KeyDerivation));
  EXPECT_TRUE(fs::exists(dir_ / "seed.phrase"));
  EXPECT_TRUE(fs::exists(dir_ / "oracle.devkey"));
  EXPECT_FALSE(fs::exists(dir_ / "keystore.vk"));
}

TEST_F(VaultFlows, UnlockRefusals) {
  EXPECT_EQ(unlock("whatever passphrase").error().message(), kNoKeystore);

  // Three bytes are no complete keystore, so this is reported as damage and not as a wrong
  // passphrase.
  write_text(dir_ / "keystore.vk", "VKS");
  EXPECT_EQ(unlock("whatever passphrase").error().kind(), VaultError::Kind::KeystoreDamaged);

  struct Case {
    std::string payload;
    std::string error;
  };
  // The payload is checked in steps: it must be a bundle with both fields, then the key must be
  // hex, then it must be usable as a key. "abc" has an odd number of digits and "zz" has none, so
  // both stop at the second step. Sixty-six digits are good hex but make 33 bytes, one too many,
  // and stop at the third.
  const std::vector<Case> cases = {
      {"not json", std::string(kPayloadCorrupt)},
      {R"({"seed_phrase":"x"})", std::string(kPayloadCorrupt)},
      {R"({"seed_phrase":"x","oracle_key_hex":"abc"})", std::string(kOracleMalformed)},
      {R"({"seed_phrase":"x","oracle_key_hex":"zz"})", std::string(kOracleMalformed)},
      {R"({"seed_phrase":"x","oracle_key_hex":")" + std::string(64, '0') + "\"}",
       std::string(kSignatureError)},
      {R"({"seed_phrase":"x","oracle_key_hex":")" + std::string(66, '1') + "\"}",
       std::string(kSignatureError)},
  };
  for (const auto& c : cases) {
    // Each case seals over the file of the one before, the first over the damaged file above.
    seal_raw("the passphrase", c.payload);
    auto r = unlock("the passphrase");
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().message(), c.error) << c.payload;
  }
}

TEST_F(VaultFlows, UnlockTakesTheOracleKeyAsStoredOrNone) {
  // The bundle also reads as a JSON array, with its fields by position: the phrase first, then the
  // key.
  seal_raw("the passphrase", R"(["any text",""])");
  auto none = unlock("the passphrase");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->phrase.view(), "any text");  // parsed by the boot, not here
  EXPECT_FALSE(none->oracle_key);

  // 31 bytes of hex: zero bytes go in front.
  const std::string short_hex = std::string(60, '1') + "AB";
  seal_raw("the passphrase", R"({"seed_phrase":"p","oracle_key_hex":")" + short_hex + "\"}");
  auto padded = unlock("the passphrase");
  ASSERT_TRUE(padded) << padded.error();
  ASSERT_TRUE(padded->oracle_key);
  EXPECT_EQ(key_hex(*padded->oracle_key), "00" + std::string(60, '1') + "ab");
}
