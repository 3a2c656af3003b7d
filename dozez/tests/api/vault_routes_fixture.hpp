#pragma once
// The vault routes served as the daemon serves them, with what their tests share: the requests
// that carry a passphrase, the vault's state as GET /v1/vault says it, and what a create sealed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "vault/create_unlock.hpp"
#include "vault/key_bundle.hpp"
#include "vault/keystore_writer.hpp"

namespace dozez::api::test {
// In each test file's own unnamed namespace (a unity build compiles several together).
namespace {

namespace fs = std::filesystem;

std::string passphrase_body(const std::string& passphrase) {
  return nlohmann::json{{"passphrase", passphrase}}.dump();
}

class VaultRoutes : public ApiTest {
 protected:
  // Read once the request has settled: a drawn phrase's keystore in its place.
  Reply post_json(const std::string& path, const std::string& body) {
    const Reply r = ApiTest::post_json(path, body);
    settled();
    return r;
  }
  Reply create(const std::string& passphrase) {
    return post_json("/v1/vault/create", passphrase_body(passphrase));
  }
  Reply unlock(const std::string& passphrase) {
    return post_json("/v1/vault/unlock", passphrase_body(passphrase));
  }
  std::string vault_state() { return nlohmann::json::parse(get("/v1/vault").body)["state"]; }

  // A keystore sealing `phrase` under `passphrase`, as an earlier create would have left it.
  void seal(const std::string& phrase, const std::string& passphrase,
            vesk::keystore::KdfParams kdf = kCheapKdf) {
    auto written = vault::write_keystore_blocking(
        data(), passphrase, vault::KeyBundle{vesk::SecureString(phrase), vesk::SecureString()}, kdf);
    ASSERT_TRUE(written) << written.error();
  }

  // The 24 words an answer showed, checked to be those the keystore seals under `passphrase`, and
  // the vault open; none when the answer shows no such words.
  std::vector<std::string> shown_and_sealed(const Reply& answer, const std::string& passphrase) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto words = nlohmann::json::parse(answer.body).at("seed").get<std::vector<std::string>>();
    EXPECT_EQ(words.size(), 24u);
    auto sealed = run(vault::unlock_vault(data(), vesk::SecureString(passphrase)));
    EXPECT_TRUE(sealed) << sealed.error();
    if (sealed) {
      EXPECT_EQ(vault::phrase_words(sealed->phrase.view()), words);
    }
    EXPECT_EQ(vault_state(), "unlocked");
    return words;
  }

  bool loaded(const std::string& id) { return state_->find_world(id) != nullptr; }

  // Every entry under the data directory but an empty "vesks", and the simulated chain's books,
  // which noted the newborn's address as a chain would (nobody holds its keys): "nothing was kept".
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(data())) {
      const fs::path name = fs::relative(e.path(), data());
      if (name == "vesks" && fs::is_empty(e.path())) continue;
      if (name == "sim-ledger.json") continue;
      out.push_back(name.string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace
}  // namespace dozez::api::test
