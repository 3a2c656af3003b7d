// A showing of an address's past whose answer is lost: the node may rescan on after the daemon
// stopped waiting for its answer, or never have had the ask. The daemon asks the node whether its
// rescan still runs, says so, waits for it, and counts the past shown only on the node's word:
// the rescan seen running, alone, then ended, the node up all along. Anything else is asked
// again: an ask never seen running, one a restart cut short, one an earlier run made.
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

#include "chain/backend.hpp"
#include "chain/backend_forms.hpp"
#include "fakes/instant_clock.hpp"
#include "fakes/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "store/owed_scans.hpp"
#include "support/eventually.hpp"
#include "support/descriptor_limit.hpp"
#include "support/generous_wait.hpp"
#include "support/scripted_node.hpp"
#include "support/temp_dir.hpp"

namespace dozez::chain::watch_rescan_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const vesk::SecretKey kKey = vesk::SecretKey::generate();
const vesk::crypto::Hash160 kKeyHash = vesk::identity::hash160(kKey.public_key().compressed());
const std::string kAddress = vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix, kKeyHash);
const vesk::Bytes kScript = vesk::tx::p2pkh_script(kKeyHash);
const std::string kCoin = std::string(64, '1');
const std::string kLater = std::string(64, '2');
const vesk::crypto::Hash160 kOtherHash = vesk::identity::hash160(vesk::SecretKey::generate().public_key().compressed());
const std::string kOther = vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix, kOtherHash);

// When the Vesk was made: before every block of the fake.
constexpr std::int64_t kCreated = 1'700'000'000;
// Past the daemon's pause between two questions about the node's rescan.
constexpr auto kPoll = 1min;

