// Opening a World from its folder: keys, lane keys, the verified memory log, state.json,
// settings.json and the chain back end; and the operations the vault calls on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/descriptor_limit.hpp"
#include "support/eventually.hpp"
#include "support/node_wallet.hpp"
#include "support/not_a_file.hpp"

#include "chain/backend.hpp"
#include "fakes/fake_node.hpp"
#include "store/memory_file.hpp"
#include "store/files.hpp"
#include "store/owed_scans.hpp"
#include "store/spend_file.hpp"
#include "store/unsettled_file.hpp"
#include "store/vesk_settings.hpp"
#include "store/vesk_state.hpp"
#include "store/voices.hpp"
#include "vesk/covenant.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/keystore.hpp"
#include "vesk/level.hpp"
#include "vesk/memory.hpp"
#include "vesk/tx.hpp"
#include "world/open.hpp"
#include "world/birth.hpp"
#include "world/conversation.hpp"
#include "world/memory_log.hpp"
#include "world/operations.hpp"
#include "world/send_ops.hpp"
#include "world/settings_ops.hpp"
#include "world/support.hpp"
#include "world/voice_ops.hpp"

namespace dozez::world {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::id_at;
using testing::kOtherPhrase;
using testing::kPhrase;
using testing::parsed;
using testing::read_text;
using ::testing::StartsWith;
using testing::write_text;

class WorldOpen : public testing::DataDirTest {
 protected:
  // Opens account `account` of kPhrase from its folder (created here).
  std::expected<WorldPtr, WorldError> open_account(std::uint32_t account,
                                                    const std::string& phrase = kPhrase) {
    const fs::path home = vesk_folder(id_at(phrase, account));
    fs::create_directories(home);
    return open(data(), home, vesk::SecureString(phrase), oracle_, account, context());
  }
  WorldPtr must_open(std::uint32_t account) {
    auto world = open_account(account);
    if (!world) throw std::runtime_error(world.error().message());
    return *world;
  }

  WorldContext context() { return {events_, rt_.executor(), clock_}; }

  // "owner: hello" and "self: hi" written to `world`'s log straight through the store.
  static void say_hello(World& world) {
    auto s = world.state().lock();
    for (const char* text : {"owner: hello", "self: hi"}) {
      ASSERT_TRUE(store::append_to_memory(world.home(), s->memory.log, s->keys.lanes, s->keys.agent_key,
                                          vesk::memory::MemoryKind::Conversation, vesk::as_bytes(text), 1000));
    }
  }

  vesk::SecretKey oracle_ = vesk::SecretKey::generate();
  EventSender events_{16};
  std::shared_ptr<runtime::ManualWallClock> clock_ =
      std::make_shared<runtime::ManualWallClock>(1'700'000'000'000);
};

TEST_F(WorldOpen, DerivesItsKeysAndLaneKeysFromThePhrase) {
  const auto phrase = parsed(kPhrase);
  const auto seed = vesk::seed::to_seed(phrase, "");
  for (std::uint32_t account : {0u, 3u}) {
    SCOPED_TRACE(account);
    auto world = must_open(account);
    const auto agent = vesk::seed::derive_key(phrase, account, "");
    EXPECT_EQ(world->vesk_id(), vesk::identity::fingerprint(agent->public_key()).hex());
    EXPECT_EQ(world->account(), account);

    auto s = world->state().lock();
    EXPECT_EQ(s->keys.agent_key, agent->private_key());
    EXPECT_EQ(s->keys.oracle_key, oracle_);
    EXPECT_EQ(s->wallet.address, vesk::identity::p2pkh_address(agent->public_key()));
    EXPECT_EQ(s->keys.seed_words.size(), 24u);
    EXPECT_EQ(s->keys.seed_words.back().view(), "art");

    // Account 0 keys its lanes with the seed itself; others with a secret of their own.
    const vesk::SecureBytes secret =
        account == 0 ? vesk::SecureBytes(seed.bytes.begin(), seed.bytes.end()) : [&] {
          auto k = vesk::keystore::derive_key(vesk::as_bytes("duze-pier-root-r4-3"), seed.view());
          return vesk::SecureBytes(k.bytes.begin(), k.bytes.end());
        }();
    const auto expected = vesk::memory::lane_keys(secret);
    EXPECT_EQ(s->keys.lanes.conveyable, expected.conveyable);
    EXPECT_EQ(s->keys.lanes.sealed, expected.sealed);
    EXPECT_EQ(s->keys.settings_key, store::settings_key(seed.view()));
  }
}

TEST_F(WorldOpen, KeepsItsMemoryAndWarnsOnlyWhenTheLogFailsVerification) {
  auto world = must_open(0);
  say_hello(*world);

  ::testing::internal::CaptureStderr();
  auto reopened = must_open(0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("fails verification")));
  EXPECT_EQ(reopened->state().lock()->memory.log.size(), 2u);
  {
    // The Merkle frontier is built as the World opens.
    auto s = reopened->state().lock();
    EXPECT_EQ(s->memory.frontier.size(), 2u);
    EXPECT_EQ(s->memory.frontier.root(), vesk::memory::merkle_root(s->memory.log));
  }

  // The same folder opened under another account's keys: the log is kept as loaded, with a warning.
  const fs::path home = world->home();
  ::testing::internal::CaptureStderr();
  auto other = open(data(), home, vesk::SecureString(kPhrase), oracle_, 7, context());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("dozez: WARNING — loaded memory log fails verification\n"));
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->state().lock()->memory.log.size(), 2u);
}

