// The birth ceremony, the start of the chain sync, the birth watcher's passes on each back end
// (figures, narration, the first allowance, the genesis mint) and the watch wallet, on the
// World's manual steady clock with the event channel open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/backend.hpp"
#include "chain/backend_forms.hpp"
#include "chain/node_conf.hpp"
#include "chain/watch.hpp"
#include "fakes/fake_electrum.hpp"
#include "fakes/fake_node.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "store/vesk_state.hpp"
#include "support/eventually.hpp"
#include "support/node_wallet.hpp"
#include "support/temp_dir.hpp"
#include "vesk/covenant.hpp"
#include "vesk/hex.hpp"
#include "world/birth.hpp"
#include "world/chain_sync.hpp"
#include "world/genesis_gate.hpp"
#include "world/memory_world.hpp"
#include "world/view_ops.hpp"
#include "world/watch_wallet.hpp"

namespace dozez::world {
namespace {

namespace mem = vesk::memory;
using Json = nlohmann::json;
using fakes::NodeAnswer;
using namespace std::chrono_literals;

using dozez::testing::eventually;

// Expected events go through the same to_json as the published ones, so the tests compare whole
// strings. The peers travel as one byte, so 255 is the highest count that can be expected here.
std::string node_sync(double percent, int peers) {
  return WorldEvent(events::NodeSync{percent, static_cast<std::uint8_t>(peers)}).to_json();
}
// "v-test" is the id that use() gives each World, and it has to match for the strings to be equal.
std::string wallet_delta(const std::string& address, std::uint64_t sats) {
  return WorldEvent(events::WalletDelta{"v-test", WalletView{address, sats, 0}}).to_json();
}
std::string quest(std::string_view stage) {
  return WorldEvent(events::QuestUpdate{"v-test", QuestsView{std::string(stage)}}).to_json();
}
// The simulated chain's figure `t` seconds after it was created.
double ramp(double t) { return std::min(t / 45.0 * 100.0, 100.0); }

// Without seed words the step stands alone in the event. The seed step, which carries them, is
// spelled out in its test.
std::string step(std::string_view stage) { return WorldEvent(events::CeremonyStep{std::string(stage), std::nullopt}).to_json(); }

// Amounts are in BCH as a node lists them: 0.0005 stands for 50,000 satoshis. The txid and the
// output are the same each time, so from pass to pass only the amount differs.
Json coin_of(double bch) { return Json{{"txid", std::string(64, 'a')}, {"vout", 0}, {"amount", bch}}; }

// Most tests drive the watcher by hand: set the node's answers, run one pass, then compare the
// events, the memory and the stage. The tests of the ceremony, the resume and the gate let real
// tasks run and move the manual clock under them.
class Birth : public testing::MemoryWorldTest {
 protected:
  static constexpr std::string_view kAddress = "bitcoincash:qzbirthtestaddress";

  // Gives the fake node an answer to what the World asks of it in a usual pass: a wallet, no
  // coins, four peers and no progress. Tests then override only the answers they are about.
  void SetUp() override {
    testing::answers_wallet_made(node_);
    node_.answer("importaddress", NodeAnswer::result(nullptr));
    node_.answer("getaddressinfo", NodeAnswer::result(Json{{"ismine", false}, {"iswatchonly", true}}));
    node_.answer("getrawmempool", NodeAnswer::result(Json::array()));
    node_.answer("listunspent", NodeAnswer::result(Json::array()));
    node_.answer("getconnectioncount", NodeAnswer::result(4));
    progress(0.0);
  }

  // Retires the World and runs its clock on until every task of it has ended.
  void TearDown() override {
    world_->retired().store(true);
    // A task looks at the retired flag only after its sleep, so the clock has to be moved until
    // nobody sleeps. A use count of 1 means that no task holds the World any more.
    EXPECT_TRUE(eventually([&] {
      if (steady_->sleepers() > 0) steady_->advance(1s);
      return steady_->sleepers() == 0 && world_.use_count() == 1;
    }));
    // The script goes last, when no task of the World can still be running it.
    acts_->script(nullptr);
  }

