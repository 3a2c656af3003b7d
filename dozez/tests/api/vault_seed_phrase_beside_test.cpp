// A seed.phrase found beside the keystore at an unlock: removed when it holds the keystore's words
// as a create reads them, otherwise kept owner-only and named for what is known of it.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cctype>
#include <functional>

#include "api_fixture.hpp"
#include "support/unreadable_file.hpp"
#include "vault_routes_fixture.hpp"

namespace dozez::api::test {
namespace {

using testing::kPhrase;
using testing::write_text;

// A seed.phrase left beside a working keystore used to pass without a word: the vault said
// "locked", no error, the unlock answered 200 and the recovery phrase stayed in plain text in the
// data folder. Now it is named before the unlock; the unlock removes it when it holds the
// keystore's words as a create reads them, as a create does, and keeps any other, owner-only,
// naming it for what it holds: the sealed words laid out otherwise (a file the create would not
// have read) used to be named as holding other words, and so did one that could not be read, and
// either kept the mode it had.
struct Beside {
  std::string what;
  std::function<void(const fs::path&)> put;
  std::string said;  // after the file's path; none: removed
};

void PrintTo(const Beside& b, std::ostream* out) { *out << b.what; }

// The keystore's phrase with each word passed through `word` and joined by `between`.
std::string laid_out(const std::function<std::string(const std::string&)>& word, const std::string& between) {
  std::string out;
  for (const std::string& w : vault::phrase_words(kPhrase)) out += (out.empty() ? "" : between) + word(w);
  return out;
}

std::function<void(const fs::path&)> holding(const std::string& content) {
  return [content](const fs::path& file) {
    write_text(file, content);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  };
}

const std::string kKeptTail = " and is left in place — move it out of the data folder and keep its words offline\n";
const std::string kSealedWordsKept = " holds the keystore's recovery phrase, laid out otherwise," + kKeptTail;
const std::string kOtherWordsKept = " does not hold the keystore's recovery phrase" + kKeptTail;

class ASeedPhraseBesideTheKeystore : public VaultRoutes, public ::testing::WithParamInterface<Beside> {};

TEST_P(ASeedPhraseBesideTheKeystore, IsNamedAndGoesAtTheUnlockOnlyWhenItHoldsItsWords) {
  const Beside& c = GetParam();
  seal(kPhrase, "the right passphrase");
  const fs::path file = data() / "seed.phrase";
  c.put(file);
  const std::string sentence = "seed.phrase lies in plain text beside the keystore: " + file.string() +
                               " — the unlock removes it when it holds the keystore's recovery phrase; keep the "
                               "words offline, not in the data folder";
  EXPECT_EQ(nlohmann::json::parse(get("/v1/vault").body),
            (nlohmann::json{{"state", "locked"}, {"migrating", false}, {"error", sentence}}));
  const bool regular = fs::is_regular_file(fs::symlink_status(file));
  const bool readable = regular && ::access(file.c_str(), R_OK) == 0;
  const std::string content = readable ? testing::read_text(file) : "";

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Reply unlocked = unlock("the right passphrase");
  const std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unlocked.status, 200);
  EXPECT_EQ(vault_state(), "unlocked");
  EXPECT_EQ(fs::exists(fs::symlink_status(file)), !c.said.empty());
  if (c.said.empty()) {
    EXPECT_EQ(printed, "");
  } else {
    EXPECT_EQ(printed, "dozez: " + file.string() + c.said);
    if (readable) {
      EXPECT_EQ(testing::read_text(file), content);
    }
    // Owner-only; a link, and what it leads to, as they were.
    if (regular) {
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  for (const std::string& word : vault::phrase_words(kPhrase)) {
    EXPECT_EQ(printed.find(" " + word + " "), std::string::npos) << printed;
  }
  EXPECT_EQ(printed.find("legal winner"), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    VaultRoutes, ASeedPhraseBesideTheKeystore,
    ::testing::Values(
        Beside{"TheKeystoresWords", holding("  " + kPhrase + "\n"), ""},
        Beside{"TheKeystoresWordsWithTwoSpaces", holding(laid_out([](const std::string& w) { return w; }, "  ")),
               kSealedWordsKept},
        Beside{"TheKeystoresWordsInCapitals",
               holding(laid_out(
                   [](std::string w) {
                     for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                     return w;
                   },
                   " ")),
               kSealedWordsKept},
        Beside{"TheKeystoresWordsOnePerLine",
               holding(laid_out([](const std::string& w) { return w; }, "\r\n") + "\n"), kSealedWordsKept},
        Beside{"TheKeystoresWordsAfterAByteOrderMark", holding("\xEF\xBB\xBF" + kPhrase + "\n"),
               kSealedWordsKept},
        Beside{"OtherWords", holding(testing::kOtherPhrase + "\n"), kOtherWordsKept},
        Beside{"TheKeystoresWordsButOne", holding(kPhrase.substr(0, kPhrase.rfind(' ')) + "\n"),
               kOtherWordsKept},
        Beside{"NoPhrase", holding("not a phrase at all"), kOtherWordsKept},
        Beside{"NotRead",
               [](const fs::path& file) { ASSERT_TRUE(testing::put_unreadable(file, kPhrase)); },
               " could not be read (Permission denied)" + kKeptTail},
        Beside{"NotReadForAnIoError",
               [](const fs::path& file) { fs::create_symlink("/proc/self/mem", file); },
               " could not be read (Input/output error)" + kKeptTail}),
    [](const ::testing::TestParamInfo<Beside>& info) { return info.param.what; });

}  // namespace
}  // namespace dozez::api::test