// A clear mark past the log (entries counted that never reached memory.vmem) comes back to the
// log's end as the World opens, in state.json too: the next line is in the chat, also after
// another opening.
TEST_F(WorldOpen, AClearMarkPastTheLogComesBackToItsEnd) {
  auto world = must_open(0);
  say_hello(*world);
  store::PersistState p;
  p.name = "Ada";
  p.chat_cleared_before = 5;
  ASSERT_TRUE(store::save_state(world->home(), p));

  auto reopened = must_open(0);
  EXPECT_EQ(reopened->state().lock()->memory.chat_cleared_before, 2u);
  EXPECT_EQ(store::load_state(world->home()).chat_cleared_before, 2u);
  EXPECT_EQ(store::load_state(world->home()).name, "Ada");
  memory_append(*reopened, vesk::memory::MemoryKind::Conversation, "owner: after");
  const auto chat = chat_history(*must_open(0));
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].text, "after");
}

// Entries marked in state.json as waiting for memory.vmem, the log no longer than the mark: they
// died with the process that held them, and the Vesk says so as the World opens, once. A log grown
// past the mark took them (the mark was not taken back in time): nothing is said, and the next
// write of state.json drops the mark.
TEST_F(WorldOpen, EntriesMarkedAsWaitingAreToldLostOnlyWhenTheLogNeverTookThem) {
  const std::string told =
      "self: What I said while memory.vmem took nothing was still waiting for it when the daemon stopped, and is lost.";
  for (std::uint32_t account = 0; account < 2; ++account) {
    const bool taken = account == 1;
    SCOPED_TRACE(taken ? "the log took them" : "they died");
    auto world = must_open(account);
    say_hello(*world);
    store::PersistState p;
    p.name = "Ada";
    p.memory_held_at = taken ? 1 : 2;
    ASSERT_TRUE(store::save_state(world->home(), p));

    for (int opening = 0; opening < 2; ++opening) {
      auto reopened = must_open(account);
      auto s = reopened->state().lock();
      std::vector<std::string> texts;
      for (std::size_t i = 0; i < s->memory.log.size(); ++i) {
        const auto text = vesk::memory::open_entry(s->memory.log, i, s->keys.lanes);
        texts.emplace_back(text->begin(), text->end());
      }
      std::vector<std::string> expected{"owner: hello", "self: hi"};
      if (!taken) expected.push_back(told);
      EXPECT_EQ(texts, expected) << opening;
      EXPECT_EQ(store::load_state(world->home()).memory_held_at, taken ? std::optional<std::uint64_t>(1) : std::nullopt);
      EXPECT_EQ(store::load_state(world->home()).name, "Ada");
    }
  }
}

TEST_F(WorldOpen, ReadsStateAndDerivesTheSummaryFromTheCovenant) {
  const fs::path home = vesk_folder(id_at(kPhrase, 0));
  fs::create_directories(home);
  vesk::covenant::StateCommitment commitment;
  commitment.level = 5;
  const auto bytes = commitment.to_bytes();
  store::PersistState p;
  p.name = "Ada";
  p.anchored = true;
  p.ceremony_done = true;
  p.chain_synced = true;
  p.wallet_sats = 0;
  p.mint_txid = std::string(64, 'a');
  p.origin = "born of tests";
  p.covenant_txid = std::string(64, 'b');
  p.covenant_category = std::string(64, 'c');
  p.covenant_commitment = vesk::hex::encode(bytes);
  p.covenant_sats = 1234;
  p.earned_badges = {{"skill", std::string(64, 'd')}};
  p.melt_souls = {std::string(64, 'c')};
  p.melt_registries = {std::string(64, 'e'), std::string(64, 'f')};
  p.melt_begun = true;
  p.melt_txs = {{std::string(64, '9'), "sweep", false}};
  ASSERT_TRUE(store::save_state(home, p));
  const std::string written = read_text(home / "state.json");

  auto world = must_open(0);
  {
    auto s = world->state().lock();
    EXPECT_EQ(s->vesk.name, "Ada");
    EXPECT_EQ(s->vesk.level, 5);
    EXPECT_EQ(s->vesk.tier, vesk::level::title(5));
    EXPECT_EQ(s->vesk.category, p.covenant_category);
    EXPECT_EQ(s->wallet.reserve_sats, 1234u);
    EXPECT_EQ(s->birth.genesis_stage, GenesisStage::Anchored);
    EXPECT_EQ(s->birth.ceremony, CeremonyStage::Done);
    EXPECT_EQ(s->sync.sync_percent, 100.0);
    EXPECT_EQ(s->sync.peers, 8);
    EXPECT_TRUE(s->profile.origin_sealed);
    ASSERT_TRUE(s->onchain.covenant);
    EXPECT_EQ(s->onchain.covenant->commitment, vesk::Bytes(bytes.begin(), bytes.end()));
    // Opening and writing back loses nothing.
    EXPECT_EQ(persisted_state(*s), p);
    persist_state(*world, *s);
  }
  EXPECT_EQ(read_text(home / "state.json"), written);
}

TEST_F(WorldOpen, AFreshFolderOpensAsAnUnnamedUnanchoredVesk) {
  auto world = must_open(2);
  auto s = world->state().lock();
  EXPECT_EQ(s->vesk.id, world->vesk_id());
  EXPECT_TRUE(s->vesk.is_node_host);
  EXPECT_FALSE(s->vesk.name);
  EXPECT_EQ(s->vesk.tier, "Toshi");
  EXPECT_EQ(s->vesk.level, 1);
  EXPECT_EQ(s->birth.genesis_stage, GenesisStage::Unfunded);
  EXPECT_EQ(s->birth.ceremony, CeremonyStage::Intro);
  EXPECT_FALSE(s->settings.mind);
  EXPECT_EQ(s->settings.spend_mode, SpendMode::ConfirmEach);
  // A public Bitcoin Cash Electrum server, not the chain window's local default.
  EXPECT_EQ(s->settings.electrum_fallback_server, "bch.imaginary.cash:50001");
  EXPECT_TRUE(s->sync.sync_marks.empty());
  EXPECT_EQ(s->sync.sync_percent, 0.0);
  EXPECT_EQ(s->sync.peers, 0);
  EXPECT_TRUE(s->memory.log.empty());
}