  // The World on `chain`, its tasks on the runtime.
  void use(std::shared_ptr<chain::ChainBackend> chain) {
    // A second call within a test replaces the World but keeps the home folder and the event
    // channel, so browser_ hears the new World too.
    world_ = make_world(home_.path(), events_, "v-test", rt_.executor(), nullptr, std::move(chain));
    world_->state().lock()->wallet.address = std::string(kAddress);
  }
  std::shared_ptr<chain::ChainBackend> node_backend(unsigned short port) {
    testing::write_text(conf_.path() / "bitcoin.conf",
                        "rpcport=" + std::to_string(port) + "\nrpcuser=rpcuser\nrpcpassword=rpcpass\n");
    // The short limits make a stopped node fail within about two seconds, so the test of a node
    // that is down does not wait for the usual timeouts.
    http_client::ClientOptions options = chain::node_client_options();
    options.timeouts.connect = 1s;
    options.timeouts.total = 2s;
    auto config = chain::node_config((conf_.path() / "bitcoin.conf").string(), options);
    if (!config) throw std::runtime_error(config.error());
    return chain::make_local_node(std::move(*config));
  }
  void use_node() { use(node_backend(node_.port())); }

  // The node tells its progress as a fraction and the World as a percentage: 0.40 here becomes 40
  // in the event.
  void progress(double fraction) {
    node_.answer("getblockchaininfo", NodeAnswer::result({{"verificationprogress", fraction}}));
  }
  // Zero is an empty list, as a node answers for an address without coins, and not a coin worth
  // nothing.
  void balance(double bch) {
    node_.answer("listunspent", NodeAnswer::result(bch == 0 ? Json::array() : Json::array({coin_of(bch)})));
  }
  void seal() { world_->state().lock()->profile.origin_sealed = true; }

  // Runs a single pass to its end on the calling thread's wait, without a watcher and without
  // moving the clock.
  void pass() { fakes::run_for(rt_, sync_pass(world_)); }

  // The events published since the last call, without those of spoken lines (chat events and
  // the memory log's updates).
  std::vector<std::string> published() {
    // Reading drains the channel, so a call also clears the slate for the next step. Several tests
    // call it just for that.
    std::vector<std::string> out;
    while (auto e = browser_.try_recv()) {
      std::string json = e->to_json();
      if (!json.starts_with(R"({"kind":"chat.)") && !json.starts_with(R"({"kind":"memory.update")"))
        out.push_back(std::move(json));
    }
    return out;
  }
  // The Vesk's spoken lines in its memory, with their kinds.
  std::vector<std::pair<std::string, mem::MemoryKind>> spoken() {
    std::vector<std::pair<std::string, mem::MemoryKind>> out;
    // The lock is held over the whole loop because the log and the lane keys belong to the same
    // state. Callers must not hold it themselves.
    auto state = world_->state().lock();
    for (const auto& entry : state->memory.log) {
      // The log holds encrypted entries, so each is opened with the Vesk's lane keys. One that
      // cannot be opened becomes a text without the "self: " prefix and so is left out.
      auto text = mem::decrypt_entry(entry, state->keys.lanes);
      std::string line = text ? std::string(text->begin(), text->end()) : "<unopened>";
      // Only the Vesk's own lines carry the prefix, and its six characters are cut off before the
      // comparison.
      if (line.starts_with("self: ")) out.emplace_back(line.substr(6), entry.header.kind);
    }
    return out;
  }
  // Sync lines are stored as System entries, while the greeting and the first allowance line are
  // Conversation, so the kind alone tells them apart.
  std::vector<std::string> narration() {
    std::vector<std::string> out;
    for (auto& [line, kind] : spoken())
      if (kind == mem::MemoryKind::System) out.push_back(line);
    return out;
  }
  // Returns a copy, so the lock is free again before the caller looks at the figures.
  ChainSyncState sync() { return world_->state().lock()->sync; }
  GenesisStage stage() { return world_->state().lock()->birth.genesis_stage; }
  // A mint runs as a task of its own and may outlive the pass that started it. Counting the starts
  // before this wait could miss one.
  bool mint_idle() {
    return eventually([&] { return !world_->state().lock()->birth.genesis_running; });
  }

  // The tasks run on real worker threads even though the World's clock is manual, which is why the
  // tests wait with eventually instead of checking at once.
  runtime::Runtime rt_{2};
  EventReceiver browser_ = events_.subscribe();
  fakes::FakeNode node_;
  testing::TempDir conf_;
};

// ---- The ceremony ---------------------------------------------------------------------------

TEST_F(Birth, TheCeremonyStepsThroughSeedAndBirthAndWakesOnceAfterTwoPointFourSeconds) {
  // The ceremony needs no chain: with nullptr the sync is started but has nothing to read, so the
  // events here are those of the ceremony alone.
  use(nullptr);
  world_->state().lock()->keys.seed_words = {vesk::SecureString("abandon"), vesk::SecureString("art")};
  // The first call shows the seed, the second begins the birth, and the third, made while the
  // birth lasts, tells the birth again and starts a second task.
  for (int i = 0; i < 3; ++i) ceremony_advance(world_);
  EXPECT_EQ(published(), (std::vector<std::string>{
                             R"({"kind":"ceremony.step","step":"seed","seedWords":["abandon","art"]})",
                             step("birth"), step("birth")}));

  // Both tasks must be asleep before the clock moves. One that fell asleep after the advance would
  // count its pause from the later time and wake too late.
  ASSERT_TRUE(steady_->wait_for_sleepers(2));  // two birth tasks
  // One millisecond short of the duration the step is still "birth", which fixes the boundary from
  // below.
  steady_->advance(kBirthDuration - 1ms);
  EXPECT_EQ(ceremony_view(*world_)->step, "birth");
  steady_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return ceremony_view(*world_)->step == "done"; }));
  ASSERT_TRUE(eventually([&] { return sync().sync_started && spoken().size() == 1; }));

