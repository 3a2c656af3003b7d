#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "store/vesk_settings.hpp"
#include "support/temp_dir.hpp"
#include "vesk/crypto.hpp"

namespace fs = std::filesystem;

namespace dozez {

using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;
using store::StoredSettings;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

StoredSettings sample() {
  StoredSettings s;
  s.preset = "ollama";
  s.base_url = "http://127.0.0.1:11434";
  s.model = "llama3:8b";
  s.spend_mode = "cap";
  s.spend_per_tx_cap = 5000;
  s.spend_daily_cap = 18446744073709551615ull;
  s.electrum_fallback = true;
  s.electrum_fallback_server = "electrum.example:50001";
  s.voice_path = "/data/vesks/v1/voices/1.wav";
  s.voice_enabled = true;
  return s;
}

constexpr const char* kSampleText = R"({
  "preset": "ollama",
  "baseUrl": "http://127.0.0.1:11434",
  "model": "llama3:8b",
  "spendMode": "cap",
  "spendPerTxCap": 5000,
  "spendDailyCap": 18446744073709551615,
  "electrumFallback": true,
  "electrumFallbackServer": "electrum.example:50001",
  "voicePath": "/data/vesks/v1/voices/1.wav",
  "voiceEnabled": true
})";

vesk::keystore::Key test_key() { return store::settings_key(vesk::Bytes(64, 0x42)); }

class SettingsFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "settings.json"; }
  std::optional<StoredSettings> load_text(std::string_view text) {
    write_text(file(), text);
    return store::load_settings(dir.path());
  }
  TempDir dir;
};

}  // namespace

TEST_F(SettingsFileTest, WritesTheKeyFieldsOnlyWhenPresent) {
  ASSERT_TRUE(store::save_settings(dir.path(), sample()));
  EXPECT_EQ(read_text(file()), kSampleText);
  EXPECT_EQ(store::load_settings(dir.path()), sample());

  StoredSettings both = sample();
  both.api_key_enc = "00ff";
  both.api_key = "sk-old";
  ASSERT_TRUE(store::save_settings(dir.path(), both));
  EXPECT_EQ(read_text(file()), R"({
  "preset": "ollama",
  "baseUrl": "http://127.0.0.1:11434",
  "model": "llama3:8b",
  "apiKeyEnc": "00ff",
  "apiKey": "sk-old",
  "spendMode": "cap",
  "spendPerTxCap": 5000,
  "spendDailyCap": 18446744073709551615,
  "electrumFallback": true,
  "electrumFallbackServer": "electrum.example:50001",
  "voicePath": "/data/vesks/v1/voices/1.wav",
  "voiceEnabled": true
})");
  EXPECT_EQ(store::load_settings(dir.path()), both);

  // A newborn's file: the three mind texts and every other field at its default.
  ASSERT_TRUE(store::save_settings(dir.path(), StoredSettings{"", "", "", {}, {}, "", 0, 0,
                                                              false, "", "", false}));
  EXPECT_EQ(read_text(file()), R"({
  "preset": "",
  "baseUrl": "",
  "model": "",
  "spendMode": "",
  "spendPerTxCap": 0,
  "spendDailyCap": 0,
  "electrumFallback": false,
  "electrumFallbackServer": "",
  "voicePath": "",
  "voiceEnabled": false
})");
}

TEST_F(SettingsFileTest, TheFileIsTheOwnersOnly) {
  ASSERT_TRUE(store::save_settings(dir.path(), sample()));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFileTest, AcceptedForms) {
  EXPECT_EQ(store::load_settings(dir.path()), std::nullopt);

  auto minimal = load_text(R"({"model":"m","preset":"anthropic","baseUrl":"https://x"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (StoredSettings{"anthropic", "https://x", "m", {}, {}, "", 0, 0, false, "",
                                      "", false}));

  auto nulls = load_text(
      R"({"preset":"p","baseUrl":"b","model":"m","apiKey":null,"apiKeyEnc":null,"extra":[1,2],)"
      R"("spendmode":"cap","SpendMode":"autonomous"})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->api_key, std::nullopt);
  EXPECT_EQ(nulls->api_key_enc, std::nullopt);
  EXPECT_EQ(nulls->spend_mode, "");
}

TEST_F(SettingsFileTest, ADamagedFileReadsAsNoneAndIsKeptAside) {
  const char* cases[] = {
      R"({"preset":"p","baseUrl":"b"})",
      R"({"preset":"p","baseUrl":"b","model":"m","spendMode":null})",
      R"({"preset":"p","baseUrl":"b","model":"m","spendPerTxCap":-1})",
      R"({"preset":"p","baseUrl":"b","model":"m","spendPerTxCap":2.5})",
      R"({"preset":"p","baseUrl":"b","model":"m","spendDailyCap":18446744073709551616})",
      R"({"preset":"p","baseUrl":"b","model":"m","electrumFallback":"false"})",
      R"({"preset":"p","baseUrl":"b","model":"m","model":"n"})",
      R"({"preset":"p","baseUrl":"b","model":"m","apiKey":7})",
      R"({"preset":"p","baseUrl":"b","model":"m"} trailing)",
      R"({"preset":null,"baseUrl":"b","model":"m"})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_text(text), std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("dozez: settings.json is damaged"));
    EXPECT_EQ(read_text(dir / "settings.json.damaged"), text);
    fs::remove(dir / "settings.json.damaged");
  }
}