// The console's lines while it lives, both streams; given back once.
class Console {
 public:
  Console() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  // What was captured comes out again when the test failed: the failures' own words are among it.
  ~Console() {
    (void)lines();
    if (::testing::Test::HasFailure()) std::cout << captured_;
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  std::string lines() {
    if (taken_) return {};
    taken_ = true;
    captured_ = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    return captured_;
  }

 private:
  bool taken_ = false;
  std::string captured_;
};

class WatchRescan : public ::testing::Test {
 protected:
  WatchRescan() {
    // A rescan that outlasts its call cuts it at once, so that the call's limit can be one no
    // answer of a busy machine's passes; the limit itself is tried where it is the point.
    node.outlasting_calls(testing::ScriptedNode::Lost::Dropped);
    node.keep_ledger();
    node.mine();
    node.pay({kCoin, 0, 9'000, kScript, std::nullopt, true});  // block 101
    node.mine();
    node.mine();
    node.pay({kLater, 1, 4'000, kScript, std::nullopt, true});  // block 103
  }

  // A start of the daemon on `on`, the node's uptime counting on that clock.
  std::shared_ptr<ChainBackend> start(std::shared_ptr<runtime::Clock> on, std::vector<std::string> own = {}) {
    auto backend = node.backend();
    auto& watch = *std::get<LocalNode>(backend->form()).config.watch;
    node.uptime_on(on);
    watch.clock = std::move(on);
    watch.history_call_limit = dozez::testing::kGenerousWait;
    keep_owed_scans(*backend, owed_file, kCreated, std::move(own));
    return backend;
  }
  static WatchState& watch_of(ChainBackend& backend) { return *std::get<LocalNode>(backend.form()).config.watch; }
  void list(ChainBackend& backend) {
    const auto listed = rt.block_on(list_coins_checked(backend, kAddress));
    EXPECT_TRUE(listed) << listed.error();
  }
  // await_history started now, on the runtime.
  std::future<WatchHistory> awaiting(ChainBackend& backend) {
    auto promise = std::make_shared<std::promise<WatchHistory>>();
    auto answer = promise->get_future();
    runtime::spawn(
        rt.executor(),
        [](ChainBackend& b, std::shared_ptr<std::promise<WatchHistory>> p) -> boost::asio::awaitable<void> {
          p->set_value(co_await await_history(b, kAddress));
        }(backend, promise),
        "a test's wait for the past");
    return answer;
  }
  // An owed file as an older version wrote it, with an ask of the address's past (a minute ago)
  // that no answer settled; with `scanned` false, the address still owes its look-up in the UTXO
  // set too.
  void owed_with_an_ask(bool scanned = true) {
    const std::int64_t minute_ago =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
        60;
    testing::write_text(owed_file, R"({"owed": [{"address": ")" + kAddress + R"(", "asked": )" +
                                       std::to_string(minute_ago) + R"(, "found": [], "history": true, "scanned": )" +
                                       (scanned ? "true" : "false") + "}]}");
  }
  store::OwedScans owed() {
    auto held = store::load_owed_scans(owed_file);
    EXPECT_TRUE(held);
    return held ? *held : store::OwedScans{};
  }
  // The length of the pause the daemon takes next on `on`, once it has begun it.
  static std::optional<std::chrono::seconds> next_pause(fakes::ManualClock& on) {
    std::optional<std::chrono::seconds> pause;
    (void)testing::eventually([&] {
      const auto deadline = on.next_deadline();
      if (deadline && *deadline > on.now()) pause = std::chrono::duration_cast<std::chrono::seconds>(*deadline - on.now());
      return pause.has_value();
    });
    return pause;
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  testing::TempDir folder;
  const std::filesystem::path owed_file = folder.path() / store::kOwedScansFile;
  testing::ScriptedNode node;
  std::shared_ptr<fakes::ManualClock> clock = std::make_shared<fakes::ManualClock>();
  runtime::Runtime rt{2};
};

TEST_F(WatchRescan, ARescanThatOutlastsTheCallIsCountedShownOnceTheNodeHasEndedIt) {
  node.rescans_outlast(true);
  node.outlasting_calls(testing::ScriptedNode::Lost::TimedOut);
  const auto backend = start(clock);
  watch_of(*backend).history_call_limit = 200ms;
  Console console;
  list(*backend);

  // The call gave up; the daemon asks the node about its rescan between pauses.
  ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the daemon waits for the node's rescan";
  EXPECT_TRUE(node.rescanning());
  EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed) << "owed while the node rescans";
  for (int i = 0; i < 3; ++i) {
    clock->advance(kPoll);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }
  EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed);
  EXPECT_EQ(node.asks(), 1u) << "the same rescan is not asked again while it runs";
  auto waiting = awaiting(*backend);

  // A waiter sees the past shown as soon as the daemon learns the node's rescan has ended.
  node.end_rescan();
  clock->advance(kPoll);
  ASSERT_EQ(waiting.wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(waiting.get(), WatchHistory::Shown);
  EXPECT_EQ(rt.block_on(await_history(*backend, kAddress)), WatchHistory::Shown);
  EXPECT_TRUE(node.wallet_lists(kCoin, 0));
  EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));

  // Nothing owed once the listings find the wallet listing what the scan found, and no rescan
  // asked at the imports after, however long after.
  list(*backend);
  EXPECT_TRUE(owed().empty());
  clock->advance(11min);
  list(*backend);
  EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
  EXPECT_EQ(node.rescans(), 1u);
  EXPECT_EQ(node.asks(), 1u);

  const std::string said = console.lines();
  EXPECT_EQ(count(said, "dozez: my node is still rescanning its watch wallet for the past of " + kAddress), 1u)
      << said;
  EXPECT_THAT(said, HasSubstr("dozez: the node's watch wallet was shown the past of " + kAddress));
  EXPECT_THAT(said, Not(HasSubstr("unreachable")));
  EXPECT_THAT(said, Not(HasSubstr("showing the node's watch wallet the past of " + kAddress + " failed")));
}

// The daemon stops while the node rescans: nothing of the ask is kept, so the next start believes
// none the node did not answer, and asks again, once the rescan still running has ended.
TEST_F(WatchRescan, AStartAfterAStopDuringTheRescanAsksAgainOnceTheNodeIsFree) {
  for (const bool ended_meanwhile : {false, true}) {
    SCOPED_TRACE(ended_meanwhile ? "the rescan ended while the daemon was stopped" : "the rescan still runs");
    std::filesystem::remove(owed_file);
    node.forget_wallet();
    node.rescans_outlast(true);
    node.stop_during_rescan();
    const std::size_t rescans = node.rescans();
    const std::size_t asks = node.asks();
    {
      const auto first = start(std::make_shared<fakes::InstantClock>());
      const Console console;
      (void)rt.block_on(list_coins_checked(*first, kAddress));
      ASSERT_TRUE(testing::eventually([&] { return node.rescanning(); }));
      // The daemon's exit ends its watch; what it still did in the background ends with it.
      rt.block_on(end_watch(*first));
      EXPECT_TRUE(testing::eventually([&] { return !watch_of(*first).history_running.load(); }));
    }
    ASSERT_EQ(owed().size(), 1u);
    EXPECT_TRUE(owed().front().history);
    EXPECT_THAT(testing::read_text(owed_file), Not(HasSubstr("asked"))) << "nothing the node did not say";
    node.revive();
    node.rescans_outlast(false);
    if (ended_meanwhile) node.end_rescan();

    const auto second = start(clock);
    list(*second);
    if (!ended_meanwhile) {
      ASSERT_TRUE(clock->wait_for_sleepers(1)) << "waits for the rescan still running";
      EXPECT_EQ(watch_history(*second, kAddress), WatchHistory::Owed);
      EXPECT_EQ(node.asks(), asks + 1) << "not asked while it runs";
      node.end_rescan();
      clock->advance(kPoll);
    }
    EXPECT_TRUE(testing::eventually([&] { return watch_history(*second, kAddress) == WatchHistory::Shown; }));
    EXPECT_TRUE(testing::eventually([&] { return !watch_of(*second).history_running.load(); }));
    EXPECT_EQ(node.rescans(), rescans + 2);
    EXPECT_EQ(node.asks(), asks + 2) << "asked again once";
    EXPECT_TRUE(node.wallet_lists(kCoin, 0));
  }
}

// Another Vesk's rescan on the same wallet makes the node refuse this one: the daemon waits for
// that rescan to end, however long it runs, and then asks once.
TEST_F(WatchRescan, AnotherRescanRunningIsWaitedForAndTheShowingAskedOnceItHasEnded) {
  const auto other_key = vesk::SecretKey::generate();
  const std::string other = vesk::identity::p2pkh_address_with_prefix(
      vesk::identity::kDefaultPrefix, vesk::identity::hash160(other_key.public_key().compressed()));
  node.rescans_outlast(true);
  auto other_clock = std::make_shared<fakes::ManualClock>();
  const auto another = node.backend();
  watch_of(*another).clock = other_clock;
  watch_of(*another).history_call_limit = 200ms;
  ASSERT_TRUE(rt.block_on(list_coins_checked(*another, other)));
  ASSERT_TRUE(other_clock->wait_for_sleepers(1)) << "the other Vesk's rescan runs";
  node.rescans_outlast(false);

  const auto backend = start(clock);
  Console console;
  list(*backend);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << "waits for the other rescan";
    clock->advance(kPoll);
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed);
  EXPECT_EQ(node.asks(), 1u) << "the other's only: none asked while its rescan may run";
  node.end_rescan();
  clock->advance(kPoll);
  EXPECT_TRUE(testing::eventually([&] { return watch_history(*backend, kAddress) == WatchHistory::Shown; }));
  EXPECT_EQ(node.asks(), 2u);
  EXPECT_EQ(node.rescans(), 2u);
  EXPECT_THAT(console.lines(), Not(HasSubstr("showing the node's watch wallet the past of " + kAddress + " failed")));

  other_clock->advance(kPoll);
  EXPECT_TRUE(testing::eventually([&] { return watch_history(*another, other) == WatchHistory::Shown; }));
}

// Once the node's rescan has ended, what the node says of itself settles an answer that never
// came: blocks pruned below the Vesk's creation leave the past Pruned; a node that restarted
// since it was asked may have cut its rescan short, and is asked again.
TEST_F(WatchRescan, WhatTheNodeSaysOnceItsRescanEndedSettlesTheLostAnswer) {
  struct Case {
    const char* name;
    bool pruned;
    WatchHistory counted;
    std::size_t rescans;
    const char* words;  // on the console
  };
  for (const Case c : {Case{"blocks pruned below the Vesk's past", true, WatchHistory::Pruned, 1,
                            "the node has pruned those blocks"},
                       Case{"the node restarted during the rescan", false, WatchHistory::Shown, 2,
                            "the node restarted since it was asked to rescan its watch wallet for the past of "}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(owed_file);
    node.forget_wallet();
    node.prune_below(c.pruned ? std::optional<std::uint32_t>(102) : std::nullopt);
    node.rescans_outlast(true);
    const std::size_t rescans = node.rescans();
    auto on = std::make_shared<fakes::ManualClock>();
    const auto backend = start(on);
    Console console;
    list(*backend);
    ASSERT_TRUE(on->wait_for_sleepers(1));
    if (c.pruned) {
      node.end_rescan();
    } else {
      node.restart();
      node.rescans_outlast(false);
    }
    on->advance(kPoll);
    EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
    const std::string said = console.lines();
    EXPECT_EQ(watch_history(*backend, kAddress), c.counted);
    EXPECT_EQ(node.rescans(), rescans + c.rescans);
    EXPECT_THAT(said, HasSubstr(c.words));
    EXPECT_THAT(said, Not(HasSubstr("unreachable")));
    EXPECT_EQ(node.wallet_lists(kCoin, 0), !c.pruned) << "the coin of block 101 is shown only where kept";
    EXPECT_TRUE(node.wallet_lists(kLater, 1));
  }
}

// The node restarts while it rescans and does not answer for a while: down or silent, or still
// starting (-28). Once it answers, with its watch wallet unloaded, the daemon loads the wallet and
// asks for the past again within a minute, not ten minutes on; an act waiting for the past goes on.
TEST_F(WatchRescan, ANodeBackFromARestartIsAskedAgainWithinAMinuteOfItsReturn) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "the node down, every call cut" : "the node still starting");
    std::filesystem::remove(owed_file);
    node.forget_wallet();
    node.rescans_outlast(true);
    const std::size_t rescans = node.rescans();
    const std::size_t asks = node.asks();
    auto on = std::make_shared<fakes::ManualClock>();
    const auto backend = start(on);
    Console console;
    list(*backend);
    ASSERT_TRUE(on->wait_for_sleepers(1)) << "the daemon waits for the node's rescan";

