#include "node/registries.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"
#include "runtime/fatal.hpp"
#include "support/leftover_processes.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dozez::node::Clock;

namespace {

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point now = Clock::time_point{} + 1000h;
  dozez::node::ClockFn fn() {
    return [this] { return now; };
  }
};

std::vector<std::string> txids(const std::vector<dozez::node::OwnTxRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.txid);
  return out;
}

}  // namespace

TEST(OwnTxRegistry, RelabellingKeepsOneEntryWithTheNewLabelAndAFreshAge) {
  ManualClock clock;
  dozez::node::OwnTxRegistry registry(clock.fn());
  registry.label("Ada · genesis · born on-chain", "aa");
  clock.now += 100s;
  registry.label("Ada · checkpoint", "aa");
  clock.now += 3s;
  auto rows = registry.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "Ada · checkpoint");
  EXPECT_EQ(rows[0].age_secs, 3u);
  EXPECT_EQ(registry.find("aa"), "Ada · checkpoint");
  EXPECT_EQ(registry.find("AA"), std::nullopt) << "txids are exact keys";
}

TEST(OwnTxRegistry, ExpiresTwoHourOldEntriesOnlyWhenANewOneIsWritten) {
  ManualClock clock;
  dozez::node::OwnTxRegistry registry(clock.fn());
  registry.label("old", "expired");
  clock.now += 1s;
  registry.label("younger", "survivor");
  clock.now += 7199s;  // "expired" is 7200 s old, "survivor" 7199 s

  EXPECT_EQ(registry.rows().size(), 2u) << "reading removes nothing";
  EXPECT_EQ(registry.find("expired"), "old") << "an unremoved expired entry is still found";

  registry.label("new", "fresh");
  EXPECT_EQ(txids(registry.rows()), (std::vector<std::string>{"fresh", "survivor"}));
  EXPECT_EQ(registry.find("expired"), std::nullopt);
}

TEST(OwnTxRegistry, ListsYoungestFirst) {
  ManualClock clock;
  dozez::node::OwnTxRegistry registry(clock.fn());
  registry.label("l30", "t30");
  clock.now += 25s;
  registry.label("l5", "t5");
  clock.now += 5s;
  registry.label("l0", "t0");
  const auto rows = registry.rows();
  EXPECT_EQ(txids(rows), (std::vector<std::string>{"t0", "t5", "t30"}));
  EXPECT_EQ(rows[0].age_secs, 0u);
  EXPECT_EQ(rows[1].age_secs, 5u);
  EXPECT_EQ(rows[2].age_secs, 30u);
}

TEST(OwnTxRegistry, APoisonedLockMakesWritesDoNothingAndReadsEmpty) {
  ManualClock clock;
  bool fail = false;
  dozez::node::OwnTxRegistry registry([&] {
    if (fail) throw std::runtime_error("clock broke");
    return clock.now;
  });
  registry.label("kept", "aa");
  fail = true;
  EXPECT_THROW(registry.label("lost", "bb"), std::runtime_error);
  fail = false;
  registry.label("ignored", "cc");
  EXPECT_EQ(registry.find("aa"), std::nullopt);
  EXPECT_TRUE(registry.rows().empty());
}

TEST(OwnTxRegistry, TheDaemonsRegistryIsSharedByItsFreeFunctions) {
  const std::string txid = "free-functions-" + std::to_string(::getpid());
  dozez::node::label_tx("Bo · melt", txid);
  EXPECT_EQ(dozez::node::tx_label(txid), "Bo · melt");
  bool listed = false;
  for (const auto& row : dozez::node::own_txs()) listed = listed || row.txid == txid;
  EXPECT_TRUE(listed);
}

TEST(IncomingPaymentQueue, HoldsAtMost32InArrivalOrderUntilDrained) {
  dozez::node::IncomingPaymentQueue queue;
  for (std::uint64_t i = 0; i < 33; ++i) queue.push({"bitcoincash:qaddr", i, "tx" + std::to_string(i)});
  auto first = queue.take();
  ASSERT_EQ(first.size(), 32u);
  for (std::uint64_t i = 0; i < 32; ++i) {
    EXPECT_EQ(first[i].sats, i);
    EXPECT_EQ(first[i].txid, "tx" + std::to_string(i));
  }
  EXPECT_TRUE(queue.take().empty());
  queue.push({"bitcoincash:qother", 7, "after"});
  auto second = queue.take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].address, "bitcoincash:qother");

  dozez::node::push_mempool_sighting({"bitcoincash:qglobal", 1, "g"});
  auto global = dozez::node::take_mempool_sightings();
  ASSERT_FALSE(global.empty());
  EXPECT_EQ(global.back().txid, "g");
}