  std::vector<std::string> after;
  // The events arrive one by one and each call to published() drains the channel, so they are
  // gathered over several tries.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : published()) after.push_back(std::move(e));
    return after.size() >= 2;
  }));
  // A real pause, since the absence of a third event cannot be waited for. Both tasks tell "done",
  // but the greeting is spoken by one of them only.
  std::this_thread::sleep_for(50ms);
  for (auto& e : published()) after.push_back(std::move(e));
  EXPECT_EQ(after, (std::vector<std::string>{step("done"), step("done")}));
  EXPECT_EQ(spoken(), (std::vector<std::pair<std::string, mem::MemoryKind>>{
                          {std::string(kFirstSightGreeting), mem::MemoryKind::Conversation}}));
  // The end of the ceremony is on disk, not only in memory, so the next opening does not go
  // through it again.
  EXPECT_TRUE(store::load_state(home_.path()).ceremony_done);

  // After the end another advance neither tells a step nor starts a task that would.
  ceremony_advance(world_);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(ceremony_view(*world_)->step, "done");
}

TEST_F(Birth, ResumeStartsOneWatcherAtOnceWithoutTheGreeting) {
  use(chain::make_sim(false, steady_->now()));
  // With the ceremony still open the call must leave sync_started unset, or the later start would
  // be taken for a second one.
  resume_after_unlock(world_);
  EXPECT_FALSE(world_->state().lock()->sync.sync_started) << "the ceremony is not over";

  world_->state().lock()->birth.ceremony = CeremonyStage::Done;
  // Called twice on purpose: the first call starts the watcher and the second finds it started.
  resume_after_unlock(world_);
  resume_after_unlock(world_);
  ASSERT_TRUE(steady_->wait_for_sleepers(1));
  // The watcher sleeps before its first pass. The expected event uses ramp(3), so the pause is
  // three seconds and the figure 3 / 45 * 100, about 6.67.
  steady_->advance(kSyncPause);
  ASSERT_TRUE(eventually([&] { return sync().peers == 1; }));
  // After its pass the watcher goes back to sleep, and only then does the number of sleepers say
  // how many watchers there are.
  ASSERT_TRUE(steady_->wait_for_sleepers(1));
  EXPECT_EQ(steady_->sleepers(), 1u) << "one watcher";
  EXPECT_TRUE(spoken().empty());
  EXPECT_EQ(published(), std::vector<std::string>{node_sync(ramp(3), 1)});
}

TEST_F(Birth, AMeltedWorldsWatcherEndsAfterItsPauseWithoutAPass) {
  use(chain::make_sim(false, steady_->now()));
  world_->state().lock()->birth.ceremony = CeremonyStage::Done;
  resume_after_unlock(world_);
  ASSERT_TRUE(steady_->wait_for_sleepers(1));
  // The flag is set while the watcher sleeps. The simulated chain would have a new figure by the
  // time it wakes, so the empty channel shows that no pass was made.
  world_->retired().store(true);
  steady_->advance(kSyncPause);
  EXPECT_TRUE(eventually([&] { return world_.use_count() == 1; }));
  EXPECT_TRUE(published().empty());
}