    node.restart();
    node.rescans_outlast(false);
    (silent ? node.unreachable(true) : node.starting(true));
    // Away for a minute and more, asked between growing pauses.
    on->advance(kPoll);
    for (auto away = 0s; away < 70s;) {
      const auto pause = next_pause(*on);
      ASSERT_TRUE(pause) << "the daemon waits for the node";
      EXPECT_LE(*pause, 60s);
      away += *pause;
      on->advance(*pause);
    }
    ASSERT_TRUE(next_pause(*on));
    EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed);
    EXPECT_EQ(node.asks(), asks + 1);
    auto waiting = awaiting(*backend);

    // Back, its wallet unloaded: asked within a minute.
    (silent ? node.unreachable(false) : node.starting(false));
    const auto pause = next_pause(*on);
    ASSERT_TRUE(pause);
    EXPECT_LE(*pause, 60s);
    on->advance(*pause);
    ASSERT_EQ(waiting.wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
    EXPECT_EQ(waiting.get(), WatchHistory::Shown) << "the act waiting for the past goes on";
    EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
    EXPECT_EQ(node.asks(), asks + 2) << "asked again once, the node having cut the first rescan short";
    EXPECT_EQ(node.rescans(), rescans + 2);
    EXPECT_TRUE(node.wallet_lists(kCoin, 0));
    const std::string said = console.lines();
    EXPECT_EQ(count(said, "dozez: my node does not answer just now"), 1u) << said;
    EXPECT_THAT(said, Not(HasSubstr("cannot tell whether the node has ended the rescan")));
    EXPECT_THAT(said, Not(HasSubstr("in a few minutes")));
  }
}

