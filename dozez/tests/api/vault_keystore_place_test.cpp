// A drawn phrase's keystore taking its place as keystore.vk before the answer showing its words
// is written, also when the file system refuses the rename, and what a start does with one that
// did not.
#include <gmock/gmock.h>

#include <mutex>
#include <optional>
#include <utility>

#include "api_fixture.hpp"
#include "store/keystore_files.hpp"
#include "store/layout.hpp"
#include "support/failing_file_calls.hpp"
#include "vault/mint.hpp"
#include "vault_routes_fixture.hpp"

namespace dozez::api::test {
namespace {

using testing::id_at;
using ::testing::HasSubstr;

// A drawn phrase's keystore whose rename into its place, keystore.vk.unshown to keystore.vk, the
// file system refuses a number of times.
class ARefusedPlace : public VaultRoutes {
 protected:
  struct Refusal {
    std::mutex mutex;
    int times = 0;  // to arm with, once the keystore is written; 0: none, -1: every time
    std::optional<testing::FailingFileCalls> failing;

    void arm(const fs::path& unshown) {
      std::lock_guard lock(mutex);
      if (times == 0) return;
      failing.emplace(unshown, testing::FailingCalls{.rename_away = true}, EIO, std::exchange(times, 0));
    }
    void disarm() {
      std::lock_guard lock(mutex);
      failing.reset();
    }
  };

  ApiOptions api_options() override {
    ApiOptions o = VaultRoutes::api_options();
    const fs::path unshown = store::unshown_keystore_path(data());
    o.create_probe = [refusal = refusal_, unshown] { refusal->arm(unshown); };
    o.mint_probe = [refusal = refusal_, unshown](vault::MintStep step) {
      if (step == vault::MintStep::home) refusal->arm(unshown);
    };
    return o;
  }
  void TearDown() override {
    refusal_->disarm();
    VaultRoutes::TearDown();
  }

  std::shared_ptr<Refusal> refusal_ = std::make_shared<Refusal>();
};

const std::string kNotPlaced = "keystore.vk.unshown could not take its place as keystore.vk (Input/output error)";

// The rename used to come after the answer had shown the words, and a refused one was only told on
// the console: the keystore stayed keystore.vk.unshown, a sibling minted before the daemon stopped
// was registered under it, and the next start removed it, saying its words were never shown, so
// that no passphrase opened the Vesk. Now the keystore takes its place before the words leave, a
// refusal is said and tried again, and a keystore that Vesks live under is never removed at a
// start: put in place, or kept under its name while that is refused.
TEST_F(ARefusedPlace, TheRenameIsTriedAgainAndTheVeskUnderItsWordsOpensAfterARestart) {
  refusal_->times = 1;
  ::testing::internal::CaptureStderr();
  const Reply created = create("a long passphrase");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, HasSubstr("dozez: " + kNotPlaced + " — trying again\n"));
  EXPECT_THAT(printed, HasSubstr("dozez: keystore.vk took its place at the next try\n"));
  const std::vector<std::string> words = shown_and_sealed(created, "a long passphrase");
  std::string phrase;
  for (const std::string& w : words) phrase += (phrase.empty() ? "" : " ") + w;

  state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
  ASSERT_TRUE(state_->prebirth()->set_name("Ada"));
  EXPECT_EQ(nlohmann::json::parse(post_json("/v1/prebirth/mint", passphrase_body("")).body),
            (nlohmann::json{{"id", id_at(phrase, 0)}, {"index", 0}, {"sibling", true}}));

  // The daemon started again: the Vesk opens with the passphrase.
  const auto reopened = [&] {
    const auto fresh = AppState::create(data());
    const auto unlocked = run(vault::unlock(fresh, vesk::SecureString("a long passphrase")));
    EXPECT_TRUE(unlocked) << unlocked.error();
    return fresh->find_world(id_at(phrase, 0)) != nullptr;
  };
  ASSERT_TRUE(store::reconcile(data()));
  EXPECT_TRUE(reopened());

  // What an earlier daemon left when the rename failed for good after the words went out: the
  // start tries it again, says so, and keeps it under its name while it is refused.
  fs::rename(store::keystore_path(data()), store::unshown_keystore_path(data()));
  ::testing::internal::CaptureStderr();
  {
    testing::FailingFileCalls failing(store::unshown_keystore_path(data()), {.rename_away = true});
    ASSERT_TRUE(store::reconcile(data()));
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("kept under its name: Vesks registered here live under the recovery phrase it sealed at "));
  EXPECT_FALSE(fs::exists(store::keystore_path(data())));
  EXPECT_TRUE(fs::exists(store::unshown_keystore_path(data())));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store::reconcile(data()));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("dozez: keystore.vk.unshown put in place as keystore.vk"));
  EXPECT_FALSE(fs::exists(store::unshown_keystore_path(data())));
  EXPECT_TRUE(reopened());
}

// Refused whatever the tries, the words are never shown, and nothing sealed or minted under them
// stays: the create and the first mint answer why, and the next one shows the words it seals.
class ARefusedPlaceFor : public ARefusedPlace, public ::testing::WithParamInterface<bool> {};

TEST_P(ARefusedPlaceFor, AnyTryNoWordIsShownAndNothingIsKept) {
  const bool mint = GetParam();
  state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
  ASSERT_TRUE(state_->prebirth()->set_name("Ada"));
  const std::vector<std::string> before = tree();
  const std::string path = mint ? "/v1/prebirth/mint" : "/v1/vault/create";
  refusal_->times = -1;
  ::testing::internal::CaptureStderr();
  const Reply refused = post_json(path, passphrase_body("a long passphrase"));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  refusal_->disarm();

  const std::string why = "could not write keystore: " + kNotPlaced;
  if (mint) {
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(nlohmann::json::parse(refused.body), (nlohmann::json{{"error", why}}));
  } else {
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, why);
  }
  EXPECT_THAT(printed, HasSubstr("dozez: " + kNotPlaced + " — trying again\n"));
  EXPECT_THAT(printed, HasSubstr("dozez: " + kNotPlaced + ", 3 tries — its words are not shown, and nothing "
                                 "sealed or minted under them is kept\n"));
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(get("/v1/vault").body, R"({"state":"setup","migrating":false})");
  EXPECT_FALSE(state_->holds_phrase());
  EXPECT_FALSE(state_->has_worlds());
  EXPECT_EQ(state_->prebirth()->status().name, "Ada");

  shown_and_sealed(post_json(path, passphrase_body("a long passphrase")), "a long passphrase");
}

INSTANTIATE_TEST_SUITE_P(VaultRoutes, ARefusedPlaceFor, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "FirstMint" : "Create");
});

}  // namespace
}  // namespace dozez::api::test