// ---- Readings -------------------------------------------------------------------------------

TEST_F(Birth, TheSimulatedChainRampsOverFortyFiveSecondsOnTheWorldsClock) {
  // The chain is created at the World's current time, so its ramp and the cases below count from
  // the same moment.
  use(chain::make_sim(false, steady_->now()));
  struct Case {
    std::chrono::seconds at;
    double percent;
    int peers;
  };
  const auto start = steady_->now();
  // The percentages are t / 45 * 100: 34 seconds give 75.56 and 35 give 77.78. That pair also
  // stands on either side of the step from seven peers to eight, and 600 seconds show that nothing
  // grows past the end.
  for (const Case& c : {Case{3s, 6.67, 1}, Case{34s, 75.56, 7}, Case{35s, 77.78, 8}, Case{45s, 100.0, 8},
                        Case{600s, 100.0, 8}}) {
    // Advances only by what is left to the case's time: for 34 seconds after the 3 second case
    // that is 31.
    steady_->advance(start + c.at - steady_->now());
    pass();
    EXPECT_NEAR(sync().sync_percent, c.percent, 0.005) << c.at.count();
    EXPECT_EQ(sync().peers, c.peers) << c.at.count();
  }
  EXPECT_TRUE(sync().chain_synced);
  EXPECT_TRUE(narration().empty()) << "not sealed";
}

TEST_F(Birth, ASimulatedChainSyncedAtOpeningReadsFullFromTheFirstPassWithoutNarration) {
  use(chain::make_sim(true, steady_->now()));
  {
    auto s = world_->state().lock();
    // The state is set to what the chain will read, with every mark already passed. A pass then
    // finds no change to publish and no line left to speak, although the origin is sealed.
    s->sync = ChainSyncState{true, 100.0, 8, {25.0, 55.0, 85.0, 100.0}, false};
    s->profile.origin_sealed = true;
  }
  pass();
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(narration().empty());
  EXPECT_EQ(sync().peers, 8);
}

TEST_F(Birth, ALocalNodeReadsItsProgressAndPeersAndPublishesOnlyChanges) {
  use_node();
  seal();
  // Three marks are already taken, so only the last line can still be spoken.
  world_->state().lock()->sync.sync_marks = {25.0, 55.0, 85.0};
  // So close to the tip the progress reads as a full 100, not as 99.995, and this completes the
  // sync.
  progress(0.99995);
  // More peers than one byte holds: 300 must be shown as 255 and not wrap round to 44.
  node_.answer("getconnectioncount", NodeAnswer::result(300));
  pass();
  EXPECT_EQ(published(), std::vector<std::string>{node_sync(100, 255)});
  EXPECT_TRUE(store::load_state(home_.path()).chain_synced);
  EXPECT_EQ(narration(), std::vector<std::string>{std::string(kSyncNarration[3].line)});

  pass();
  EXPECT_TRUE(published().empty()) << "the same figures";
  node_.answer("getconnectioncount", NodeAnswer::result(7));
  pass();
  EXPECT_EQ(published(), std::vector<std::string>{node_sync(100, 7)}) << "the peers alone";

  // A node that cannot be reached reads as 0 percent and no peers. That is a change once, and the
  // next pass with the same reading is silent.
  node_.http().stop();
  pass();
  EXPECT_EQ(published(), std::vector<std::string>{node_sync(0, 0)}) << "a node that is down";
  pass();
  EXPECT_TRUE(published().empty());
  // Falling back to zero does not clear the marks, so no line is spoken a second time.
  EXPECT_EQ(narration().size(), 1u);
}

TEST_F(Birth, AnElectrumServerReadsAHeightAsFullAndAnythingElseAsNothing) {
  fakes::FakeElectrum server;
  server.answer("blockchain.scripthash.listunspent", Json::array());
  use(chain::make_electrum(server.address()));
  // Electrum tells no progress, so a height alone counts as fully synced, with the server as the
  // one peer.
  server.answer("blockchain.headers.subscribe", Json{{"height", 850000}, {"hex", "00"}});
  pass();
  EXPECT_EQ(published(), std::vector<std::string>{node_sync(100, 1)});
  // The same answer without its height reads like a server that is down.
  server.answer("blockchain.headers.subscribe", Json{{"hex", "00"}});
  pass();
  EXPECT_EQ(published(), std::vector<std::string>{node_sync(0, 0)});
}