TEST(ProcessCheck, LooksAtMostOncePerMinute) {
  ManualClock clock;
  int probes = 0;
  bool running = true;
  dozez::node::ProcessCheck check([&] { ++probes; return running; }, clock.fn());

  EXPECT_TRUE(check.running());
  running = false;
  clock.now += 10s;
  EXPECT_TRUE(check.running()) << "cached";
  clock.now += 49s + 999ms;
  EXPECT_TRUE(check.running()) << "59.999 s: still fewer than 60 whole seconds";
  EXPECT_EQ(probes, 1);
  clock.now += 1ms;
  EXPECT_FALSE(check.running());
  EXPECT_EQ(probes, 2);
  clock.now += 61s;
  running = true;
  EXPECT_TRUE(check.running());
  EXPECT_EQ(probes, 3);
}

TEST(ProcessCheck, AProbeThatFailedLeavesTheCheckFailingWithoutNamingTheLock) {
  ManualClock clock;
  dozez::node::ProcessCheck check([]() -> bool { throw std::runtime_error("no /proc"); },
                                  clock.fn());
  EXPECT_THROW(check.running(), std::runtime_error);
  try {
    check.running();
    FAIL() << "a poisoned cache must not answer";
  } catch (const dozez::runtime::FatalError& e) {
    EXPECT_EQ(std::string(e.what()).find("cache"), std::string::npos) << e.what();
  }
}

TEST(ProcessCheck, RecognisesTheNodeImageInAnyCase) {
  EXPECT_TRUE(dozez::node::mentions_node_image("BCHN_MORLY.EXE                4242 Console"));
  EXPECT_TRUE(dozez::node::mentions_node_image("bchn_morly"));
  EXPECT_FALSE(dozez::node::mentions_node_image("INFO: No tasks are running"));
  EXPECT_FALSE(dozez::node::mentions_node_image("bitcoind"));
}

TEST(ProcessCheck, FindsARunningNodeProcessByItsName) {
  // Only our own children count here, so a node (or this test) running elsewhere on the
  // machine cannot sway the answer.
  auto our_children = [] {
    auto all = dozez::platform::list_processes();
    std::erase_if(all, [](const auto& p) { return p.parent_pid != ::getpid(); });
    return all;
  };
  // A process whose name is the node's image in capitals (any program serves: sleep).
  const dozez::testing::TempDir dir;
  dozez::testing::TestChildren children;
  const fs::path fake = dir.path() / "BCHN_MORLY.EXE";
  fs::create_symlink("/bin/sleep", fake);
  auto sleeper = [](fs::path program) {
    dozez::platform::SpawnOptions options;
    options.program = std::move(program);
    options.args = {"30"};
    return dozez::platform::spawn(std::move(options));
  };
  auto other = sleeper("/bin/sleep");
  ASSERT_TRUE(other);
  EXPECT_FALSE(dozez::node::lists_node(our_children()));

  auto node = sleeper(fake);
  ASSERT_TRUE(node) << node.error();
  EXPECT_TRUE(dozez::node::lists_node(our_children()));
  EXPECT_TRUE(dozez::node::node_process_listed());
  for (auto* child : {&*node, &*other}) {
    child->kill();
    child->wait();
  }
  EXPECT_FALSE(dozez::node::lists_node(our_children()));
}

TEST(SumOutputValues, AddsNumericValuesAndSkipsTheRest) {
  const auto outputs = nlohmann::json::parse(
      R"([{"value":0.5,"n":0},{"value":0.25,"n":1},{"n":2},{"value":"1.0"},7,{"value":2}])");
  EXPECT_DOUBLE_EQ(dozez::node::sum_output_values(outputs), 2.75);
  EXPECT_EQ(dozez::node::sum_output_values(nlohmann::json::array()), 0.0);
  EXPECT_EQ(dozez::node::sum_output_values(nlohmann::json::object()), 0.0);
}
