// Minting: the first Vesk of a machine (bloodline) and its siblings, with the refusals, the
// account indexes a newborn may take, and what a failed mint leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "store/files.hpp"
#include "store/graveyard.hpp"
#include "store/keystore_files.hpp"
#include "store/vesk_settings.hpp"
#include "store/vesk_state.hpp"
#include "vault/create_unlock.hpp"
#include "vault/key_bundle.hpp"
#include "vault/mint.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/keystore.hpp"
#include "support/keystore_file.hpp"
#include "support/lock_access.hpp"
#include "support/scripted_node.hpp"
#include "fakes/fake_electrum.hpp"
#include "world/support.hpp"

namespace dozez::vault {
namespace {

namespace fs = std::filesystem;
namespace keystore = vesk::keystore;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using testing::id_at;
using testing::kOtherPhrase;
using testing::kPhrase;
using testing::parsed;
using testing::read_text;
using testing::row_at;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_text;

constexpr keystore::KdfParams kCheap{.m_cost = 64, .t_cost = 1, .p_cost = 1};
const std::string kPassphrase = "a long passphrase";

// The first block's header (version 1, its merkle root, time, bits and nonce), as an Electrum
// server announces a tip.
const std::string kGenesisHeader =
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f617fc81bc"
    "3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c";

class Mint : public testing::DataDirTest {
 public:
  void SetUp() override {
    DataDirTest::SetUp();
    choose_mind_and_name();
  }

  // What the owner settles before each mint: a successful mint clears it.
  void choose_mind_and_name() {
    state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
    ASSERT_TRUE(state_->prebirth()->set_name("  Ada \t"));
  }
  // An empty data directory, the daemon's state made afresh on it, and the mind and name settled.
  void start_afresh() {
    fs::remove_all(data());
    state_ = AppState::create(data());
    SetUp();
  }
  // A name no route would store, for the mint's own check.
  void force_name(std::optional<std::string> name) {
    testing::LockAccess::prebirth(*state_->prebirth()).lock()->name = std::move(name);
  }

