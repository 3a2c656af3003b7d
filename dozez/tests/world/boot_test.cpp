// Booting the worlds: the phrase check, the flat-layout migration, rows in order with their
// skips, keeping Worlds that are already loaded, the covenant backfill through a node and an
// Electrum server, publication and the voice lane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "fakes/fake_electrum.hpp"
#include "fakes/fake_node.hpp"
#include "runtime/fatal.hpp"
#include "store/vesk_settings.hpp"
#include "store/vesk_state.hpp"
#include "acts/genesis.hpp"
#include "chain/sim.hpp"
#include "vault/boot.hpp"
#include "sidecar/warm_up.hpp"
#include "world/operations.hpp"
#include "world/support.hpp"

namespace dozez::vault {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::id_at;
using ::testing::IsEmpty;
using testing::kOtherPhrase;
using testing::kPhrase;
using testing::parsed;
using testing::read_text;
using testing::row_at;
using ::testing::StartsWith;
using testing::write_text;

// Boots the vault on a temporary data folder. A test lays down the registry and the files first,
// then calls boot() and checks the report, the printed lines, the loaded Worlds and the vault's
// state.
class Boot : public testing::DataDirTest {
 protected:
  std::expected<BootReport, VaultError> boot(
      const std::string& phrase = kPhrase, std::optional<vesk::SecretKey> legacy = std::nullopt) {
    // Waits until boot_worlds has ended, so what the tests check afterwards is the state at the
    // moment the unlock answers.
    return run(boot_worlds(state_, vesk::SecureString(phrase), std::move(legacy)));
  }
  // Gives nullptr for a row that was skipped, which is how the tests tell an unloaded Vesk.
  world::WorldPtr loaded(const std::string& id) { return state_->find_world(id); }
  bool phrase_held() { return state_->holds_phrase(); }

  // A Vesk that is anchored with a genesis txid and no covenant record.
  void anchored_without_tracker(const std::string& id, const std::string& txid) {
    // The folder has to exist before the state can be saved in it, as no World has been opened
    // here yet.
    fs::create_directories(vesk_folder(id));
    store::PersistState p;
    p.anchored = true;
    p.ceremony_done = true;
    p.mint_txid = txid;
    ASSERT_TRUE(store::save_state(vesk_folder(id), p));
  }

  // A named Vesk whose ceremony is over, never anchored in its files.
  void named_unborn(const std::string& id) {
    fs::create_directories(vesk_folder(id));
    store::PersistState p;
    p.name = "Ada";
    p.ceremony_done = true;
    ASSERT_TRUE(store::save_state(vesk_folder(id), p));
  }

  // Holds the phrase and the Worlds between boots. Booting again on the same object is a second
  // unlock, while a new object on the same folder is a restart.
  std::shared_ptr<AppState> state_ = AppState::create(data());
};

TEST_F(Boot, AnInvalidPhraseHoldsAndOpensNothing) {
  // A valid row is waiting, so the empty result comes from the phrase and not from an empty
  // registry.
  save_rows({row_at(kPhrase, 0)});
  ::testing::internal::CaptureStderr();
  auto report = boot("abandon abandon");
  // The whole output is compared, so no row was even tried after the phrase had failed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dozez: seed invalid — cannot boot\n");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), VaultError::Kind::SeedInvalid);
  EXPECT_EQ(report.error().message(), kBootSeedInvalid);
  EXPECT_FALSE(phrase_held());
  EXPECT_FALSE(state_->has_worlds());
  // The vault stays in Setup, with nothing kept of the refused phrase.
  EXPECT_EQ(state_->vault_state().state, VaultState::Setup);
}

TEST_F(Boot, AnEmptyRegistryHoldsThePhraseQuietly) {
  ::testing::internal::CaptureStdout();
  auto report = boot();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->rows, 0u);
  EXPECT_EQ(state_->phrase()->view(), kPhrase);
  EXPECT_FALSE(state_->has_worlds());
  // The vault is unlocked by the phrase alone and needs no Vesk. A new one can then be made from
  // the phrase it holds.
  EXPECT_EQ(state_->vault_state().state, VaultState::Unlocked);
}