TEST_F(WorldOpen, ReadsSettingsAndSealsAPlaintextApiKey) {
  const fs::path home = vesk_folder(id_at(kPhrase, 0));
  fs::create_directories(home);
  write_text(home / "settings.json", R"({"preset":"openai","baseUrl":"http://x","model":"m",
    "apiKey":"sk-plain","spendMode":"cap","spendPerTxCap":5,"spendDailyCap":9,
    "electrumFallback":true,"electrumFallbackServer":"","voicePath":"/nowhere/3.wav","voiceEnabled":true})");

  ::testing::internal::CaptureStderr();
  auto world = must_open(0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("encrypted at rest"));
  {
    auto s = world->state().lock();
    ASSERT_TRUE(s->settings.mind);
    EXPECT_EQ(*s->settings.mind, (llm::MindConfig{"openai", "http://x", "sk-plain", "m"}));
    EXPECT_EQ(s->settings.spend_mode, SpendMode::Cap);
    EXPECT_EQ(s->settings.spend_per_tx_cap, 5u);
    EXPECT_EQ(s->settings.spend_daily_cap, 9u);
    EXPECT_TRUE(s->settings.electrum_fallback);
    EXPECT_EQ(s->settings.electrum_fallback_server, "bch.imaginary.cash:50001");
    EXPECT_EQ(s->settings.voice_path, "");  // no clip of that id here
    EXPECT_TRUE(s->settings.voice_enabled);
  }
  const std::string file = read_text(home / "settings.json");
  EXPECT_THAT(file, Not(HasSubstr("sk-plain")));
  EXPECT_THAT(file, HasSubstr("apiKeyEnc"));

  // The sealed key opens on the next opening; a stored clip is found by its id.
  auto clip = store::add_voice(home, "me", "RIFF", false);
  ASSERT_TRUE(clip);
  auto settings = *store::load_settings(home);
  settings.voice_path = "/elsewhere/voices/" + clip->id + ".wav";
  ASSERT_TRUE(store::save_settings(home, settings));
  auto again = must_open(0);
  auto s = again->state().lock();
  EXPECT_EQ(s->settings.mind->apiKey, "sk-plain");
  EXPECT_EQ(s->settings.voice_path, clip->path);
}

// The covenant fields of state.json and what an opening makes of them: a tracker only from a
// commitment that decodes, a level and tier only from a well-formed one, and the reserve always
// from the stored covenant value.
TEST_F(WorldOpen, TheStoredCommitmentDecidesTrackerLevelAndTier) {
  const auto with_level = [](std::uint8_t level) {
    vesk::covenant::StateCommitment commitment;
    commitment.level = level;
    return vesk::hex::encode(commitment.to_bytes());
  };
  struct Case {
    const char* what;
    std::string commitment;
    bool tracked;
    std::uint8_t level;
    std::string_view tier;
  };
  const Case cases[] = {
      {"hex but not 59 bytes", "0a0b0c", true, 1, "Toshi"},
      {"not hex", "0a0b0z", false, 1, "Toshi"},
      {"level byte 0", with_level(0), true, 1, vesk::level::title(1)},
      {"level byte 5", with_level(5), true, 5, vesk::level::title(5)},
  };
  const fs::path home = vesk_folder(id_at(kPhrase, 0));
  fs::create_directories(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store::PersistState p;
    p.anchored = true;
    p.covenant_txid = std::string(64, 'b');
    p.covenant_category = std::string(64, 'c');
    p.covenant_commitment = c.commitment;
    p.covenant_sats = 777;
    ASSERT_TRUE(store::save_state(home, p));

    auto world = must_open(0);
    auto s = world->state().lock();
    EXPECT_EQ(s->onchain.covenant.has_value(), c.tracked);
    EXPECT_EQ(s->vesk.category, c.tracked ? p.covenant_category : std::nullopt);
    EXPECT_EQ(s->wallet.reserve_sats, 777u);
    EXPECT_EQ(s->vesk.level, c.level);
    EXPECT_EQ(s->vesk.tier, c.tier);
  }
}

// Account 10 keys its lanes with the label followed by the two digits "10": entries the core
// library sealed under that secret verify and open in the World.
TEST_F(WorldOpen, AccountTenOpensEntriesSealedUnderItsOwnLaneSecret) {
  const auto phrase = parsed(kPhrase);
  const auto seed = vesk::seed::to_seed(phrase, "");
  const auto secret =
      vesk::keystore::derive_key(vesk::as_bytes("duze-pier-root-r4-10"), seed.view());
  const auto lanes =
      vesk::memory::lane_keys(vesk::SecureBytes(secret.bytes.begin(), secret.bytes.end()));
  const auto agent = vesk::seed::derive_key(phrase, 10, "");
  const fs::path home = vesk_folder(id_at(kPhrase, 10));
  fs::create_directories(home);
  vesk::memory::MemoryLog log;
  ASSERT_TRUE(store::append_to_memory(home, log, lanes, agent->private_key(),
                                      vesk::memory::MemoryKind::Conversation,
                                      vesk::as_bytes("owner: sealed lane"), 1000));
  ASSERT_TRUE(store::append_to_memory(home, log, lanes, agent->private_key(),
                                      vesk::memory::MemoryKind::Knowledge,
                                      vesk::as_bytes("conveyable lane"), 2000));

  ::testing::internal::CaptureStderr();
  auto world = must_open(10);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("fails verification")));
  auto s = world->state().lock();
  ASSERT_EQ(s->memory.log.size(), 2u);
  const auto text_of = [&](std::size_t index) {
    auto plain = vesk::memory::open_entry(s->memory.log, index, s->keys.lanes);
    return plain ? std::string(plain->begin(), plain->end()) : "<does not open>";
  };
  EXPECT_EQ(text_of(0), "owner: sealed lane");
  EXPECT_EQ(text_of(1), "conveyable lane");
}