// ---- Narration ------------------------------------------------------------------------------

TEST_F(Birth, AJumpToTheTipSpeaksEveryLineInOrderInOnePass) {
  use_node();
  seal();
  // Ten percent lies below the first mark of 25, so the second pass finds all four marks unspoken
  // and crosses them at once.
  progress(0.10);
  pass();
  progress(1.0);
  pass();
  EXPECT_EQ(published(), (std::vector<std::string>{node_sync(10, 4), node_sync(100, 4)}));
  std::vector<std::string> lines;
  for (const auto& row : kSyncNarration) lines.emplace_back(row.line);
  EXPECT_EQ(narration(), lines);
}

TEST_F(Birth, ThresholdsPassedBeforeTheSealAreNeverSpoken) {
  use_node();
  // Sixty percent passes the marks 25 and 55 while the origin is not sealed. They are taken
  // without a line, so the seal afterwards does not bring their lines back.
  progress(0.60);
  pass();
  EXPECT_TRUE(narration().empty());
  seal();
  // A pass at the same 60 percent after the seal has nothing left to say. Only 85 and 100 remain,
  // which are the third and the fourth line.
  pass();
  progress(1.0);
  pass();
  EXPECT_EQ(narration(), (std::vector<std::string>{std::string(kSyncNarration[2].line),
                                                   std::string(kSyncNarration[3].line)}));
  EXPECT_EQ(sync().sync_marks, (std::vector<double>{25.0, 55.0, 85.0, 100.0}));
}

// ---- The first allowance and the mint -------------------------------------------------------