TEST_F(Boot, CarriesTheFlatLayoutIntoAccountZeroWithTheLegacyOracle) {
  store::PersistState old;
  old.name = "Old";
  // A state.json directly in the data folder, with no registry beside it, is what marks the flat
  // layout.
  ASSERT_TRUE(store::save_state(data(), old));
  const std::string id = id_at(kPhrase, 0);
  const auto legacy = vesk::SecretKey::generate();

  ::testing::internal::CaptureStdout();
  auto report = boot(kPhrase, legacy);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("dozez: migrated single-vesk layout into vesks/" + id + "\n"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(fs::exists(data() / "state.json"));
  // The new row has account 0 and its last field set, which says that this Vesk signs with the
  // legacy oracle key and not with a derived one.
  EXPECT_EQ(store::load_registry(data()), (std::vector<store::VeskEntry>{{id, 0, true}}));
  auto world = loaded(id);
  ASSERT_NE(world, nullptr);
  auto s = world->state().lock();
  EXPECT_EQ(s->vesk.name, "Old");
  // The key given to the boot is the one in use. A key derived from the phrase would be another,
  // so the flag in the row is being followed.
  EXPECT_EQ(s->keys.oracle_key, legacy);
}

TEST_F(Boot, AMigratedVeskWithoutItsLegacyOracleIsSkippedAndTheVaultStillUnlocks) {
  ASSERT_TRUE(store::save_state(data(), store::PersistState{}));
  const std::string id = id_at(kPhrase, 0);
  ::testing::internal::CaptureStderr();
  // No legacy key is given, so the migration runs but the row it has just written cannot be
  // opened.
  auto report = boot();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("dozez: " + id +
                        " needs its legacy oracle but the keystore has none — skipping\n"));
  ASSERT_TRUE(report) << report.error();
  // A skipped row is no failed boot: the report is still a success and names the Vesk with its
  // reason.
  EXPECT_EQ(report->opened, 0u);
  EXPECT_THAT(report->skipped, ElementsAre(StartsWith(id + ": ")));
  EXPECT_TRUE(phrase_held());
  EXPECT_FALSE(state_->has_worlds());
  EXPECT_EQ(state_->vault_state().state, VaultState::Unlocked);
  // The migration itself stands: the row and the moved files wait for a keystore with the key.
  EXPECT_EQ(store::load_registry(data()), (std::vector<store::VeskEntry>{{id, 0, true}}));
  EXPECT_TRUE(fs::exists(vesk_folder(id) / "state.json"));
}

TEST_F(Boot, ANonEmptyRegistryIsNeverMigrated) {
  // The registry already has a row, for account 1, so the flat files beside it must stay where
  // they are.
  save_rows({row_at(kPhrase, 1)});
  ASSERT_TRUE(store::save_state(data(), store::PersistState{}));
  auto report = boot();
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(fs::exists(data() / "state.json"));
  EXPECT_EQ(store::load_registry(data()), (std::vector<store::VeskEntry>{row_at(kPhrase, 1)}));
}