// The settings key follows from the phrase alone: one per machine, another per bloodline.
TEST_F(WorldOpen, TheVesksOfOneMachineShareTheirSettingsKey) {
  const auto key_of = [](const WorldPtr& world) { return world->state().lock()->keys.settings_key; };
  const auto first = key_of(must_open(0));
  EXPECT_EQ(key_of(must_open(1)), first);
  auto other = open_account(0, kOtherPhrase);
  ASSERT_TRUE(other);
  EXPECT_NE(key_of(*other), first);
}

// Nothing of the runtime state is stored: whatever the last opening did, the next one starts
// with no pending name, draft or send, no block remark or audition, the counters and the day's
// spending at 0, the stages derived from the stored flags, the speech lock free.
TEST_F(WorldOpen, WhatIsNotStoredStartsAfreshAtEveryOpening) {
  {
    auto world = must_open(0);
    auto s = world->state().lock();
    s->vesk.name = "Ada";
    s->sync.chain_synced = true;
    s->profile.pending_name = "Bea";
    s->profile.origin_draft = "a draft";
    s->wallet.pending_send = PendingSend{{0x01}, std::string(64, 'a'), "bitcoincash:q", 1000, 220};
    s->wallet.spend_day = 19'000;
    s->wallet.spent_today = 5'000;
    s->conversation.block_remarks = {"[block 1] you said: \"hi\""};
    s->conversation.idle_line_count = 3;
    s->settings.auditions[0] = {0x52, 0x49, 0x46, 0x46};
    s->birth.genesis_stage = GenesisStage::Proposed;
    s->birth.ceremony = CeremonyStage::Birth;
    s->sync.sync_started = true;
    EXPECT_EQ(next_message_id(*s), "m1");
    EXPECT_EQ(next_message_id(*s), "m2");
    persist_state(*world, *s);
  }

  auto world = must_open(0);
  EXPECT_TRUE(world->speech().try_lock().has_value());
  EXPECT_FALSE(world->retired().load());
  EXPECT_EQ(world->wall_clock().unix_ms(), clock_->unix_ms());
  auto s = world->state().lock();
  EXPECT_EQ(next_message_id(*s), "m1");
  EXPECT_EQ(s->conversation.idle_line_count, 0u);
  EXPECT_TRUE(s->conversation.block_remarks.empty());
  EXPECT_TRUE(s->settings.auditions.empty());
  EXPECT_EQ(s->profile.pending_name, std::nullopt);
  EXPECT_EQ(s->profile.origin_draft, std::nullopt);
  EXPECT_EQ(s->wallet.pending_send, std::nullopt);
  EXPECT_EQ(s->wallet.spend_day, 0u);
  EXPECT_EQ(s->wallet.spent_today, 0u);
  EXPECT_EQ(s->birth.genesis_stage, GenesisStage::Unfunded);
  EXPECT_EQ(s->birth.ceremony, CeremonyStage::Intro);
  EXPECT_FALSE(s->sync.sync_started);
  // What the stored flags decide does come back.
  EXPECT_TRUE(s->profile.origin_sealed);
  EXPECT_EQ(s->sync.sync_percent, 100.0);
  EXPECT_EQ(s->sync.peers, 8);
  EXPECT_EQ(s->sync.sync_marks, (std::vector<double>{25.0, 55.0, 85.0, 100.0}));
}

TEST_F(WorldOpen, SimulatedChainReturnsTheSavedBalanceAsOneCoin) {
  const fs::path home = vesk_folder(id_at(kPhrase, 1));
  fs::create_directories(home);
  store::PersistState p;
  p.wallet_sats = 5000;
  ASSERT_TRUE(store::save_state(home, p));

  ::testing::internal::CaptureStdout();
  auto world = must_open(1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "dozez: simulated chain: no ledger in " + data().string() + " yet \u2014 starting an empty one\n"
            "dozez: chain backend = Sim\n");
  EXPECT_EQ(chain::backend_name(*world->chain()), "Sim");
  const std::string address = world->state().lock()->wallet.address;
  const auto coins = run(chain::list_coins(*world->chain(), address));
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].value, 5000u);

  run(demo_fund(world));  // a balance is already there: nothing more
  EXPECT_EQ(run(chain::list_coins(*world->chain(), address)).size(), 1u);
}

// A demo credit the simulated chain's ledger cannot keep (a folder in the file's place) is
// refused and credits nothing; once the file can be written it goes through.
TEST_F(WorldOpen, ADemoCreditTheLedgerCannotKeepIsRefused) {
  ::testing::internal::CaptureStdout();
  auto world = must_open(1);
  (void)::testing::internal::GetCapturedStdout();
  const std::string address = world->state().lock()->wallet.address;
  const fs::path ledger = data() / "sim-ledger.json";
  fs::remove(ledger);
  fs::create_directory(ledger);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run(demo_fund(world)));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("dozez: cannot write " + ledger.string() + ": "));
  EXPECT_TRUE(run(chain::list_coins(*world->chain(), address)).empty());

  fs::remove(ledger);
  EXPECT_TRUE(run(demo_fund(world)));
  EXPECT_EQ(chain::total_value(run(chain::list_coins(*world->chain(), address))), kDemoFundSats);
}