TEST_F(Birth, TheFirstAllowanceDependsOnTheReadingAndTheSeal) {
  struct Case {
    const char* name;
    double progress;
    bool sealed;
    std::vector<std::string> events;  // after wallet.delta
    bool line;
    GenesisStage stage;
    std::uint64_t mints;
  };
  // The spoken line needs a sealed origin and a chain still syncing; the mint needs a sealed
  // origin and a synced chain. Without the seal the allowance is queued in silence, even at the
  // tip.
  const std::vector<Case> cases = {
      {"reading at 40", 0.40, true, {quest("queued")}, true, GenesisStage::Queued, 0},
      {"read, not sealed", 1.0, false, {quest("queued")}, false, GenesisStage::Queued, 0},
      {"read and sealed", 1.0, true, {quest("proposed")}, false, GenesisStage::Proposed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_node();
    if (c.sealed) seal();
    progress(c.progress);
    // A first pass without coins settles the sync figures, so the events of the next pass are
    // those of the allowance alone.
    balance(0);
    pass();
    (void)published();
    // The counter runs on over all the cases, so each one measures from its own start.
    const auto mints = acts_->starts();

    // 0.0005 BCH times 100,000,000 is the 50,000 satoshis expected in the event and in the stored
    // state.
    balance(0.0005);
    pass();
    std::vector<std::string> expected{wallet_delta(std::string(kAddress), 50000)};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(published(), expected);
    EXPECT_EQ(stage(), c.stage);
    EXPECT_EQ(store::load_state(home_.path()).wallet_sats, 50000u);
    const bool said = !spoken().empty() && spoken().back().first == kFirstAllowanceLine;
    EXPECT_EQ(said, c.line);
    if (said) {
      EXPECT_EQ(spoken().back().second, mem::MemoryKind::Conversation);
    }
    ASSERT_TRUE(mint_idle());
    EXPECT_EQ(acts_->starts() - mints, c.mints);
    // Called by hand to end this case's World and its tasks before the next case puts another in
    // its place. The framework calls it once more after the last case, when there is nothing left
    // to end.
    TearDown();
  }
}

TEST_F(Birth, AQueuedBalanceThatDropsAndComesBackIsNoSecondAllowance) {
  // The stage is Queued after the first balance and stays so when the coins go. The return of
  // 70,000 therefore changes the wallet but brings no quest event and no second line.
  use_node();
  progress(0.40);
  balance(0.0005);
  pass();
  ASSERT_EQ(stage(), GenesisStage::Queued);
  (void)published();
  balance(0);
  pass();
  balance(0.0007);
  pass();
  EXPECT_EQ(published(), (std::vector<std::string>{wallet_delta(std::string(kAddress), 0),
                                                   wallet_delta(std::string(kAddress), 70000)}));
  std::size_t lines = 0;
  // The comparison counts as 0 or 1, so the sum is how often the line was spoken.
  for (const auto& [line, kind] : spoken()) lines += line == kFirstAllowanceLine;
  EXPECT_EQ(lines, 1u);
}

// The stage is not stored: a Vesk whose allowance arrived in an earlier opening finds it again
// at its first reading and goes on to its genesis, without telling the arrival again.
TEST_F(Birth, AnAllowanceToldInAnEarlierOpeningLeadsToTheGenesisAfterARestart) {
  use_node();
  seal();
  // Stands for the balance loaded from an earlier opening. It equals what the node lists, so the
  // wallet sees no change, and the stage has to move on from the balance itself.
  world_->state().lock()->wallet.operating_sats = 50000;
  ASSERT_EQ(stage(), GenesisStage::Unfunded);
  progress(1.0);
  balance(0.0005);
  const auto mints = acts_->starts();
  // Two passes give the stage time to go on. However it gets there, the mint may start only once.
  pass();
  pass();
  EXPECT_EQ(stage(), GenesisStage::Proposed);
  ASSERT_TRUE(mint_idle());
  EXPECT_EQ(acts_->starts() - mints, 1u);
  for (const auto& [line, kind] : spoken()) EXPECT_NE(line, kFirstAllowanceLine);
}

// Until the catch-up at unlock has read what the chain holds of the Vesk, its balance is no
// allowance and no mint is proposed: a restored Vesk's own coins may belong to an identity the
// catch-up is still finding.
TEST_F(Birth, NoAllowanceAndNoMintUntilTheCatchUpIsOver) {
  use_node();
  seal();
  // Progress, seal and coins are all in place, so the missing catch-up is the one thing that can
  // hold the mint back.
  world_->state().lock()->birth.caught_up = false;
  progress(1.0);
  balance(0.0005);
  const auto mints = acts_->starts();
  pass();
  EXPECT_EQ(stage(), GenesisStage::Unfunded);
  for (const auto& [line, kind] : spoken()) EXPECT_NE(line, kFirstAllowanceLine);
  // The balance is not even noted yet. If it were, the same 50,000 would look unchanged later and
  // the pass after the catch-up would not tell its arrival.
  EXPECT_EQ(world_->state().lock()->wallet.operating_sats, 0u);
  (void)published();

  world_->state().lock()->birth.caught_up = true;
  pass();
  EXPECT_EQ(published(), (std::vector<std::string>{wallet_delta(std::string(kAddress), 50000), quest("proposed")}));
  ASSERT_TRUE(mint_idle());
  EXPECT_EQ(acts_->starts() - mints, 1u);
}

TEST_F(Birth, AFailedCoinListingLeavesTheBalanceWhileTheFiguresGoOn) {
  use_node();
  balance(0.0005);
  pass();
  (void)published();
  // Kept as raw text, to show below that the failing passes did not write the state at all, or
  // wrote the very same.
  const std::string stored = testing::read_text(home_.path() / "state.json");

  // A failed listing must not be read as an empty wallet: that would tell a balance of 0 and then
  // a false arrival when the node recovers.
  node_.answer("listunspent", NodeAnswer::error(-4, "wallet is busy"));
  for (double p : {0.2, 0.3, 0.4}) {
    progress(p);
    pass();
    EXPECT_EQ(published(), std::vector<std::string>{node_sync(p * 100, 4)});
  }
  EXPECT_EQ(testing::read_text(home_.path() / "state.json"), stored);
  EXPECT_EQ(world_->state().lock()->wallet.operating_sats, 50000u);

  balance(0.0005);
  pass();
  EXPECT_TRUE(published().empty()) << "the balance came back as it was: no allowance again";
}

TEST_F(Birth, AHeldMintIsStartedOnceHoweverManyPassesFindItDue) {
  use_node();
  progress(0.5);
  balance(0.0005);
  pass();
  ASSERT_EQ(stage(), GenesisStage::Queued);
  seal();
  progress(1.0);
  (void)published();

  const auto before = acts_->starts();
  // The first pass proposes and starts the mint. The later ones find the stage already at Proposed
  // and so add neither a start nor an event.
  for (int i = 0; i < 20; ++i) pass();
  ASSERT_TRUE(mint_idle());
  EXPECT_EQ(acts_->starts() - before, 1u);
  EXPECT_EQ(stage(), GenesisStage::Proposed);
  const auto events = published();
  EXPECT_EQ(std::count(events.begin(), events.end(), quest("proposed")), 1);

  // The owner's consent goes through the same gate and starts it again.
  start_genesis(world_);
  // Waited for, because the new start happens on the runtime. The count rises to 2 without any
  // pass, so the gate is open again once a mint has ended.
  ASSERT_TRUE(eventually([&] { return acts_->starts() - before == 2; }));
  ASSERT_TRUE(mint_idle());
}

TEST_F(Birth, TheGateLetsOneMintRunAtATime) {
  use(nullptr);
  std::atomic<int> running{0};
  // This mint lasts ten seconds of the manual clock, so it stays open until the test moves the
  // time.
  acts_->script([&](WorldPtr world) -> boost::asio::awaitable<void> {
    ++running;
    co_await runtime::sleep_for(world->steady_clock(), 10s);
    --running;
  });
  const auto before = acts_->starts();
  start_genesis(world_);
  start_genesis(world_);
  // The sleeper is the one mint that got through. The second call came before it was asleep and
  // the third comes while it sleeps, and both are turned away.
  ASSERT_TRUE(steady_->wait_for_sleepers(1));
  start_genesis(world_);
  EXPECT_EQ(acts_->starts() - before, 1u);
  EXPECT_EQ(running.load(), 1);

  steady_->advance(10s);
  // The end of the mint frees the gate, and the next call starts a new one.
  ASSERT_TRUE(mint_idle());
  start_genesis(world_);
  ASSERT_TRUE(steady_->wait_for_sleepers(1));
  EXPECT_EQ(acts_->starts() - before, 2u);
  // The second mint has to end before the test returns, because the script counts in a local
  // variable by reference.
  steady_->advance(10s);
  ASSERT_TRUE(mint_idle());
}

// ---- The watch wallet -----------------------------------------------------------------------

// The operating address and the covenant, before any genesis made it: a Vesk restored onto a
// node that never saw it finds its past there.
TEST_F(Birth, TheVesksAddressesAreImportedUnderTheirLabelsOnALocalNodeOnly) {
  use_node();
  world_->state().lock()->vesk.name = "Ada";
  fakes::run_for(rt_, ensure_watch_wallet(world_));
  // The covenant's script follows from the oracle key alone, so its address can be worked out and
  // watched before anything is on the chain.
  const vesk::PublicKey oracle = world_->state().lock()->keys.oracle_key.public_key();
  const auto redeem = vesk::covenant::redeem_script(oracle.view());
  ASSERT_TRUE(redeem);
  const std::string label = "Ada v-test \u00b7 covenant (soul + bonded reserve)";
  std::vector<Json> imports;
  for (const auto& call : node_.calls())
    if (call.method == "importaddress") imports.push_back(call.params);
  const std::string address = world_->state().lock()->wallet.address;
  // The covenant is imported twice, by address and by the hex of its locking script. The final
  // false of each call turns off the node's rescan. The operating label says "vesk" because the
  // name enters the node's configuration only through the resume, as the last test shows.
  EXPECT_EQ(imports, (std::vector<Json>{
                         Json::array({Json(address), Json("vesk \u00b7 operating"), Json(false)}),
                         Json::array({Json(vesk::covenant::address(*redeem)), Json(label), Json(false)}),
                         Json::array({Json(vesk::hex::encode(vesk::covenant::locking_script(*redeem))), Json(label),
                                      Json(false)})}));

  fakes::FakeElectrum server;
  use(chain::make_electrum(server.address()));
  set_covenant({});
  fakes::run_for(rt_, ensure_watch_wallet(world_));
  // Not one connection was opened, so an Electrum World leaves the step before any talk with its
  // server.
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(Birth, TheChainSyncOfANamedVeskLabelsItsNodeImportsWithNameAndId) {
  use_node();
  world_->state().lock()->vesk.name = "Ada";
  world_->state().lock()->birth.ceremony = CeremonyStage::Done;
  resume_after_unlock(world_);
  // The label is read back from the World's own chain. std::get throws if the chain were not a
  // local node, which would fail the test.
  const auto& config = std::get<chain::LocalNode>(world_->chain()->form()).config;
  EXPECT_EQ(chain::watch_label(config, "operating"), "Ada v-test \u00b7 operating");
}

}  // namespace
}  // namespace dozez::world