TEST_F(Boot, OpensRowsInOrderAndSkipsOnlyTheRowsThatFail) {
  // The id comes from the other phrase. It cannot match what this phrase gives for account 4, and
  // the row is refused on that difference.
  const auto stale = row_at(kOtherPhrase, 4);  // a row of another bloodline
  const auto blocked = row_at(kPhrase, 5);     // a file stands where its folder belongs
  fs::create_directories(data() / "vesks");
  // An ordinary file at the folder's path makes the creation of the folder fail.
  write_text(vesk_folder(blocked.id), "not a folder");
  // Rows that fail stand before, between and after good ones. Account 3 asks for a legacy key that
  // is not there, and the rows 0 and 2 must open although their neighbours do not.
  save_rows({row_at(kPhrase, 3, true), row_at(kPhrase, 0), stale, blocked, row_at(kPhrase, 2)});

  ::testing::internal::CaptureStderr();
  auto report = boot();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report) << report.error();
  EXPECT_THAT(err, HasSubstr(id_at(kPhrase, 3) + " needs its legacy oracle"));
  EXPECT_THAT(err, HasSubstr(stale.id + " does not belong to this recovery phrase — skipping"));
  EXPECT_THAT(err, HasSubstr("dozez: " + blocked.id + " not opened — its folder cannot be made: "));
  // The figures add up: 2 opened and 3 skipped are the 5 rows.
  EXPECT_EQ(report->rows, 5u);
  EXPECT_EQ(report->opened, 2u);
  EXPECT_EQ(report->skipped.size(), 3u);
  EXPECT_NE(loaded(id_at(kPhrase, 0)), nullptr);
  EXPECT_NE(loaded(id_at(kPhrase, 2)), nullptr);
  EXPECT_EQ(loaded(stale.id), nullptr);
  // The stale row was refused before anything was written, so its folder holds no state.
  EXPECT_FALSE(fs::exists(vesk_folder(stale.id) / "state.json"));

  // Each World carries its own account and the oracle key of account + 1,000,000.
  auto world = loaded(id_at(kPhrase, 2));
  EXPECT_EQ(world->account(), 2u);
  EXPECT_EQ(world->state().lock()->keys.oracle_key, *derive_oracle(parsed(kPhrase), 2));
}

// A second unlock used to replace live Worlds, leaving two writers on one Vesk's files.
TEST_F(Boot, UnlockingAgainKeepsTheLoadedWorlds) {
  save_rows({row_at(kPhrase, 0), row_at(kPhrase, 1)});
  ASSERT_TRUE(boot());
  // The pointers are held over the second boot, so the comparison below is about the same objects
  // and not about equal ones.
  auto first0 = loaded(id_at(kPhrase, 0));
  auto first1 = loaded(id_at(kPhrase, 1));

  auto again = boot();
  ASSERT_TRUE(again) << again.error();
  // A kept World counts apart from an opened one, so a second unlock reports 0 opened and 2 kept.
  EXPECT_EQ(again->opened, 0u);
  EXPECT_EQ(again->kept, 2u);
  EXPECT_EQ(loaded(id_at(kPhrase, 0)), first0);
  EXPECT_EQ(loaded(id_at(kPhrase, 1)), first1);
}

TEST_F(Boot, ADamagedRegistryLoadsNothingAndIsLeftAlone) {
  // The JSON breaks off after the first key, so the registry can be found but not parsed.
  write_text(data() / "vesks.json", "[{\"id\":");
  ASSERT_TRUE(store::save_state(data(), store::PersistState{}));  // flat files must not move
  ::testing::internal::CaptureStderr();
  auto report = boot();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("dozez: vesks.json is damaged"));
  ASSERT_TRUE(report) << report.error();
  // Damaged reads as no rows for this boot, but not as empty: an empty registry would have let the
  // flat files be migrated and a new vesks.json written over the old text.
  EXPECT_EQ(report->rows, 0u);
  EXPECT_EQ(read_text(data() / "vesks.json"), "[{\"id\":");
  EXPECT_TRUE(fs::exists(data() / "state.json"));
  EXPECT_TRUE(phrase_held());
  EXPECT_FALSE(state_->has_worlds());
}