// The Vesks of a data folder share one simulated chain for the life of the program: a payment
// to a sibling is seen there and by its id, and a World opened again (a lock and unlock) finds
// the books as they were, the balance it saved not credited a second time. Another data folder
// has a chain of its own.
TEST_F(WorldOpen, SimulatedChainKeepsOneSetOfBooksPerDataFolder) {
  const auto save_balance = [&](std::uint32_t account, std::uint64_t sats) {
    const fs::path home = vesk_folder(id_at(kPhrase, account));
    fs::create_directories(home);
    store::PersistState p;
    p.wallet_sats = sats;
    ASSERT_TRUE(store::save_state(home, p));
  };
  save_balance(1, 5000);
  auto payer = must_open(1);
  auto payee = must_open(2);
  const std::string from = payer->state().lock()->wallet.address;
  const std::string to = payee->state().lock()->wallet.address;
  const auto coins = run(chain::list_coins(*payer->chain(), from));
  ASSERT_EQ(coins.size(), 1u);

  vesk::tx::Transaction pay;
  pay.inputs.push_back({*vesk::tx::outpoint_from_hex(coins[0].txid, coins[0].vout), {0x51}, vesk::tx::kDefaultSequence});
  pay.outputs.push_back({3000, std::nullopt, *vesk::identity::address_to_script(to)});
  pay.outputs.push_back({1500, std::nullopt, *vesk::identity::address_to_script(from)});
  const auto txid = run(chain::broadcast(*payer->chain(), vesk::tx::serialize(pay)));
  ASSERT_TRUE(txid) << txid.error();
  EXPECT_EQ(run(chain::balance(*payee->chain(), to)), 3000u);
  const auto seen = run(chain::verbose_transaction(*payee->chain(), *txid));
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->at("txid"), *txid);

  // Both gone and opened again, with the balances they saved since.
  payer.reset();
  payee.reset();
  save_balance(1, 1500);
  save_balance(2, 3000);
  payer = must_open(1);
  payee = must_open(2);
  EXPECT_EQ(run(chain::balance(*payer->chain(), from)), 1500u);
  EXPECT_EQ(run(chain::balance(*payee->chain(), to)), 3000u);
  EXPECT_TRUE(run(chain::verbose_transaction(*payer->chain(), *txid)));

  const testing::TempDir elsewhere;
  fs::create_directories(elsewhere / "home");
  auto apart = open(elsewhere.path(), elsewhere / "home", vesk::SecureString(kPhrase), oracle_, 2, context());
  ASSERT_TRUE(apart) << apart.error().message();
  EXPECT_EQ(run(chain::balance(*(*apart)->chain(), to)), 0u);
  EXPECT_FALSE(run(chain::verbose_transaction(*(*apart)->chain(), *txid)));
}

TEST_F(WorldOpen, ElectrumModeKeepsTheServer) {
  use_electrum_mode("127.0.0.1:1");
  ::testing::internal::CaptureStdout();
  auto world = must_open(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "dozez: chain backend = Electrum (127.0.0.1:1) — nodeless window\n");
  EXPECT_EQ(chain::backend_name(*world->chain()), "Electrum");
  // Its calls go to that server (nothing listens there).
  const auto tx = run(chain::verbose_transaction(*world->chain(), std::string(64, 'a')));
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error(), "The Electrum server at 127.0.0.1:1 isn't reachable.");
}

TEST_F(WorldOpen, NodeModeUsesTheConfiguredNode) {
  fakes::FakeNode node;
  const fs::path conf = root_.path() / "bitcoin.conf";
  write_node_conf(conf, node.port());
  use_node_mode(conf);
  ::testing::internal::CaptureStdout();
  auto world = must_open(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "dozez: chain backend = LocalNode (" + conf.string() + ")\n");
  EXPECT_EQ(chain::backend_name(*world->chain()), "LocalNode");
  // Its calls reach this node.
  run(chain::sync_status(*world->chain()));
  EXPECT_THAT(node.methods(), ::testing::Contains("getblockchaininfo"));
}

// A look-up of old coins that an earlier run of the Vesk still owed is made, though the node's
// wallet may say it watches the address.
TEST_F(WorldOpen, NodeModeTakesUpTheLookUpsAnEarlierRunOwed) {
  fakes::FakeNode node;
  testing::answers_wallet_made(node);
  node.answer("importaddress", fakes::NodeAnswer::result(nullptr));
  const fs::path conf = root_.path() / "bitcoin.conf";
  write_node_conf(conf, node.port());
  use_node_mode(conf);
  const std::string address = must_open(0)->state().lock()->wallet.address;
  write_text(vesk_folder(id_at(kPhrase, 0)) / store::kOwedScansFile,
             R"({"owed": [{"address": ")" + address + R"(", "found": [], "scanned": false}]})");
  auto world = must_open(0);
  (void)run(chain::list_coins(*world->chain(), address));
  EXPECT_THAT(node.methods(), ::testing::Contains("scantxoutset"));
  EXPECT_THAT(node.methods(), ::testing::Not(::testing::Contains("getaddressinfo")));
}

// A FIFO in owed-scans.json's place holds no opening: it is moved aside as a damaged file is, and
// the Vesk's address is looked up again though the node's wallet says it watches it.
TEST_F(WorldOpen, AFifoForTheOwedLookUpsHoldsNoOpeningAndEveryAddressIsLookedUp) {
  fakes::FakeNode node;
  testing::answers_wallet_made(node);
  node.answer("importaddress", fakes::NodeAnswer::result(nullptr));
  node.answer("getaddressinfo", fakes::NodeAnswer::result({{"iswatchonly", true}}));
  const fs::path conf = root_.path() / "bitcoin.conf";
  write_node_conf(conf, node.port());
  use_node_mode(conf);
  const std::string address = must_open(0)->state().lock()->wallet.address;
  const fs::path owed = vesk_folder(id_at(kPhrase, 0)) / store::kOwedScansFile;
  ASSERT_EQ(::mkfifo(owed.c_str(), 0600), 0);

  ::testing::internal::CaptureStderr();
  WorldPtr world;
  {
    testing::FifoWatch watch(owed);
    world = must_open(0);
    EXPECT_FALSE(watch.waited()) << "the opening waited on the FIFO";
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("dozez: owed-scans.json is a FIFO, not a regular file — every address is looked up again"));
  EXPECT_TRUE(fs::exists(owed.parent_path() / "owed-scans.json.damaged"));
  (void)run(chain::list_coins(*world->chain(), address));
  EXPECT_THAT(node.methods(), ::testing::Contains("scantxoutset"));
}