// Whether a request is an ask of a past: an "importmulti" with requests, not a question whether
// a rescan runs.
bool is_ask(const fakes::NodeCall& call) {
  return call.method == "importmulti" && call.params.is_array() && !call.params.empty() &&
         call.params[0].is_array() && !call.params[0].empty();
}

// An ask whose answer is lost counts only once the node was seen running it and then free of it,
// up all along on a clock that did not step. One cut on its way (never run), one a restart 0 to 7
// seconds after it cut short, one across a clock that stepped: each is asked again. The node up
// throughout: counted with no second rescan.
TEST_F(WatchRescan, ALostAskCountsOnlyWhereTheNodeWasSeenRunningItToItsEnd) {
  struct Case {
    std::string name;
    bool cut = false;                             // the ask never reached the node
    std::optional<std::chrono::seconds> restart;  // the node restarted this long after the ask
    std::chrono::seconds step{0};                 // the machine's clock stepped by this after the ask
    bool asked_again = true;
  };
  std::vector<Case> cases;
  for (const int after : {0, 1, 3, 5, 7}) {
    const std::string when = std::to_string(after) + " s after it";
    cases.push_back({"cut on its way, the node restarted " + when, true, std::chrono::seconds(after), 0s, true});
    cases.push_back({"run, and cut short by a restart " + when, false, std::chrono::seconds(after), 0s, true});
  }
  cases.push_back({"cut on its way, the node up", true, std::nullopt, 0s, true});
  cases.push_back({"the clock stepped back an hour, then the node restarted", false, 10s, -1h, true});
  cases.push_back({"the clock stepped an hour on", false, std::nullopt, 1h, true});
  cases.push_back({"the node up throughout", false, std::nullopt, 0s, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(owed_file);
    node.forget_wallet();
    node.rescans_outlast(true);
    const std::size_t rescans = node.rescans();
    const std::size_t asks = node.asks();
    auto on = std::make_shared<fakes::ManualClock>();
    const auto backend = start(on);
    bool first = true;
    node.around_calls([&](const fakes::NodeCall& call, bool answered) -> std::optional<fakes::NodeAnswer> {
      if (!c.cut || answered || !is_ask(call) || !std::exchange(first, false)) return std::nullopt;
      on->advance(*c.restart.or_else([] { return std::optional(0s); }));
      if (c.restart) node.restart();
      node.rescans_outlast(false);
      return fakes::NodeAnswer::dropped();
    });
    Console console;
    list(*backend);
    if (!c.cut) {
      // Seen running: the daemon waits for its end.
      ASSERT_TRUE(on->wait_for_sleepers(1));
      EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed);
      node.clock_steps(c.step);
      node.rescans_outlast(false);
      if (c.restart) {
        on->advance(*c.restart);
        node.restart();
      } else {
        node.end_rescan();
      }
      on->advance(kPoll);
    }
    EXPECT_TRUE(testing::eventually([&] { return watch_history(*backend, kAddress) == WatchHistory::Shown; }));
    EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
    node.around_calls(nullptr);
    EXPECT_TRUE(node.wallet_lists(kCoin, 0)) << "shown without the node's word";
    EXPECT_EQ(node.asks(), asks + (c.asked_again ? 2 : 1));
    EXPECT_EQ(node.rescans(), rescans + (c.asked_again && !c.cut ? 2 : 1));
    const std::string said = console.lines();
    EXPECT_EQ(said.find("— asked again") != std::string::npos, c.asked_again) << said;
    if (c.cut) {
      EXPECT_THAT(said, HasSubstr("the node never said it ran the rescan")) << said;
    }
  }
}