TEST_F(SettingsFileTest, ASaveThatCannotWriteSaysSoAndCreatesNothing) {
  ::testing::internal::CaptureStderr();
  auto failed = store::save_settings(dir / "missing", sample());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_THAT(err, ::testing::StartsWith("dozez: cannot persist settings: "));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ApiKey, SealedKeyRoundTrip) {
  const auto key = test_key();
  const std::string api = "sk-ant-🔑-123";
  auto a = store::seal_api_key(key, api);
  auto b = store::seal_api_key(key, api);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(a->size(), 2 * (28 + api.size()));
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(store::open_api_key(key, *a)->view(), api);
  EXPECT_EQ(store::open_api_key(key, *b)->view(), api);

  EXPECT_EQ(store::seal_api_key(key, ""), std::nullopt);

  // Wrong key, not hex, damaged seal, not UTF-8 inside: no key.
  EXPECT_EQ(store::open_api_key(store::settings_key(vesk::Bytes(64, 0x43)), *a), std::nullopt);
  EXPECT_EQ(store::open_api_key(key, "zz" + a->substr(2)), std::nullopt);
  std::string flipped = *a;
  flipped[30] = flipped[30] == '0' ? '1' : '0';
  EXPECT_EQ(store::open_api_key(key, flipped), std::nullopt);
  const auto not_utf8 = store::seal_api_key(key, std::string("\xff\xfe"));
  EXPECT_EQ(store::open_api_key(key, *not_utf8), std::nullopt);
}

TEST(ApiKey, TheSettingsKeyIsTheLabelFollowedByTheSeed) {
  const vesk::Bytes seed(64, 0x42);
  std::string joined = "duze-pantries-cog-r4";
  joined.append(seed.begin(), seed.end());
  EXPECT_EQ(store::settings_key(seed).bytes, vesk::crypto::sha256(vesk::as_bytes(joined)).bytes());
}

TEST(ApiKey, TheSealedFormWinsOverThePlaintext) {
  const auto key = test_key();
  StoredSettings s = sample();
  EXPECT_EQ(store::api_key_of(s, key), "");
  s.api_key = "sk-plain";
  EXPECT_EQ(store::api_key_of(s, key), "sk-plain");
  s.api_key_enc = store::seal_api_key(key, "sk-sealed");
  EXPECT_EQ(store::api_key_of(s, key), "sk-sealed");
  s.api_key_enc = "beef";
  EXPECT_EQ(store::api_key_of(s, key), "");
}

TEST_F(SettingsFileTest, APlaintextKeyIsSealedOnceAndLeavesTheDisk) {
  const auto key = test_key();
  StoredSettings s = sample();
  s.api_key = "sk-plain-secret";
  ASSERT_TRUE(store::save_settings(dir.path(), s));

  auto loaded = store::load_settings(dir.path());
  ASSERT_TRUE(loaded);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store::migrate_api_key(dir.path(), *loaded, key), "sk-plain-secret");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "dozez: migrated plaintext API key → encrypted at rest\n");
  EXPECT_THAT(err, Not(HasSubstr("sk-plain")));

  const std::string text = read_text(file());
  EXPECT_THAT(text, Not(HasSubstr("sk-plain-secret")));
  EXPECT_THAT(text, Not(HasSubstr("\"apiKey\"")));
  auto reread = store::load_settings(dir.path());
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, *loaded);
  ASSERT_TRUE(reread->api_key_enc);
  EXPECT_EQ(store::open_api_key(key, *reread->api_key_enc)->view(), "sk-plain-secret");

  // The next opening finds nothing to convert.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store::migrate_api_key(dir.path(), *reread, key), "sk-plain-secret");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_text(file()), text);
}

TEST_F(SettingsFileTest, APlaintextKeyBesideASealedOneIsRemoved) {
  const auto key = test_key();
  StoredSettings s = sample();
  s.api_key_enc = store::seal_api_key(key, "sk-sealed");
  s.api_key = "sk-stale-plain";
  ASSERT_TRUE(store::save_settings(dir.path(), s));

  auto loaded = store::load_settings(dir.path());
  ASSERT_TRUE(loaded);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store::migrate_api_key(dir.path(), *loaded, key), "sk-sealed");
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(read_text(file()), Not(HasSubstr("sk-stale-plain")));
  EXPECT_EQ(loaded->api_key, std::nullopt);
  EXPECT_EQ(loaded->api_key_enc, s.api_key_enc);  // the sealed form is kept as it was
  EXPECT_EQ(store::load_settings(dir.path()), loaded);
}

TEST_F(SettingsFileTest, APlaintextKeyBesideASealedOneThatDoesNotOpenIsSealedAfresh) {
  const auto key = test_key();
  StoredSettings s = sample();
  s.api_key_enc = "00112233";
  s.api_key = "sk-plain";
  ASSERT_TRUE(store::save_settings(dir.path(), s));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store::migrate_api_key(dir.path(), s, key), "sk-plain");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dozez: migrated plaintext API key → encrypted at rest\n");
  auto reread = store::load_settings(dir.path());
  ASSERT_TRUE(reread && reread->api_key_enc);
  EXPECT_EQ(reread->api_key, std::nullopt);
  EXPECT_EQ(store::open_api_key(key, *reread->api_key_enc)->view(), "sk-plain");
}

TEST_F(SettingsFileTest, AFailedConversionKeepsTheRecordAsItWas) {
  const auto key = test_key();
  StoredSettings s = sample();
  s.api_key = "sk-plain";
  const StoredSettings before = s;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store::migrate_api_key(dir / "missing", s, key), "sk-plain");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("dozez: cannot persist settings: "));
  EXPECT_THAT(err, Not(HasSubstr("migrated")));
  EXPECT_EQ(s, before);
}

}  // namespace dozez