  // The mint's answer as the route sends it, and its words taken as shown.
  Json mint(const std::string& passphrase = kPassphrase) {
    auto minted = run(vault::mint(state_, PassphraseBody{vesk::SecureString(passphrase)}, kCheap));
    if (minted && minted->handover) run(vault::Handover::settle(minted->handover, true));
    return minted ? minted->to_json() : error(minted.error().message());
  }
  std::expected<BootReport, VaultError> unlock(const std::string& phrase = kPhrase) {
    return run(boot_worlds(state_, vesk::SecureString(phrase), std::nullopt));
  }
  Json error(std::string_view text) { return Json{{"error", std::string(text)}}; }
  world::WorldPtr loaded(const std::string& id) { return state_->find_world(id); }
  // The bundle sealed in the keystore.
  KeyBundle sealed_bundle() {
    auto file = keystore::from_file_bytes(*store::read_keystore(data()));
    auto plain = keystore::decrypt(vesk::as_bytes(kPassphrase), *file);
    return *KeyBundle::deserialize(*plain);
  }
  // Everything under the data directory, for "nothing was written".
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(data())) {
      out.push_back(fs::relative(e.path(), data()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<AppState> state_ = AppState::create(data());
};

TEST_F(Mint, TheFirstMintFoundsTheBloodlineAndShowsItsWordsOnce) {
  const auto before = std::chrono::system_clock::now();
  const Json answer = mint();
  ASSERT_TRUE(answer.contains("seed")) << answer.dump();
  ASSERT_EQ(answer.size(), 1u);
  const Json& words = answer["seed"];
  ASSERT_EQ(words.size(), 24u);
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w.get<std::string>();

  const KeyBundle bundle = sealed_bundle();
  EXPECT_EQ(bundle.seed_phrase.view(), text);
  EXPECT_TRUE(bundle.oracle_key_hex.empty());

  const auto phrase = parsed(text);
  const std::string id =
      vesk::identity::fingerprint(vesk::seed::derive_key(phrase, 0, "")->public_key()).hex();
  EXPECT_EQ(store::load_registry(data()), (std::vector<store::VeskEntry>{{id, 0, false}}));

  const auto first = store::load_state(vesk_folder(id));
  EXPECT_EQ(first.name, "Ada");
  EXPECT_TRUE(first.ceremony_done);
  EXPECT_FALSE(first.anchored);
  // Its creation, from which a node that never saw it is shown its past.
  const auto seconds = [](auto t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  EXPECT_GE(first.created_at, seconds(before));
  EXPECT_LE(first.created_at, seconds(std::chrono::system_clock::now()));

  EXPECT_EQ(state_->vault_state().state, VaultState::Unlocked);
  EXPECT_EQ(state_->phrase()->view(), text);
  auto world = loaded(id);
  ASSERT_NE(world, nullptr);
  EXPECT_EQ(world->state().lock()->keys.oracle_key, *derive_oracle(phrase, 0));
  // The next newborn starts from a fresh conversation.
  EXPECT_EQ(state_->prebirth()->status(), (prebirth::PrebirthStatus{false, false, std::nullopt}));
}

// Each newborn keeps the chain's tip its node shows beside its creation by the machine's clock:
// where its past begins for a node that never watched it, however far that clock ran ahead of the
// network's. A node that does not answer so (stopping, gone), or a chain mode without a node,
// gives none, and the mint goes on without it.
TEST_F(Mint, EachNewbornKeepsTheTipItsNodeShows) {
  using Stopping = testing::ScriptedNode::Stopping;
  testing::ScriptedNode node;
  node.mine();
  use_node_mode(node.conf());
  const Json first = mint();
  ASSERT_TRUE(first.contains("seed")) << first.dump();
  std::string words;
  for (const auto& w : first["seed"]) words += (words.empty() ? "" : " ") + w.get<std::string>();
  const std::string first_id = id_at(words, 0);
  EXPECT_EQ(store::load_state(vesk_folder(first_id)).created_height, std::optional<std::uint64_t>(101));
  EXPECT_EQ(store::load_state(vesk_folder(first_id)).created_hash, node.hash_at(101));

  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"the node two blocks on", [&] { node.mine(); node.mine(); }, true},
      {"the node stopping", [&] { node.stopping(Stopping::rejecting); }, false},
      {"the node gone", [&] { node.stopping(Stopping::closed); }, false},
      {"the simulated chain", [&] {
         node.stopping(Stopping::no);
         chain_.emplace("VESKS_CHAIN", std::string("sim"));
       }, false},
  };
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    c.arrange();
    choose_mind_and_name();
    const Json sibling = mint();
    ASSERT_EQ(sibling.value("index", -1), static_cast<int>(i + 1)) << sibling.dump();
    const auto state = store::load_state(vesk_folder(sibling["id"].get<std::string>()));
    EXPECT_EQ(state.name, "Ada");
    EXPECT_GT(state.created_at, 0u);
    EXPECT_EQ(state.created_height, c.kept ? std::optional<std::uint64_t>(node.tip()) : std::nullopt);
    EXPECT_EQ(state.created_hash, c.kept ? std::optional(node.hash_at(node.tip())) : std::nullopt);
  }

  // An Electrum server announces its tip's height and header, whose hash is kept; one that does not
  // answer gives none.
  fakes::FakeElectrum electrum;
  electrum.answer("blockchain.headers.subscribe", {{"height", 840'000}, {"hex", kGenesisHeader}});
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "an Electrum server" : "an Electrum server that is gone");
    use_electrum_mode(answers ? electrum.address() : fakes::refused_address());
    choose_mind_and_name();
    const Json sibling = mint();
    ASSERT_TRUE(sibling.contains("id")) << sibling.dump();
    const auto state = store::load_state(vesk_folder(sibling["id"].get<std::string>()));
    EXPECT_EQ(state.created_height, answers ? std::optional<std::uint64_t>(840'000) : std::nullopt);
    EXPECT_EQ(state.created_hash,
              answers ? std::optional<std::string>("000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f")
                      : std::nullopt);
  }
}

// A first mint over Vesks whose keystore and phrase were gone used to draw a new phrase, replace
// the registry with its newborn's row and leave the older Vesks' folders unregistered: once the new
// keystore stood, their phrase could not be put back by any way the daemon offers. It is refused
// as the create refuses it, and nothing is written.
TEST_F(Mint, AFirstMintOverVesksWithoutTheirKeystoreOrPhraseIsRefused) {
  struct Case {
    std::string what;
    std::function<void(Mint&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a Vesk minted here, its keystore removed",
       [](Mint& t) {
         ASSERT_TRUE(t.mint().contains("seed"));
         t.state_ = AppState::create(t.data());  // the daemon started again
         fs::remove(store::keystore_path(t.data()));
         t.choose_mind_and_name();
       }},
      {"registered Vesks without their folders",
       [](Mint& t) { t.save_rows({row_at(kOtherPhrase, 0), row_at(kOtherPhrase, 1)}); }},
      {"an older layout's state", [](Mint& t) { write_text(t.data() / "state.json", "{}"); }},
      {"an older layout's memory", [](Mint& t) { write_text(t.data() / "memory.vmem", "VMEM1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    c.arrange(*this);
    const auto before = tree();
    const std::string registry = fs::exists(data() / "vesks.json") ? read_text(data() / "vesks.json") : "";
    EXPECT_EQ(mint(), error(kOrphanedVesks));
    EXPECT_EQ(tree(), before);
    if (!registry.empty()) {
      EXPECT_EQ(read_text(data() / "vesks.json"), registry);
    }
    EXPECT_FALSE(state_->holds_phrase());
    EXPECT_EQ(state_->vault_state().state, VaultState::Setup);
    // The conversation stays for the mint that follows the way back.
    EXPECT_TRUE(state_->prebirth()->status().has_mind);
  }

  // A registry emptied by the last melt orphans nothing: the first mint founds a bloodline.
  start_afresh();
  save_rows({});
  ASSERT_TRUE(mint().contains("seed"));
  const auto rows = store::load_registry(data());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].index, 0u);
}

TEST_F(Mint, RefusesBeforeWritingAnything) {
  struct Case {
    const char* what;
    std::function<void(Mint&)> arrange;
    std::string passphrase;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"seven characters", [](Mint&) {}, "1234567", kPassphraseTooShort},
      {"no mind",
       [](Mint& t) {
         t.state_->prebirth()->clear();
         ASSERT_TRUE(t.state_->prebirth()->set_name("Ada"));
       },
       kPassphrase, kNoMindOrName},
      {"no name", [](Mint& t) { t.force_name(std::nullopt); }, "x", kNoMindOrName},
      {"a blank name", [](Mint& t) { t.force_name(" \u00a0\n"); }, kPassphrase, kUnnamed},
      // An older installation's phrase must be carried over, not orphaned by a new bloodline.
      {"a legacy phrase", [](Mint& t) { write_text(t.data() / "seed.phrase", kPhrase); },
       kPassphrase, kLegacyPhrasePresent},
      {"a damaged registry", [](Mint& t) { write_text(t.data() / "vesks.json", "{"); }, kPassphrase,
       "vesks.json is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    c.arrange(*this);
    const auto before = tree();
    const Json answer = mint(c.passphrase);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_THAT(answer["error"].get<std::string>(), StartsWith(std::string(c.expected)));
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(state_->holds_phrase());
  }
}

TEST_F(Mint, CountsPassphraseCharactersNotBytes) {
  EXPECT_TRUE(mint("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9").contains("seed"));
}

TEST_F(Mint, ALockedVaultIsRefused) {
  write_text(data() / "keystore.vk", testing::unopened_keystore());
  EXPECT_EQ(mint(), error(kHasBloodline));
  EXPECT_EQ(mint("abc"), error(kPassphraseTooShort));
}

// In the node mode without a node configuration the first mint used to end the process after
// sealing a keystore whose words the owner never saw.
TEST_F(Mint, AFirstMintWhoseWorldCannotOpenLeavesNoKeystore) {
  use_node_mode(root_.path() / "missing.conf");
  const auto before = tree();
  const Json answer = mint();
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr("VESKS_CHAIN=node but backend failed"));
  EXPECT_FALSE(store::keystore_exists(data()));
  EXPECT_EQ(tree(), (std::vector<std::string>{"vesks"}));
  EXPECT_EQ(before, std::vector<std::string>{});
  EXPECT_EQ(state_->vault_state().state, VaultState::Setup);
}

TEST_F(Mint, AFailedFirstMintPutsTheRegistryBack) {
  use_node_mode(root_.path() / "missing.conf");
  // Emptied by the last melt.
  save_rows({});
  const std::string registry = read_text(data() / "vesks.json");
  ASSERT_TRUE(mint().contains("error"));
  EXPECT_EQ(read_text(data() / "vesks.json"), registry);
}

TEST_F(Mint, ASiblingTakesTheIndexAfterTheHighest) {
  save_rows({row_at(kPhrase, 0), row_at(kPhrase, 1), row_at(kPhrase, 5)});
  ASSERT_TRUE(unlock());
  const Json answer = mint();
  const std::string id = id_at(kPhrase, 6);
  EXPECT_EQ(answer, (Json{{"id", id}, {"index", 6}, {"sibling", true}}));
  EXPECT_EQ(answer.dump(), R"({"id":")" + id + R"(","index":6,"sibling":true})");

  EXPECT_EQ(store::load_registry(data()).back(), (store::VeskEntry{id, 6, false}));
  auto world = loaded(id);
  ASSERT_NE(world, nullptr);
  EXPECT_EQ(world->state().lock()->keys.oracle_key, *derive_oracle(parsed(kPhrase), 6));
  EXPECT_EQ(state_->phrase()->view(), kPhrase);
  EXPECT_EQ(store::load_state(vesk_folder(id)).name, "Ada");
}

TEST_F(Mint, ASiblingOfAnEmptyRegistryTakesIndexZero) {
  ASSERT_TRUE(unlock());
  EXPECT_EQ(mint(), (Json{{"id", id_at(kPhrase, 0)}, {"index", 0}, {"sibling", true}}));
}

// A newborn at a melted Vesk's index would inherit its keys, address and grave.
TEST_F(Mint, ASiblingNeverTakesTheKeysOfAMeltedOrOrphanedVesk) {
  save_rows({row_at(kPhrase, 0)});
  ASSERT_TRUE(unlock());
  store::bury(data(), store::GraveRecord{id_at(kPhrase, 1), "Gone", "", "", std::nullopt, "d", 9},
              "");
  // A folder without a row in which a Vesk has lived.
  fs::create_directories(vesk_folder(id_at(kPhrase, 2)));
  write_text(vesk_folder(id_at(kPhrase, 2)) / "memory.vmem", "VMEM1");
  EXPECT_EQ(mint()["index"], 3);
  choose_mind_and_name();
  EXPECT_EQ(mint()["index"], 4);
  EXPECT_EQ(read_text(vesk_folder(id_at(kPhrase, 2)) / "memory.vmem"), "VMEM1");
}

// A mint that crashed between its newborn's home and its row used to leave the folder for ever
// and the next mint skipped that account.
TEST_F(Mint, AMintAfterACrashBetweenItsHomeAndItsRowCompletesThatHome) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& home)> crash;
  };
  const std::vector<Case> cases = {
      {"right after the folder", [](const fs::path&) {}},
      {"after its state", [](const fs::path& home) { write_text(home / "state.json", "{\"na"); }},
      {"after both files, a temporary file left",
       [](const fs::path& home) {
         ASSERT_TRUE(write_newborn_home(home.parent_path().parent_path(), parsed(kPhrase),
                                        home.filename().string(), "Earlier", {"p", "b", "m", ""}));
         write_text(store::atomic_temp_path(home / "settings.json", 1, 0), "{");
       }},
  };
  const std::string id = id_at(kPhrase, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    state_ = AppState::create(data());
    SetUp();
    save_rows({row_at(kPhrase, 0)});
    ASSERT_TRUE(unlock());
    fs::create_directories(vesk_folder(id));
    c.crash(vesk_folder(id));

    EXPECT_EQ(mint(), (Json{{"id", id}, {"index", 1}, {"sibling", true}}));
    EXPECT_EQ(store::load_registry(data()),
              (std::vector<store::VeskEntry>{row_at(kPhrase, 0), {id, 1, false}}));
    EXPECT_EQ(store::load_state(vesk_folder(id)).name, "Ada");
    EXPECT_EQ(store::load_settings(vesk_folder(id))->model, "gpt");
    auto world = loaded(id);
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(world->account(), 1u);
    EXPECT_EQ(world->state().lock()->vesk.name, "Ada");
  }
}

TEST_F(Mint, ASiblingIsRefusedOverADamagedRegistry) {
  save_rows({row_at(kPhrase, 0)});
  ASSERT_TRUE(unlock());
  write_text(data() / "vesks.json", "[oops");
  const auto before = tree();
  const Json answer = mint();
  ASSERT_TRUE(answer.contains("error"));
  EXPECT_THAT(answer["error"].get<std::string>(), StartsWith("vesks.json is damaged"));
  EXPECT_EQ(tree(), before);
}

TEST_F(Mint, ASiblingNeedsANameAndAHeldPhrase) {
  save_rows({row_at(kPhrase, 0)});
  ASSERT_TRUE(unlock());
  force_name("   ");
  EXPECT_EQ(mint(), error(kUnnamed));
}

TEST_F(Mint, ASiblingWhoseWorldCannotOpenStaysRegisteredForTheNextBoot) {
  save_rows({row_at(kPhrase, 0)});
  ASSERT_TRUE(unlock());
  use_node_mode(root_.path() / "missing.conf");
  const Json answer = mint();
  ASSERT_TRUE(answer.contains("error"));
  EXPECT_THAT(answer["error"].get<std::string>(),
              StartsWith(std::string(kWorldNotOpened) + "VESKS_CHAIN=node but backend failed"));
  const std::string id = id_at(kPhrase, 1);
  EXPECT_EQ(store::load_registry(data()).back(), (store::VeskEntry{id, 1, false}));
  EXPECT_TRUE(fs::exists(vesk_folder(id) / "state.json"));
  EXPECT_EQ(loaded(id), nullptr);
  // The registered newborn took the conversation with it: a retry mints nothing more.
  EXPECT_EQ(mint(), error(kNoMindOrName));
  EXPECT_EQ(store::load_registry(data()).size(), 2u);
}

TEST(NewbornHome, SealsTheApiKeyUnderTheSettingsKey) {
  TempDir dir;
  const auto phrase = parsed(kPhrase);
  const auto seed = vesk::seed::to_seed(phrase, "");
  const auto key = store::settings_key(seed.view());

  ASSERT_TRUE(write_newborn_home(dir.path(), phrase, "aaaa0001", "Ada",
                                 {"openai", "http://mind", "gpt", "sk-secret"}));
  const fs::path home = dir.path() / "vesks" / "aaaa0001";
  const std::string file = read_text(home / "settings.json");
  EXPECT_THAT(file, Not(HasSubstr("sk-secret")));
  EXPECT_THAT(file, Not(HasSubstr("\"apiKey\"")));
  const auto settings = store::load_settings(home);
  ASSERT_TRUE(settings && settings->api_key_enc);
  EXPECT_EQ(settings->api_key_enc->size(), 2 * (28 + std::string("sk-secret").size()));
  EXPECT_EQ(store::open_api_key(key, *settings->api_key_enc)->view(), "sk-secret");
  EXPECT_EQ(settings->preset, "openai");
  EXPECT_EQ(settings->base_url, "http://mind");
  EXPECT_EQ(settings->model, "gpt");
  EXPECT_EQ(settings->spend_mode, "");
  EXPECT_FALSE(settings->voice_enabled);

  ASSERT_TRUE(write_newborn_home(dir.path(), phrase, "aaaa0002", "Bo", {"p", "b", "m", ""}));
  EXPECT_THAT(read_text(dir.path() / "vesks" / "aaaa0002" / "settings.json"),
              Not(HasSubstr("apiKeyEnc")));
}

TEST(NewbornHome, FailsWhenItsFilesCannotBeWritten) {
  TempDir dir;
  write_text(dir / "vesks", "a file where the folder belongs");
  EXPECT_FALSE(write_newborn_home(dir.path(), parsed(kPhrase), "aaaa0001", "Ada", {}));
}

}  // namespace
}  // namespace dozez::vault
