#pragma once
// The node and the daemon's watch of one address whose past the tests of the range-by-range
// reading share: coins in blocks 10, 50, 101 and 103, each in a range of its own.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

#include "chain/backend.hpp"
#include "chain/backend_forms.hpp"
#include "chain/rpc.hpp"
#include "chain/rpc_async.hpp"
#include "fakes/hasty_clock.hpp"
#include "fakes/instant_clock.hpp"
#include "fakes/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "store/files.hpp"
#include "store/owed_scans.hpp"
#include "support/descriptor_limit.hpp"
#include "support/eventually.hpp"
#include "support/generous_wait.hpp"
#include "support/scripted_node.hpp"
#include "support/temp_dir.hpp"


namespace dozez::chain::watch_rescan_test {

using namespace std::chrono_literals;
using Range = std::pair<std::uint32_t, std::uint32_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

inline const vesk::SecretKey kKey = vesk::SecretKey::generate();
inline const vesk::crypto::Hash160 kKeyHash = vesk::identity::hash160(kKey.public_key().compressed());
inline const std::string kAddress = vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix, kKeyHash);
inline const vesk::Bytes kScript = vesk::tx::p2pkh_script(kKeyHash);
// Coins of the address in blocks 10, 50, 101 and 103: one in each range the past is read in.
inline const std::string kEarly = std::string(64, '3');
inline const std::string kMiddle = std::string(64, '4');
inline const std::string kCoin = std::string(64, '1');
inline const std::string kLater = std::string(64, '2');
inline const vesk::crypto::Hash160 kOtherHash =
    vesk::identity::hash160(vesk::SecretKey::generate().public_key().compressed());
inline const std::string kOther = vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix, kOtherHash);

// When the Vesk was made: before every block of the fake.
inline constexpr std::int64_t kCreated = 1'700'000'000;
// Past the daemon's pause before it asks again a node busy with another rescan.
inline constexpr auto kPoll = 1min;
// The ranges the past (blocks 0 to 103) is read in when each is answered at once.
inline const std::vector<Range> kRanges = {{0, 15}, {16, 79}, {80, 103}};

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

inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WatchRescan : public ::testing::Test {
 protected:
  WatchRescan() {
    node.keep_ledger();
    node.pay({kEarly, 0, 3'000, kScript, std::nullopt, true, 10});
    node.pay({kMiddle, 2, 5'000, kScript, std::nullopt, true, 50});
    node.mine();
    node.pay({kCoin, 0, 9'000, kScript, std::nullopt, true});  // block 101
    node.mine();
    node.mine();
    node.pay({kLater, 1, 4'000, kScript, std::nullopt, true});  // block 103
  }

  // A start of the daemon on `on`, the node's uptime counting on that clock, for a Vesk made at
  // `created` whose mint saw `tip`.
  std::shared_ptr<ChainBackend> start(std::shared_ptr<runtime::Clock> on, std::vector<std::string> own = {},
                                      std::int64_t created = kCreated, std::optional<ChainTip> tip = std::nullopt) {
    auto backend = node.backend();
    auto& watch = *std::get<LocalNode>(backend->form()).config.watch;
    node.uptime_on(on);
    watch.clock = std::move(on);
    watch.history_call_limit = dozez::testing::kGenerousWait;
    keep_owed_scans(*backend, owed_file, created, std::move(own), std::move(tip));
    return backend;
  }
  // A node whose wallet never saw the address, and no owed file: a Vesk restored onto a new node.
  void afresh() {
    std::filesystem::remove(owed_file);
    node.forget_wallet();
  }
  static WatchState& watch_of(ChainBackend& backend) { return *std::get<LocalNode>(backend.form()).config.watch; }
  void list(ChainBackend& backend) {
    const auto listed = rt.block_on(list_coins_checked(backend, kAddress));
    EXPECT_TRUE(listed) << listed.error();
  }
  // Every block of the past: the Vesk is older than all of them.
  std::size_t past() const { return node.tip() + 1; }
  // Whether the wallet lists every coin of the past, one from each of its ranges.
  bool past_listed() const {
    return node.wallet_lists(kEarly, 0) && node.wallet_lists(kMiddle, 2) && node.wallet_lists(kCoin, 0) &&
           node.wallet_lists(kLater, 1);
  }
  // Waits until the past of kAddress counts shown, and tells whether the wallet then lists all of
  // it: the node's word, not a guess. False when it never counts shown.
  bool shown_on_the_nodes_word(ChainBackend& backend) {
    bool listed = false;
    const bool shown = testing::eventually([&] {
      if (watch_history(backend, kAddress) != WatchHistory::Shown) return false;
      listed = past_listed();
      return true;
    });
    EXPECT_TRUE(shown) << "the past never counted shown";
    EXPECT_TRUE(testing::eventually([&] { return !watch_of(backend).history_running.load(); }));
    return shown && listed;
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
  // The node back after a time away, its wallet unloaded: the past is read at the next question,
  // within a minute, and the act `waiting` for it goes on. What the console said meanwhile, once
  // that the node did not answer and never that the daemon waits minutes.
  std::string read_within_a_minute(fakes::ManualClock& on, ChainBackend& backend, std::future<WatchHistory> waiting,
                                   Console& console) {
    const auto pause = next_pause(on);
    EXPECT_TRUE(pause);
    if (!pause) return {};
    EXPECT_LE(*pause, std::chrono::seconds(60));
    on.advance(*pause);
    EXPECT_EQ(waiting.wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
    EXPECT_EQ(waiting.get(), WatchHistory::Shown) << "the act waiting for the past goes on";
    EXPECT_TRUE(past_listed());
    EXPECT_TRUE(testing::eventually([&] { return !watch_of(backend).history_running.load(); }));
    std::string said = console.lines();
    EXPECT_EQ(count(said, "dozez: my node does not answer just now"), 1u) << said;
    EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("in a few minutes")));
    return said;
  }
  // The first block of the past the node reads for kAddress, for a Vesk made at `created` whose
  // mint saw `tip`, once the past counts shown (its last range ending at the tip); none when no
  // range was asked.
  std::optional<std::uint32_t> first_read(std::int64_t created, std::optional<ChainTip> tip = std::nullopt) {
    const std::size_t before = node.rescan_ranges().size();
    const auto backend = start(clock, {}, created, std::move(tip));
    list(*backend);
    EXPECT_TRUE(testing::eventually([&] { return watch_history(*backend, kAddress) == WatchHistory::Shown; }));
    EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
    rt.block_on(end_watch(*backend));
    const auto asked = ranges_since(before);
    if (asked.empty()) return std::nullopt;
    EXPECT_EQ(asked.back().second, node.tip());
    return asked.front().first;
  }
  std::vector<Range> ranges_since(std::size_t before) const {
    const auto all = node.rescan_ranges();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  testing::TempDir folder;
  const std::filesystem::path owed_file = folder.path() / store::kOwedScansFile;
  testing::ScriptedNode node;
  std::shared_ptr<fakes::InstantClock> clock = std::make_shared<fakes::InstantClock>();
  runtime::Runtime rt{2};
};

// Whether a call asks the node to read blocks.
inline bool is_range(const fakes::NodeCall& call) { return call.method == "rescanblockchain"; }

}  // namespace dozez::chain::watch_rescan_test