// Without a readable node configuration the daemon used to exit, and later the unlock failed
// with the vault locked for good; now the Vesk waits unloaded and the vault unlocks.
TEST_F(Boot, NodeModeWithoutAConfigurationLeavesTheVeskUnloaded) {
  // The file is never made, so the backend cannot be built and the row is skipped with that
  // reason.
  use_node_mode(root_.path() / "missing.conf");
  save_rows({row_at(kPhrase, 0)});
  ::testing::internal::CaptureStderr();
  auto report = boot();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("not opened — VESKS_CHAIN=node but backend failed: cannot read "));
  ASSERT_TRUE(report) << report.error();
  EXPECT_THAT(report->skipped, ElementsAre(HasSubstr("VESKS_CHAIN=node but backend failed")));
  EXPECT_TRUE(phrase_held());
  EXPECT_FALSE(state_->has_worlds());
  EXPECT_EQ(state_->vault_state().state, VaultState::Unlocked);

  // Once the chain is reachable, booting again (an unlock with nothing loaded) opens it.
  chain_.emplace("VESKS_CHAIN", std::string("sim"));
  // The same state boots again without a restart. The row was skipped and not kept, so this time
  // it is opened.
  ASSERT_TRUE(boot());
  EXPECT_NE(loaded(id_at(kPhrase, 0)), nullptr);
}

// Sixty-four hex digits, the length of a real transaction id and of a token category.
const std::string kGenesis = std::string(64, '1');
const std::string kCategory = std::string(64, 'c');

// The token sits in the second output, so a reader has to pass over output 0, which carries no
// tokenData, and must not take its value of 0.5.
Json genesis_answer(Json value, Json token) {
  return {
      {"txid", kGenesis},
      {"vout",
       Json::array({{{"n", 0}, {"value", 0.5}},
                    {{"n", 1}, {"value", std::move(value)}, {"tokenData", std::move(token)}}})}};
}

TEST_F(Boot, BackfillsTheCovenantTrackerFromTheNode) {
  fakes::FakeNode node;
  const fs::path conf = root_.path() / "bitcoin.conf";
  write_node_conf(conf, node.port());
  use_node_mode(conf);
  // The answer for every transaction, unless the rule set further down has its own. The commitment
  // mixes upper and lower case to show that both are read.
  node.answer("getrawtransaction",
              fakes::NodeAnswer::result(genesis_answer(
                  0.00001, {{"category", kCategory}, {"nft", {{"commitment", "0a0B"}}}})));
  const std::string good = id_at(kPhrase, 0);
  const std::string bad = id_at(kPhrase, 1);
  anchored_without_tracker(good, kGenesis);
  anchored_without_tracker(bad, std::string(64, '2'));
  // Only the second Vesk's genesis gets a malformed answer, a number where the outputs belong. For
  // other calls nullopt leaves the answer to the table above.
  node.answer_with([](const fakes::NodeCall& call) -> std::optional<fakes::NodeAnswer> {
    if (call.params.at(0) == std::string(64, '2')) return fakes::NodeAnswer::result({{"vout", 5}});
    return std::nullopt;
  });
  save_rows({row_at(kPhrase, 0), row_at(kPhrase, 1)});

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto report = boot();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report) << report.error();
  EXPECT_THAT(out, HasSubstr("dozez: backfilled covenant tracker from genesis " + kGenesis + "\n"));
  EXPECT_THAT(err, HasSubstr("dozez: could not backfill covenant tracker from genesis " +
                             std::string(64, '2') + "\n"));

  // The watch wallet of a resumed Vesk talks to the node too; only the backfill's calls count.
  std::vector<fakes::NodeCall> calls;
  for (const auto& call : node.calls())
    if (call.method == "getrawtransaction") calls.push_back(call);
  // One call for each Vesk: the bad answer is not asked for again.
  ASSERT_EQ(calls.size(), 2u);
  // The true asks the node for the decoded transaction instead of its raw hex, since the outputs
  // are read from JSON.
  EXPECT_EQ(calls[0].params, Json::array({kGenesis, true}));
  // The call goes to the node itself and not to a wallet, as a transaction can be looked up
  // without one.
  EXPECT_EQ(calls[0].wallet, std::nullopt);

  auto world = loaded(good);
  ASSERT_NE(world, nullptr);
  // 0.00001 BCH is 1,000 satoshis and "0a0B" becomes the bytes 0a and 0b. On disk the commitment
  // is written back in lower case.
  EXPECT_EQ(world->state().lock()->onchain.covenant,
            (world::CovenantTracker{kGenesis, kCategory, {0x0a, 0x0b}, 1000}));
  EXPECT_EQ(store::load_state(vesk_folder(good)).covenant_commitment, "0a0b");
  // A bad answer fails only its own row: that World is published without a record.
  auto other = loaded(bad);
  ASSERT_NE(other, nullptr);
  // The failure leaves the record empty both in memory and on disk, so a later boot finds it still
  // to be filled.
  EXPECT_FALSE(other->state().lock()->onchain.covenant);
  EXPECT_EQ(store::load_state(vesk_folder(bad)).covenant_txid, std::nullopt);
}