// An unreadable node configuration used to end the whole process; now it is an error for the
// caller, and the Vesk's files are left exactly as they were.
TEST_F(WorldOpen, NodeModeWithoutAConfigurationFailsAndTouchesNothing) {
  use_node_mode(root_.path() / "missing.conf");
  const fs::path home = vesk_folder(id_at(kPhrase, 0));
  fs::create_directories(home);
  const std::string settings = R"({"preset":"p","baseUrl":"b","model":"m","apiKey":"sk-plain"})";
  write_text(home / "settings.json", settings);
  write_text(home / "memory.vmem", "garbage");

  auto world = open_account(0);
  ASSERT_FALSE(world);
  EXPECT_EQ(world.error().kind(), WorldError::Kind::NodeBackendFailed);
  EXPECT_THAT(world.error().message(), StartsWith("VESKS_CHAIN=node but backend failed: cannot read "));
  EXPECT_EQ(read_text(home / "settings.json"), settings);
  EXPECT_EQ(read_text(home / "memory.vmem"), "garbage");
  EXPECT_FALSE(fs::exists(home / "memory.vmem.damaged"));
}

TEST_F(WorldOpen, ABadPhraseIsAnErrorWithoutThePhrase) {
  const fs::path home = vesk_folder("aaaaaaaa");
  fs::create_directories(home);
  auto world =
      open(data(), home, vesk::SecureString("abandon abandon secretword"), oracle_, 0, context());
  ASSERT_FALSE(world);
  EXPECT_EQ(world.error().kind(), WorldError::Kind::SeedInvalid);
  EXPECT_THAT(world.error().message(), StartsWith("seed invalid: "));
  EXPECT_THAT(world.error().message(), Not(HasSubstr("secretword")));

  // No id derives at that account either, so its folder has a name of its own.
  auto far = open(data(), home, vesk::SecureString(kPhrase), oracle_, 0x80000000u, context());
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().kind(), WorldError::Kind::KeyDerivationFailed);
  EXPECT_THAT(far.error().message(), StartsWith("key derivation failed: "));
}

class WorldOperations : public WorldOpen {};

TEST_F(WorldOperations, UnlockViewAsksForABackfillOnlyWhenAnAnchoredVeskLacksItsTracker) {
  auto world = must_open(0);
  const auto set = [&](bool anchored, std::optional<std::string> mint, bool tracked) {
    auto s = world->state().lock();
    s->vesk.anchored = anchored;
    s->vesk.mint_txid = std::move(mint);
    s->onchain.covenant.reset();
    if (tracked) s->onchain.covenant = CovenantTracker{"t", "c", {}, 1};
  };
  set(true, "m", false);
  EXPECT_EQ(unlock_view(*world), "m");
  set(false, "m", false);
  EXPECT_EQ(unlock_view(*world), std::nullopt);
  set(true, std::nullopt, false);
  EXPECT_EQ(unlock_view(*world), std::nullopt);
  set(true, "m", true);
  EXPECT_EQ(unlock_view(*world), std::nullopt);
}

TEST_F(WorldOperations, ReconcileStoresTheTrackerAndSavesState) {
  auto world = must_open(0);
  const CovenantTracker tracker{std::string(64, 'e'), std::string(64, 'f'), {0x0a, 0x0b}, 1000};
  ASSERT_TRUE(reconcile_on_unlock(*world, tracker));
  EXPECT_EQ(world->state().lock()->wallet.reserve_sats, 1000u);
  const auto saved = store::load_state(world->home());
  EXPECT_EQ(saved.covenant_txid, tracker.txid);
  EXPECT_EQ(saved.covenant_category, tracker.category);
  EXPECT_EQ(saved.covenant_commitment, "0a0b");
  EXPECT_EQ(saved.covenant_sats, 1000u);
}

TEST_F(WorldOperations, ResumeStartsTheChainSyncOnceAndOnlyAfterTheCeremony) {
  auto world = must_open(0);
  resume_after_unlock(world);
  EXPECT_FALSE(world->state().lock()->sync.sync_started);
  world->state().lock()->birth.ceremony = CeremonyStage::Done;
  resume_after_unlock(world);
  EXPECT_TRUE(world->state().lock()->sync.sync_started);
}

TEST_F(WorldOperations, AFinishedCeremonyIsDoneAgainWhenTheWorldReopens) {
  auto world = must_open(0);
  EXPECT_TRUE(finish_ceremony(*world));
  EXPECT_EQ(must_open(0)->state().lock()->birth.ceremony, CeremonyStage::Done);
}