// The daemon stopped or killed at each step of an ask's life: as a call to the node leaves it (the
// call cut on its way), or once the node has taken it (its answer lost with the daemon); the owed
// file as it stood then is what the next start finds. Two lives: a rescan that outlasts its call,
// and an ask the node answers -28, having restarted just before. The next start, the node left to
// end its rescan, or restarted and still starting for a while, counts the past shown only on the
// node's word: its wallet then lists the coin of block 101.
TEST_F(WatchRescan, WhereverTheDaemonStopsInAnAsksLifeTheNextStartCountsThePastOnlyOnTheNodesWord) {
  enum class Life { outlasting, refused_while_starting };
  // What the node's hook, on the fake's threads, shares with the test.
  struct Steps {
    std::mutex mutex;
    std::size_t taken = 0;        // arrivals and answers so far
    std::size_t kill = SIZE_MAX;  // the daemon dies at this one
    bool killed = false;
    std::optional<std::string> owed;  // the owed file's text when it died; none: no file
    bool restarted = false;           // at the ask, in the life refused while starting
    int starting_left = 0;            // calls the node still answers -28
  };
  const auto around = [&](Steps& steps, std::optional<Life> life) {
    node.around_calls([&steps, life, this](const fakes::NodeCall& call,
                                           bool answered) -> std::optional<fakes::NodeAnswer> {
      std::lock_guard lock(steps.mutex);
      // A dead daemon's calls never reach the node.
      if (steps.killed) return answered ? std::nullopt : std::optional(fakes::NodeAnswer::dropped());
      if (!answered && steps.starting_left > 0 && --steps.starting_left == 0) node.starting(false);
      if (!answered && life == Life::refused_while_starting && !steps.restarted && is_ask(call)) {
        steps.restarted = true;
        node.restart();
        node.starting(true);
        steps.starting_left = 3;
      }
      if (steps.taken++ != steps.kill) return std::nullopt;
      steps.killed = true;
      if (const auto text = store::read_file(owed_file, store::kOwedScansLimit)) steps.owed = *text;
      return answered ? std::nullopt : std::optional(fakes::NodeAnswer::dropped());
    });
  };
  const auto import = [&](ChainBackend& backend) {
    std::vector<ToWatch> own{{kAddress, ""}};
    (void)rt.block_on(watch_addresses(backend, std::move(own)));
  };
  // The first start, its daemon dying at step `steps.kill` (or living on).
  const auto first_life = [&](Life life, Steps& steps) {
    std::filesystem::remove(owed_file);
    node.forget_wallet();
    node.starting(false);
    node.rescans_outlast(life == Life::outlasting, 2);
    around(steps, life);
    const auto first = start(std::make_shared<fakes::InstantClock>());
    import(*first);
    EXPECT_TRUE(testing::eventually([&] {
      std::lock_guard lock(steps.mutex);
      return steps.killed || !watch_of(*first).history_running.load();
    }));
    rt.block_on(end_watch(*first));
    EXPECT_TRUE(testing::eventually([&] { return !watch_of(*first).history_running.load(); }));
  };

  Console console;
  for (const Life life : {Life::outlasting, Life::refused_while_starting}) {
    SCOPED_TRACE(life == Life::outlasting ? "a rescan that outlasts its call" : "an ask refused while the node starts");
    Steps whole;
    first_life(life, whole);
    ASSERT_FALSE(whole.owed);
    for (std::size_t kill = 0; kill <= whole.taken; ++kill) {
      for (const bool restarted : {false, true}) {
        SCOPED_TRACE("the daemon dies at step " + std::to_string(kill) + " of " + std::to_string(whole.taken) +
                     (restarted ? ", the node restarts meanwhile" : ", the node ends its rescan meanwhile"));
        Steps steps;
        steps.kill = kill;
        first_life(life, steps);

        if (steps.owed) {
          testing::write_text(owed_file, *steps.owed);
        } else {
          std::filesystem::remove(owed_file);
        }
        node.rescans_outlast(false);
        node.starting(false);
        Steps next;
        around(next, std::nullopt);
        const auto second = start(std::make_shared<fakes::InstantClock>());
        if (restarted) {
          std::lock_guard lock(next.mutex);
          node.restart();
          node.starting(true);
          next.starting_left = 3;
        } else {
          node.end_rescan();
        }
        // Imported again and again, as the Vesk's listings do, until the node has shown the past.
        const auto shown = [&] { return watch_history(*second, kAddress) == WatchHistory::Shown; };
        EXPECT_TRUE(testing::eventually([&] {
          import(*second);
          return testing::eventually(shown, 100ms);
        }));
        EXPECT_TRUE(node.wallet_lists(kCoin, 0)) << "counted shown without the node's word";
        rt.block_on(end_watch(*second));
        EXPECT_TRUE(testing::eventually([&] { return !watch_of(*second).history_running.load(); }));
        node.around_calls(nullptr);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// An ask an older version kept in the owed file (an archive's, taken while the mint's rescan ran,
// or this machine's own) is no word of the node's: the past is asked of this node, whichever comes
// first, the import or a question about the past (an act's); and whether or not the address also
// owes a look-up (one that failed at the ask).
TEST_F(WatchRescan, AnAskTheWalletNeverTookIsAskedOfItAnew) {
  for (const bool scanned : {true, false}) {
    for (const bool awaited_first : {false, true}) {
      SCOPED_TRACE(awaited_first ? "asked about before the import" : "imported first");
      SCOPED_TRACE(scanned ? "looked up in the UTXO set" : "its look-up owed too");
      std::filesystem::remove(owed_file);
      node.forget_wallet();
      owed_with_an_ask(scanned);
      const std::size_t rescans = node.rescans();
      const auto backend = start(clock);
      Console console;
      std::optional<std::future<WatchHistory>> waiting;
      if (awaited_first) {
        waiting = awaiting(*backend);
        ASSERT_TRUE(testing::eventually([&] { return watch_of(*backend).history_running.load(); }));
      }
      list(*backend);
      if (waiting) {
        ASSERT_EQ(waiting->wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
        EXPECT_EQ(waiting->get(), WatchHistory::Shown) << "the act waiting for the past goes on";
      }
      EXPECT_TRUE(testing::eventually([&] { return watch_history(*backend, kAddress) == WatchHistory::Shown; }));
      EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
      EXPECT_EQ(node.rescans(), rescans + 1) << "the past asked of this node, once";
      EXPECT_TRUE(node.wallet_lists(kCoin, 0));
      list(*backend);
      EXPECT_TRUE(owed().empty());
      EXPECT_THAT(console.lines(), Not(HasSubstr("cannot tell whether the node has ended the rescan")));
    }
  }
}

// The addresses a Vesk imports together (its own, its covenant's) have their past shown by one
// rescan, as have those an earlier run left owed once they are imported again.
TEST_F(WatchRescan, AddressesImportedTogetherHaveTheirPastShownInOneRescan) {
  for (const bool owed_before : {false, true}) {
    SCOPED_TRACE(owed_before ? "owed from an earlier run" : "a wallet that never watched them");
    std::filesystem::remove(owed_file);
    node.forget_wallet();
    if (owed_before) {
      // Both watched already, their past still owed: the wallet is not asked what it watches.
      ASSERT_TRUE(store::change_owed_scans(owed_file, [&](store::OwedScans& owed) {
        for (const auto& a : {kAddress, kOther}) owed.push_back(store::OwedScan{a, true, nlohmann::json::array(), true});
      }));
    }
    const std::size_t rescans = node.rescans();
    const std::size_t asks = node.asks();
    const auto backend = start(clock, {kAddress, kOther});
    // The listing imports one address on its own first, as a balance shown at unlock does.
    list(*backend);
    std::vector<ToWatch> addresses{{kAddress, ""}, {kOther, "vesk \u00b7 covenant"}};
    EXPECT_FALSE(rt.block_on(watch_addresses(*backend, std::move(addresses))));
    EXPECT_TRUE(testing::eventually([&] {
      return watch_history(*backend, kAddress) == WatchHistory::Shown &&
             watch_history(*backend, kOther) == WatchHistory::Shown;
    }));
    EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
    EXPECT_EQ(node.rescans(), rescans + 1);
    EXPECT_EQ(node.asks(), asks + 1);
  }
}

// The Vesk's world ends while the node still works on the showing of its past: nothing the
// watch does afterwards reaches the Vesk's folder, which may already be gone.
TEST_F(WatchRescan, NothingIsWrittenIntoTheVesksFolderOnceItsWatchHasEnded) {
  node.forget_wallet();
  node.rescans_take(800ms);
  auto backend = node.backend();
  watch_of(*backend).clock = clock;
  const auto home = folder.path() / "vesk";
  std::filesystem::create_directories(home);
  keep_owed_scans(*backend, home / store::kOwedScansFile, kCreated);
  list(*backend);
  ASSERT_TRUE(testing::eventually([&] { return node.asks() == 1; })) << "the rescan is under way";
  rt.block_on(end_watch(*backend));
  const auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(home)) {
      files[e.path().filename().string()] = testing::read_text(e.path());
    }
    return files;
  };
  const auto at_the_end = snapshot();
  ASSERT_TRUE(at_the_end.contains(std::string(store::kOwedScansFile)));
  // The node's answer comes; so do later imports and listings of the ended world.
  EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
  (void)rt.block_on(list_coins_checked(*backend, kOther));
  EXPECT_EQ(snapshot(), at_the_end) << "a write landed after the end";
}

// Short of descriptors, the owed file is neither set aside nor written over with less: the look-ups
// it owes wait until it reads again, and no past counts as shown meanwhile.
TEST_F(WatchRescan, AnOwedFileThatCannotBeReadJustNowIsLeftAndReadAgain) {
  ASSERT_TRUE(store::change_owed_scans(owed_file, [&](store::OwedScans& owed) {
    owed = {store::OwedScan{kAddress, true, nlohmann::json::array(), true}};
  }));
  const std::string before = testing::read_text(owed_file);
  auto backend = node.backend();
  watch_of(*backend).clock = clock;
  std::expected<void, std::string> changed;
  {
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    keep_owed_scans(*backend, owed_file, kCreated);
    changed = store::change_owed_scans(owed_file, [](store::OwedScans& owed) { owed.clear(); });
  }
  EXPECT_FALSE(changed) << "a change that could not read the file writes nothing";
  EXPECT_EQ(testing::read_text(owed_file), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "nothing set aside";
  EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed);

  // Read again at the next import: the past it owes is shown.
  list(*backend);
  EXPECT_TRUE(testing::eventually([&] { return watch_history(*backend, kAddress) == WatchHistory::Shown; }));
  EXPECT_EQ(node.rescans(), 1u);
}

}  // namespace
}  // namespace dozez::chain::watch_rescan_test