TEST_F(Boot, BackfillsTheCovenantTrackerFromAnElectrumServer) {
  fakes::FakeElectrum server;
  use_electrum_mode(server.address());
  // This token has no nft part, so the record gets an empty commitment, and 0.000015 BCH gives
  // 1,500 satoshis.
  server.answer("blockchain.transaction.get", genesis_answer(0.000015, {{"category", kCategory}}));
  const std::string id = id_at(kPhrase, 0);
  anchored_without_tracker(id, kGenesis);
  save_rows({row_at(kPhrase, 0)});

  ASSERT_TRUE(boot());
  EXPECT_EQ(loaded(id)->state().lock()->onchain.covenant,
            (world::CovenantTracker{kGenesis, kCategory, {}, 1500}));
  bool asked = false;
  // The server keeps each request as one line of JSON. The World asks for other things as well, so
  // only the lookup of the transaction is compared.
  for (const auto& line : server.lines()) {
    const Json request = Json::parse(line);
    if (request.at("method") == "blockchain.transaction.get") {
      asked = true;
      EXPECT_EQ(request.at("params"), Json::array({kGenesis, true}));
    }
  }
  EXPECT_TRUE(asked);
}

TEST_F(Boot, TheSimulatedChainCannotBackfill) {
  const std::string id = id_at(kPhrase, 0);
  anchored_without_tracker(id, kGenesis);
  save_rows({row_at(kPhrase, 0)});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(boot());
  // The simulated chain has no such transaction to hand out. The failure is printed, and the World
  // is published without the record.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("could not backfill covenant tracker from genesis " + kGenesis));
  EXPECT_NE(loaded(id), nullptr);
}