TEST_F(WorldOperations, APoisonedStateLockGivesNothing) {
  auto world = must_open(0);
  world->state().lock()->vesk.name = "Ada";
  EXPECT_EQ(display_name(*world), "Ada");
  try {
    auto s = world->state().lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(name(*world), std::nullopt);
  EXPECT_EQ(display_name(*world), "Vesk");
  EXPECT_EQ(unlock_view(*world), std::nullopt);
  EXPECT_FALSE(reconcile_on_unlock(*world, CovenantTracker{}));
  EXPECT_EQ(voice_settings(*world), VoiceStatus{});
  resume_after_unlock(world);  // does nothing, and does not throw
  ceremony_advance(world);
  EXPECT_FALSE(finish_ceremony(*world));
}

// The day's spending outlives the daemon: a restart never hands a Vesk a fresh daily cap.
TEST_F(WorldOpen, TheDaysSpendingIsKeptAcrossAReopening) {
  {
    auto world = must_open(0);
    ASSERT_EQ(set_spend_policy(*world, "cap", 0, 20'000), SettingsWrite::Written);
    ASSERT_TRUE(reserve_spend(*world, 15'000));
  }
  auto world = must_open(0);
  EXPECT_EQ(reserve_spend(*world, 5'001), std::unexpected(HoldReason::Policy));
  EXPECT_EQ(reserve_spend(*world, 5'000), runtime::utc_day(*clock_));
  EXPECT_EQ(reserve_spend(*world, 1), std::unexpected(HoldReason::Policy));
}

// A spend.json that does not read is moved aside and counts as the cap reached until the day
// changes, across a further reopening too; a missing one reads as nothing spent.
TEST_F(WorldOpen, AnUnreadableSpendFileHoldsCappedPaymentsUntilTheDayChanges) {
  const fs::path home = vesk_folder(id_at(kPhrase, 0));
  {
    auto world = must_open(0);
    ASSERT_EQ(set_spend_policy(*world, "cap", 0, 20'000), SettingsWrite::Written);
  }
  for (const std::string bad : {"{\"day\":1", "[]", "{\"day\":-1,\"spentToday\":0}",
                                "{\"spentToday\":0}"}) {
    SCOPED_TRACE(bad);
    fs::remove_all(home / "spend.json.damaged");
    ASSERT_TRUE(store::write_atomic(home / store::kSpendFile, bad));
    ::testing::internal::CaptureStderr();
    {
      auto world = must_open(0);
      EXPECT_EQ(reserve_spend(*world, 1), std::unexpected(HoldReason::Policy));
    }
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("spend.json"));
    EXPECT_TRUE(fs::exists(home / "spend.json.damaged"));
    EXPECT_EQ(reserve_spend(*must_open(0), 1), std::unexpected(HoldReason::Policy)) << "a reopening keeps it held";
  }
  clock_->advance(std::chrono::milliseconds(86'400'000));
  EXPECT_TRUE(reserve_spend(*must_open(0), 20'000));

  fs::remove(home / store::kSpendFile);
  EXPECT_TRUE(reserve_spend(*must_open(0), 20'000));
}

// A payment of unknown outcome as a send keeps it, its transaction spending the coin `c`…c:0.
store::UnsettledPayment kept_payment(char c) {
  vesk::tx::Transaction tx;
  tx.inputs.push_back({*vesk::tx::outpoint_from_hex(std::string(64, c), 0), {0x51}, vesk::tx::kDefaultSequence});
  tx.outputs.push_back({5'000, std::nullopt, vesk::Bytes{0x51}});
  const vesk::tx::FinalTransaction final(tx);
  return store::UnsettledPayment{final.id().hex(), final.wire(), "bitcoincash:qx", 5'000, "send_bch (sim)"};
}

// Short of descriptors, the records of the day's spending and of the payments on their way
// cannot be read, and none is at fault: the opening fails with the reason and leaves both as
// they are, for the next opening to find the cap and the payment held as before.
TEST_F(WorldOpen, ShortOfDescriptorsTheOpeningFailsAndTheRecordsOfPaymentsStayForTheNext) {
  const fs::path home = vesk_folder(id_at(kPhrase, 0));
  const auto kept = kept_payment('1');
  {
    auto world = must_open(0);
    ASSERT_EQ(set_spend_policy(*world, "cap", 0, 20'000), SettingsWrite::Written);
    ASSERT_TRUE(reserve_spend(*world, 15'000));
    ASSERT_TRUE(note_unsettled_payment(*world, kept));
  }
  const std::string spend = read_text(home / store::kSpendFile);
  const std::string unsettled = read_text(home / store::kUnsettledFile);

  ::testing::internal::CaptureStderr();
  std::expected<WorldPtr, WorldError> opened = std::unexpected(WorldError(WorldError::Kind::SeedInvalid, ""));
  {
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    opened = open_account(0);
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(HasSubstr("preserving")));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), WorldError::Kind::FileUnread);
  EXPECT_TRUE(store::shortage(opened.error().code()));
  EXPECT_EQ(opened.error().message(),
            "its files could not be read just now: spend.json cannot be read (Too many open files)");
  EXPECT_EQ(read_text(home / store::kSpendFile), spend);
  EXPECT_EQ(read_text(home / store::kUnsettledFile), unsettled);
  EXPECT_FALSE(fs::exists(home / "spend.json.damaged"));
  EXPECT_FALSE(fs::exists(home / "unsettled.json.damaged"));

  auto world = must_open(0);
  EXPECT_EQ(unsettled_payment(*world), kept.txid) << "the next payment is held";
  EXPECT_EQ(reserve_spend(*world, 5'001), std::unexpected(HoldReason::Policy)) << "the cap as it was";
  EXPECT_TRUE(reserve_spend(*world, 5'000));
}

// A damaged spend.json still counts as the cap reached, and is written so, when the opening then
// gives up on an unsettled.json it cannot read (here a link to nothing, left for the owner): the
// next opening must not find the damaged file gone and take that for nothing spent.
TEST_F(WorldOpen, ADamagedSpendFileIsWrittenAsTheCapReachedThoughTheOpeningGivesUp) {
  const fs::path home = vesk_folder(id_at(kPhrase, 0));
  ASSERT_EQ(set_spend_policy(*must_open(0), "cap", 0, 20'000), SettingsWrite::Written);
  write_text(home / store::kSpendFile, "{\"day\":1");
  fs::create_symlink(home / "nowhere.json", home / store::kUnsettledFile);
  ::testing::internal::CaptureStderr();
  const auto opened = open_account(0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("dozez: spend.json does not read"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "its files could not be read just now: unsettled.json cannot be read (No such file or directory)");
  EXPECT_TRUE(fs::is_symlink(home / store::kUnsettledFile));
  EXPECT_FALSE(fs::exists(home / "unsettled.json.damaged"));
  EXPECT_TRUE(fs::exists(home / "spend.json.damaged"));

  fs::remove(home / store::kUnsettledFile);
  EXPECT_EQ(reserve_spend(*must_open(0), 1), std::unexpected(HoldReason::Policy)) << "the cap reached";
}

// The Vesk's own records that could not be read (here a link to nothing, as a file the system
// would not read) hold the opening too, each left as it is: opened without one, the Vesk would
// write its defaults over it, or append to a memory log it never read.
TEST_F(WorldOpen, AMemoryStateOrSettingsFileNotReadHoldsTheOpeningAndStays) {
  const fs::path home = vesk_folder(id_at(kPhrase, 0));
  {
    auto world = must_open(0);
    ASSERT_EQ(set_spend_policy(*world, "cap", 0, 20'000), SettingsWrite::Written);
  }
  for (const std::string_view file : {store::kMemoryFile, store::kStateFile, store::kSettingsFile}) {
    SCOPED_TRACE(file);
    const fs::path path = home / file;
    const bool had = fs::exists(path);
    const fs::path kept = home / "kept";
    if (had) fs::rename(path, kept);
    fs::create_symlink(home / "nowhere", path);
    const auto opened = open_account(0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), WorldError::Kind::FileUnread);
    EXPECT_EQ(opened.error().message(), "its files could not be read just now: " + std::string(file) +
                                            " cannot be read (No such file or directory)");
    EXPECT_TRUE(fs::is_symlink(path)) << "left as it is";
    EXPECT_FALSE(fs::exists(home / (std::string(file) + ".damaged")));
    fs::remove(path);
    if (had) fs::rename(kept, path);
  }
  EXPECT_EQ(spend_policy(*must_open(0))->daily_cap, 20'000u) << "the settings as they were";
}

// Records the payments handed to it for a look, in order.
class LookRecorder final : public ActRunner {
 public:
  boost::asio::awaitable<void> mint_genesis(WorldPtr) override { co_return; }
  boost::asio::awaitable<void> look_for_payment(WorldPtr, store::UnsettledPayment payment) override {
    std::lock_guard lock(mutex_);
    looked_.push_back(payment.txid);
    co_return;
  }
  std::vector<std::string> looked() {
    std::lock_guard lock(mutex_);
    return looked_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> looked_;
};

// The payments of unknown outcome outlive the daemon: a reopening holds the next payment, and
// the resume after the unlock hands each to a look of its own, once.
TEST_F(WorldOpen, PaymentsOfUnknownOutcomeAreKeptAndLookedForAgainAtEveryOpening) {
  const auto first = kept_payment('1');
  const auto second = kept_payment('2');
  {
    auto world = must_open(0);
    ASSERT_TRUE(note_unsettled_payment(*world, first));
    ASSERT_TRUE(note_unsettled_payment(*world, second));
  }
  const auto runner = std::make_shared<LookRecorder>();
  WorldContext with_looks = context();
  with_looks.acts = runner;
  const fs::path home = vesk_folder(id_at(kPhrase, 0));
  auto world = open(data(), home, vesk::SecureString(kPhrase), oracle_, 0, with_looks);
  ASSERT_TRUE(world);
  EXPECT_EQ(unsettled_payments(**world), (std::vector<store::UnsettledPayment>{first, second}));
  EXPECT_EQ(unsettled_payment(**world), first.txid) << "the next payment is held";
  EXPECT_TRUE(runner->looked().empty()) << "the look starts with the resume";
  resume_after_unlock(*world);
  ASSERT_TRUE(testing::eventually([&] { return runner->looked().size() == 2; }));
  EXPECT_EQ(runner->looked(), (std::vector<std::string>{first.txid, second.txid}));
}

// An unsettled.json that does not read is moved aside; the payments it may have held cannot be
// looked for, so none goes out without the owner's approval, across reopenings, until one is
// given (then it is kept as it goes out, and that ends the hold).
TEST_F(WorldOpen, AnUnreadableUnsettledFileHoldsEveryPaymentForTheOwnersApproval) {
  const fs::path home = vesk_folder(id_at(kPhrase, 0));
  {
    auto world = must_open(0);
    ASSERT_EQ(set_spend_policy(*world, "autonomous", 0, 0), SettingsWrite::Written);
  }
  ASSERT_TRUE(store::write_atomic(home / store::kUnsettledFile, "{\"payments\":[{\"txid\":"));
  ::testing::internal::CaptureStderr();
  {
    auto world = must_open(0);
    EXPECT_EQ(reserve_spend(*world, 1), std::unexpected(HoldReason::RecordLost));
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("unsettled.json does not read"));
  EXPECT_TRUE(fs::exists(home / "unsettled.json.damaged"));
  auto world = must_open(0);
  EXPECT_EQ(reserve_spend(*world, 1), std::unexpected(HoldReason::RecordLost)) << "a reopening keeps it held";
  EXPECT_EQ(unsettled_payment(*world), std::nullopt);

  ASSERT_TRUE(note_unsettled_payment(*world, store::UnsettledPayment{std::string(64, 'a'), {}, "x", 1, "l"}));
  settle_payment(*world, std::string(64, 'a'));
  EXPECT_TRUE(reserve_spend(*must_open(0), 1));
}

// A FIFO in unsettled.json's place holds no opening: it is moved aside as a damaged file is, and
// every payment waits for the owner's approval.
TEST_F(WorldOpen, AFifoForTheUnsettledPaymentsHoldsNoOpeningAndHoldsEveryPayment) {
  const fs::path home = vesk_folder(id_at(kPhrase, 0));
  ASSERT_EQ(set_spend_policy(*must_open(0), "autonomous", 0, 0), SettingsWrite::Written);
  ASSERT_EQ(::mkfifo((home / store::kUnsettledFile).c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  {
    testing::FifoWatch watch(home / store::kUnsettledFile);
    auto world = must_open(0);
    EXPECT_FALSE(watch.waited()) << "the opening waited on the FIFO";
    EXPECT_EQ(reserve_spend(*world, 1), std::unexpected(HoldReason::RecordLost));
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("dozez: unsettled.json is a FIFO, not a regular file — no payment goes out"));
  EXPECT_TRUE(fs::exists(home / "unsettled.json.damaged"));
  EXPECT_EQ(reserve_spend(*must_open(0), 1), std::unexpected(HoldReason::RecordLost)) << "a reopening keeps it held";
}

}  // namespace
}  // namespace dozez::world