// A Vesk whose files were restored from before its genesis: the unlock answers once the Vesk has
// found its identity on the chain (here the simulated chain's ledger, carried over with the data
// folder), so it never shows itself unborn.
TEST_F(Boot, TheUnlockAnswersWithARestoredVeskCaughtUpWithTheChain) {
  const std::string id = id_at(kPhrase, 0);
  named_unborn(id);
  // Taken before the first boot, so it is the state of a Vesk that has never been on the chain.
  const std::string before = read_text(vesk_folder(id) / "state.json");
  save_rows({row_at(kPhrase, 0)});
  ASSERT_TRUE(boot());
  auto world = loaded(id);
  ASSERT_NE(world, nullptr);
  // The mint is paid from the operating address, so the address needs coins first.
  ASSERT_TRUE(chain::fund_if_simulated(*world->chain(), world->state().lock()->wallet.address, 80'000));
  run(acts::mint_genesis(world));
  const auto genesis = world->state().lock()->vesk.mint_txid;
  ASSERT_TRUE(genesis) << "the genesis went through";
  // The old World is retired and let go before the file is put back. Its tasks could otherwise go
  // on beside the new World, on the same folder.
  world->retired().store(true);
  world.reset();

  // The backup's state.json, the ledger as the chain left it.
  write_text(vesk_folder(id) / "state.json", before);
  // A new state holds no Worlds, so the next boot has to open the row from its files and cannot
  // keep the loaded one.
  state_ = AppState::create(data());
  ASSERT_TRUE(boot());
  world = loaded(id);
  ASSERT_NE(world, nullptr);
  EXPECT_TRUE(world->state().lock()->vesk.anchored) << "caught up before the unlock answered";
  // The txid can only have come from the ledger, because the restored file does not hold it.
  EXPECT_EQ(world->state().lock()->vesk.mint_txid, genesis);
  // Ends the World's tasks before the test's folder goes away.
  world->retired().store(true);
}

// A node that cannot be reached holds no unlock up: the catch-up asks again later, behind it.
TEST_F(Boot, AChainThatCannotBeAskedDoesNotHoldTheUnlockUp) {
  const fs::path conf = root_.path() / "bitcoin.conf";
  write_node_conf(conf, 9);  // nothing listens there
  use_node_mode(conf);
  const std::string id = id_at(kPhrase, 0);
  named_unborn(id);
  save_rows({row_at(kPhrase, 0)});
  ::testing::internal::CaptureStderr();
  // Measured on the real clock, since the wait in question is that of the unlock itself.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(boot());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const auto world = loaded(id);
  ASSERT_NE(world, nullptr);
  // The World is loaded and usable but still marked as not caught up. As long as that lasts, no
  // allowance is taken and no mint is proposed.
  EXPECT_FALSE(world->state().lock()->birth.caught_up) << "the catch-up goes on behind the unlock";
  world->retired().store(true);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("up with the chain failed"));
}

// Checks the reader on its own, without a chain or a boot: the JSON of a transaction goes in, and
// a tracker or nothing comes out.
TEST(TrackerFromGenesis, ReadsTheFirstTokenOutputByTheValueRules) {
  struct Case {
    const char* what;
    Json answer;
    std::optional<world::CovenantTracker> expected;
  };
  const auto tracker = [](vesk::Bytes commitment, std::uint64_t sats) {
    return world::CovenantTracker{"T", "C", std::move(commitment), sats};
  };
  const Json token = {{"category", "C"}, {"nft", {{"commitment", "0a0b"}}}};
  // Builds a transaction with a single token output, so each case varies just the value, the token
  // or the index.
  const auto one = [](Json value, Json token, Json n = 0) {
    return Json{{"vout", Json::array({{{"n", std::move(n)},
                                       {"value", std::move(value)},
                                       {"tokenData", std::move(token)}}})}};
  };
  // Values are BCH times 100,000,000, rounded and held within 64 bits: 0.000000005 is half a
  // satoshi and becomes 1, -1 becomes 0, and 1e30 stops at the maximum. A missing commitment is an
  // empty one, but a malformed one refuses the whole record, and so does an index that is negative
  // or not whole.
  const std::vector<Case> cases = {
      {"0.00001 BCH", one(0.00001, token), tracker({0x0a, 0x0b}, 1000)},
      {"0.000015 BCH", one(0.000015, {{"category", "C"}}), tracker({}, 1500)},
      {"a whole number", one(2, {{"category", "C"}}), tracker({}, 200'000'000)},
      {"half a satoshi rounds away from zero", one(0.000000005, {{"category", "C"}}),
       tracker({}, 1)},
      {"negative", one(-1, {{"category", "C"}}), tracker({}, 0)},
      {"beyond 64 bits", one(1e30, {{"category", "C"}}),
       tracker({}, std::numeric_limits<std::uint64_t>::max())},
      {"uppercase hex", one(0, {{"category", "C"}, {"nft", {{"commitment", "0A0B"}}}}),
       tracker({0x0a, 0x0b}, 0)},
      {"nft without commitment", one(0, {{"category", "C"}, {"nft", Json::object()}}),
       tracker({}, 0)},
      {"odd hex", one(0, {{"category", "C"}, {"nft", {{"commitment", "abc"}}}}), std::nullopt},
      {"not hex", one(0, {{"category", "C"}, {"nft", {{"commitment", "0g"}}}}), std::nullopt},
      {"no category", one(0, {{"nft", {{"commitment", "0a"}}}}), std::nullopt},
      {"category not a string", one(0, {{"category", 5}}), std::nullopt},
      {"negative n", one(0, {{"category", "C"}}, -1), std::nullopt},
      {"fractional n", one(0, {{"category", "C"}}, 1.5), std::nullopt},
      {"value as text", one("0.1", {{"category", "C"}}), std::nullopt},
      {"vout not an array", Json{{"vout", Json::object()}}, std::nullopt},
      {"no token output", Json{{"vout", Json::array({{{"n", 0}, {"value", 1}}})}}, std::nullopt},
      {"only the first token output counts",
       Json{
           {"vout", Json::array({{{"n", 0}, {"value", 1}, {"tokenData", {{"nft", Json::object()}}}},
                                 {{"n", 1}, {"value", 1}, {"tokenData", {{"category", "C"}}}}})}},
       std::nullopt},
      {"not an object", Json::array(), std::nullopt},
  };
  // The txid "T" is given by the caller and taken over as it is, so the answers need not contain
  // one.
  for (const Case& c : cases) {
    EXPECT_EQ(tracker_from_genesis(c.answer, "T"), c.expected) << c.what;
  }
}

class BootVoice : public Boot {
 protected:
  // The runner is installed for the whole process and refers to locals of the test, so it must not
  // outlive it.
  void TearDown() override { sidecar::install_lane_runner(nullptr); }

  // Writes the settings before the boot, so the World finds its voice switched on when it is
  // opened.
  void voice_on(std::uint32_t index) {
    const std::string id = id_at(kPhrase, index);
    fs::create_directories(vesk_folder(id));
    store::StoredSettings settings;
    settings.preset = "p";
    settings.voice_enabled = true;
    ASSERT_TRUE(store::save_settings(vesk_folder(id), settings));
  }
};

TEST_F(BootVoice, StartsTheSpeechLaneOnceAfterPublishingWhenAVoiceIsOn) {
  // Only the second of three Vesks has a voice, which is enough to start the lane, and it starts
  // once and not once for each World.
  voice_on(1);
  save_rows({row_at(kPhrase, 0), row_at(kPhrase, 1), row_at(kPhrase, 2)});
  std::atomic<int> calls{0};
  std::atomic<bool> published{false};
  sidecar::install_lane_runner([&](sidecar::SidecarLane lane) -> boost::asio::awaitable<sidecar::RunAnswer> {
    ++calls;
    // Looked at from inside the runner: all three Worlds must already be found in the state when
    // the lane is started, and the lane must be the one for speech.
    published = state_->worlds().size() == 3 && lane == sidecar::SidecarLane::tts;
    // A refusal is printed with its reason, and the boot succeeds all the same.
    co_return sidecar::RunAnswer::refused("engine missing");
  });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(boot());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("dozez: voice engine not started at unlock — engine missing\n"));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(published);
}

TEST_F(BootVoice, LeavesTheLaneAloneWithoutAVoice) {
  save_rows({row_at(kPhrase, 0)});
  std::atomic<int> calls{0};
  // This runner would succeed, so the count of zero shows that it was not asked and not that it
  // failed.
  sidecar::install_lane_runner([&](sidecar::SidecarLane) -> boost::asio::awaitable<sidecar::RunAnswer> {
    ++calls;
    co_return sidecar::RunAnswer::ready();
  });
  ASSERT_TRUE(boot());
  EXPECT_EQ(calls, 0);
}

TEST_F(BootVoice, AVoiceWithoutTheSpeechSupervisorIsTheUnrecoverableError) {
  voice_on(0);
  save_rows({row_at(kPhrase, 0)});
  // Without a runner the request for the lane throws. Unlike a refused start, this is not turned
  // into a printed line but leaves the boot as an exception.
  sidecar::install_lane_runner(nullptr);
  try {
    boot();
    FAIL() << "expected the unrecoverable error";
  } catch (const runtime::FatalError& e) {
    EXPECT_EQ(std::string(e.what()), sidecar::kSidecarNotInitialised);
  }
  EXPECT_TRUE(state_->has_worlds());  // published before the lane was asked for
}

}  // namespace
}  // namespace dozez::vault
