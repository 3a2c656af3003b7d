// The announcer's cycle against a moving chain on the fake node: what it walks, what it
// describes, when it asks a Vesk to remark and how long it pauses, on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/node_dir.hpp"
#include "announcer/announcer.hpp"
#include "announcer/settings.hpp"
#include "fakes/fake_node.hpp"
#include "fakes/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "world/support.hpp"

namespace dozez::announcer {
namespace {

using Json = nlohmann::json;
using fakes::NodeAnswer;
using namespace std::chrono_literals;

// Block h has the time kFirstTime + 600 * h, so two default blocks n heights apart are 10 * n
// minutes apart.
constexpr std::uint64_t kFirstTime = 1'700'000'000;

// MovingChain::answer() reads the height back by skipping the five characters of "hash-", so the
// prefix and that offset must change together.
std::string hash_of(std::uint64_t height) { return "hash-" + std::to_string(height); }

// A chain whose tip moves when the test says, with one block of ten minutes a height unless a
// test gives a block another time.
class MovingChain {
 public:
  // Only the tip moves. Blocks are built when asked for, so no block has to be added for the
  // heights in between.
  void grow_to(std::uint64_t height) {
    std::lock_guard lock(mutex_);
    tip_ = height;
  }
  void set_time(std::uint64_t height, std::uint64_t time) {
    std::lock_guard lock(mutex_);
    times_[height] = time;
  }
  // Kept by hash, because getblock asks by hash. Nothing removes an entry, so the block keeps
  // failing for the rest of the test.
  void fail_block(std::uint64_t height) {
    std::lock_guard lock(mutex_);
    failing_.insert(hash_of(height));
  }
  void pay_coinbase_to(std::uint64_t height, std::string address) {
    std::lock_guard lock(mutex_);
    payees_[height] = std::move(address);
  }

  // Stands in for the node's two calls that the poll needs: the tip's hash, then blocks by hash.
  // Any other method gets no answer from the chain.
  std::optional<NodeAnswer> answer(const fakes::NodeCall& call) {
    std::lock_guard lock(mutex_);
    if (call.method == "getbestblockhash") return NodeAnswer::result(hash_of(tip_));
    if (call.method != "getblock") return std::nullopt;
    const std::string hash = call.params.at(0).get<std::string>();
    // Verbosity 2 is the form of getblock that returns whole transactions instead of ids. Asking
    // for another one is answered like an unknown block, so a poll that stopped requesting the
    // outputs would fail these tests.
    if (failing_.contains(hash) || call.params.at(1) != 2) return NodeAnswer::error(-5, "Block not found");
    const std::uint64_t height = std::stoull(hash.substr(5));
    Json coinbase_out{{"value", 3.125}, {"scriptPubKey", {{"type", "pubkeyhash"}}}};
    if (payees_.contains(height)) coinbase_out["scriptPubKey"]["addresses"] = Json::array({payees_[height]});
    // The coinbase transaction has no "vin", so there is no tag to name a miner and the
    // descriptions say "unidentified miner".
    Json block{{"hash", hash},
               {"height", height},
               {"size", 1024},
               {"time", times_.contains(height) ? times_[height] : kFirstTime + 600 * height},
               {"tx", Json::array({Json{{"txid", "cb" + std::to_string(height)}, {"vout", Json::array({coinbase_out})}}})}};
    // This is the link by which a walk from the tip reaches older blocks. Block 0 has no
    // predecessor and goes without it.
    if (height > 0) block["previousblockhash"] = hash_of(height - 1);
    return NodeAnswer::result(std::move(block));
  }

 private:
  // Taken by all the public methods, so a test can change the chain while a poll on the runtime is
  // being answered.
  std::mutex mutex_;
  std::uint64_t tip_ = 100;
  std::map<std::uint64_t, std::uint64_t> times_;
  std::map<std::uint64_t, std::string> payees_;
  std::set<std::string> failing_;
};

// The arguments of one call to the fixture's remark function, kept so that tests can check what
// the announcer asked for.
struct Remark {
  std::optional<std::string> agent;
  std::string description;
  bool mined_here = false;
};

// Runs the real announcer::poll against the fake node, with the Vesk side replaced by functions
// that record calls and hand out prepared reply lengths. Time passes only when a test advances the
// manual clock.
class AnnouncerPoll : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    const auto conf = root_.path() / "node" / "bitcoin.conf";
    std::filesystem::create_directories(conf.parent_path());
    // The announcer finds the fake node through this configuration file, which is why the port is
    // written here and not passed in Sources.
    write_node_conf(conf, node_.port());
    node_.answer_with([this](const fakes::NodeCall& call) { return chain_.answer(call); });
    sources_.node_dir = testing::node_dir_at(conf.string());
    sources_.clock = clock_;
    sources_.data_dir = data();
    sources_.own_txs = [] { return std::vector<node::OwnTxRow>{}; };
    // Reads own_ at the time of the call, so a test may fill it in after SetUp.
    vesks_.own_addresses = [this] { return own_; };
    vesks_.remark = [this](std::optional<std::string> agent, std::string description,
                           bool mined) -> boost::asio::awaitable<std::optional<std::size_t>> {
      // The lock may be held to the end because this coroutine has no co_await: it cannot be
      // suspended and resumed on another thread while owning the mutex.
      std::lock_guard lock(mutex_);
      remarks_.push_back({std::move(agent), std::move(description), mined});
      // An exhausted list means no remark was made, so tests that never set replies_ run without
      // pauses.
      if (replies_.empty()) co_return std::nullopt;
      const auto chars = replies_.front();
      replies_.erase(replies_.begin());
      co_return chars;
    };
  }

  // Returns once the cycle has ended. A reply length in replies_ would make the cycle sleep on the
  // manual clock with nobody left to advance it, so tests of pauses spawn polled() instead.
  void poll() { run(announcer::poll(progress_, vesks_, sources_)); }
  // A poll left running; `done` is set once it has ended.
  boost::asio::awaitable<void> polled(std::atomic<bool>* done) {
    co_await announcer::poll(progress_, vesks_, sources_);
    *done = true;
  }

  // Hands out a copy made under the lock, as a poll on the runtime may be adding a remark at the
  // same moment.
  std::vector<Remark> remarks() {
    std::lock_guard lock(mutex_);
    return remarks_;
  }
  std::vector<std::string> first_lines() {
    std::vector<std::string> out;
    for (const Remark& r : remarks()) out.push_back(r.description.substr(0, r.description.find('\n')));
    return out;
  }
  // Counts from the start of the test, not from the last poll.
  std::size_t getblock_calls() {
    std::size_t n = 0;
    for (const auto& m : node_.methods()) n += m == "getblock";
    return n;
  }

  fakes::FakeNode node_;
  MovingChain chain_;
  std::shared_ptr<fakes::ManualClock> clock_ = std::make_shared<fakes::ManualClock>();
  Sources sources_;
  VeskAccess vesks_;
  // Carries the last tip and the time of the last described block from one poll to the next, as
  // the announcer's only memory between cycles here.
  Progress progress_;
  std::vector<std::string> own_;
  std::vector<std::optional<std::size_t>> replies_;  // per remark; none: no remark made, no pause
  std::mutex mutex_;
  std::vector<Remark> remarks_;
};

// Without an earlier tip there is nothing to measure new blocks against, so the existing chain is
// not announced after a start.
TEST_F(AnnouncerPoll, TheFirstPollOnlyRecordsTheTip) {
  poll();
  EXPECT_EQ(progress_.last_tip, hash_of(100));
  EXPECT_TRUE(remarks().empty());
  EXPECT_EQ(node_.methods(), std::vector<std::string>{"getbestblockhash"});
  poll();  // the same tip: nothing to walk
  EXPECT_EQ(getblock_calls(), 0u);
  EXPECT_TRUE(remarks().empty());
}

TEST_F(AnnouncerPoll, SixNewBlocksGiveTheNewestFourOldestFirst) {
  poll();
  chain_.grow_to(101);
  poll();
  EXPECT_EQ(first_lines(), std::vector<std::string>{"block 101, mined by an unidentified miner (no coinbase tag)"});
  // The first block described after start has no minutes.
  EXPECT_EQ(remarks()[0].description.find("minutes"), std::string::npos);

  // Blocks 102 to 107 are new, but only 104 to 107 are described.
  chain_.grow_to(107);
  poll();
  const auto all = remarks();
  ASSERT_EQ(all.size(), 5u);
  // Entry 0 is block 101 from the poll before, so entry 1 is block 104 and entry 4 is block 107.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_TRUE(all[i].description.starts_with("block " + std::to_string(103 + i) + ",")) << all[i].description;
  }
  // Block 104 follows 101, the last described: 30 minutes.
  EXPECT_NE(all[1].description.find("minutes since previous block: 30\n"), std::string::npos) << all[1].description;
  EXPECT_NE(all[2].description.find("minutes since previous block: 10\n"), std::string::npos);
  // One fetch for block 101 and four for this walk: blocks 102 and 103 are not even requested.
  EXPECT_EQ(getblock_calls(), 1u + 4u);
  EXPECT_EQ(progress_.last_tip, hash_of(107));
  EXPECT_EQ(progress_.prev_block_time, kFirstTime + 600 * 107);
}

// The walk runs from the tip backwards, so the failure at 102 also hides 101, while 103 and 104
// are already in hand and are still described, oldest first.
TEST_F(AnnouncerPoll, AFailedBlockEndsTheWalkAndTheTipIsStillSeen) {
  poll();
  chain_.grow_to(104);
  chain_.fail_block(102);  // the third of the walk: 104, 103, then 102
  poll();
  EXPECT_EQ(first_lines().size(), 2u);
  EXPECT_TRUE(remarks()[0].description.starts_with("block 103,"));
  EXPECT_TRUE(remarks()[1].description.starts_with("block 104,"));
  EXPECT_EQ(progress_.last_tip, hash_of(104));
  // The tip was recorded despite the failure, so the skipped blocks are not tried again.
  poll();
  EXPECT_EQ(remarks().size(), 2u);
}

TEST_F(AnnouncerPoll, AnEarlierTimeCountsZeroMinutes) {
  poll();
  chain_.grow_to(101);
  poll();
  // Block 102 is now 60,600 seconds older than block 101. The times are unsigned, so a plain
  // subtraction would wrap round to a huge number of minutes.
  chain_.set_time(102, kFirstTime);  // before block 101's time
  chain_.grow_to(102);
  poll();
  ASSERT_EQ(remarks().size(), 2u);
  EXPECT_NE(remarks()[1].description.find("minutes since previous block: 0\n"), std::string::npos);
}

TEST_F(AnnouncerPoll, NodeFailuresEndTheCycleSilently) {
  node_.answer_with([](const fakes::NodeCall&) { return NodeAnswer::error(-1, "warming up"); });
  poll();
  // With no tip recorded, the next poll that succeeds still counts as the first one.
  EXPECT_FALSE(progress_.last_tip);
  // Now the configuration file itself cannot be found. That too must end the cycle without an
  // exception reaching the test.
  sources_.node_dir.env = [](const char*) -> std::optional<std::string> { return "/no/such/bitcoin.conf"; };
  poll();
  EXPECT_FALSE(progress_.last_tip);
  EXPECT_TRUE(remarks().empty());
}

TEST_F(AnnouncerPoll, AnnouncementsOffStillRemarkOnABlockMinedHere) {
  // The empty entry is a Vesk without an address and must not match blocks 101 and 103, whose
  // coinbase names none.
  own_ = {"bitcoincash:qvesk", ""};
  testing::write_text(data() / "daemon.json", R"({"announceBlocks": false, "announcerVesk": "vesk-7"})");
  poll();
  // Differs from the own address in case and prefix, so the match depends on normalising both.
  chain_.pay_coinbase_to(102, "QVESK");
  chain_.grow_to(103);
  poll();
  const auto all = remarks();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].description.starts_with("block 102,"));
  EXPECT_TRUE(all[0].mined_here);
  EXPECT_NE(all[0].description.find(kMinedHereLine), std::string::npos);
  EXPECT_EQ(all[0].agent, "vesk-7");

  // Read again for every block: switched on, and an empty agent is none.
  testing::write_text(data() / "daemon.json", R"({"announcerVesk": ""})");
  // The new file has no announceBlocks key, and block 104 pays no own address, so its remark shows
  // that announcing is on by default.
  chain_.grow_to(104);
  poll();
  ASSERT_EQ(remarks().size(), 2u);
  EXPECT_FALSE(remarks()[1].mined_here);
  EXPECT_EQ(remarks()[1].agent, std::nullopt);
}

TEST_F(AnnouncerPoll, TheCoinbaseTagCannotFakeTheBanner) {
  // A stranger's tag that spells the banner names the miner; it does not make the block ours.
  chain_.grow_to(100);
  poll();
  node_.answer_with([this](const fakes::NodeCall& call) -> std::optional<NodeAnswer> {
    auto a = chain_.answer(call);
    // Only a successful getblock reply is altered, by giving its coinbase a tag. The tip and
    // errors pass through as they are.
    if (call.method == "getblock" && a && a->reply) {
      auto block = (*a->reply)["result"];
      block["tx"][0]["vin"] = Json::array({{{"coinbase", "2a2a2a2041205645534b204f4e2054484953204d414348494e45"}}});
      return NodeAnswer::result(block);
    }
    return a;
  });
  // With announcements off, only a block taken as mined here could cause a remark, so an empty
  // list proves that the tag did not count.
  testing::write_text(data() / "daemon.json", R"({"announceBlocks": false})");
  chain_.grow_to(101);
  poll();
  EXPECT_TRUE(remarks().empty());
}

using testing::eventually;

TEST_F(AnnouncerPoll, PausesFollowTheReplyLengthAndNoRemarkNoPause) {
  poll();
  // 600 characters call for a 45 second pause and 120 for one of 13.
  replies_ = {600, 120};
  chain_.grow_to(102);
  std::atomic<bool> done = false;
  runtime::spawn(rt_.executor(), polled(&done), "poll");

  // The remark is recorded before the pause begins. Waiting for the sleeper as well keeps the
  // clock from being advanced before there is anyone to wake.
  ASSERT_TRUE(eventually([&] { return remarks().size() == 1 && clock_->sleepers() == 1; }));
  clock_->advance(44s);
  // Real time in which a pause that ended too early would show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(remarks().size(), 1u);  // 45 s after a reply of 600 characters
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return remarks().size() == 2 && clock_->sleepers() == 1; }));
  // The pause also follows the last block of the walk, so the poll is not done until it is over.
  clock_->advance(12s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);  // 13 s after 120 characters
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return done.load(); }));

  // No remark made (no Vesk, no mind): no pause between blocks.
  replies_ = {std::nullopt, std::nullopt};
  chain_.grow_to(104);
  // Nobody advances the clock here, so this returns only if neither block causes a pause.
  poll();
  EXPECT_EQ(remarks().size(), 4u);
}

TEST_F(AnnouncerPoll, TheTaskPollsFiveSecondsAfterEachCycle) {
  // Only a chain read from a node has an announcer; for the other modes start() reports false and
  // leaves no task sleeping.
  EXPECT_FALSE(announcer::start(rt_.executor(), chain_window::ChainMode::Electrum, vesks_, sources_));
  EXPECT_FALSE(announcer::start(rt_.executor(), chain_window::ChainMode::Sim, vesks_, sources_));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock_->sleepers(), 0u);

  ASSERT_TRUE(announcer::start(rt_.executor(), chain_window::ChainMode::Node, vesks_, sources_));
  // The task sleeps before its first poll, so the node hears nothing for the first five seconds.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(node_.methods().empty());
  clock_->advance(1s);
  // The single call is the first poll's request for the tip. The sleeper shows that the task is
  // already waiting for its next cycle.
  ASSERT_TRUE(eventually([&] { return node_.methods().size() == 1 && clock_->sleepers() == 1; }));
  chain_.grow_to(101);
  clock_->advance(5s);
  ASSERT_TRUE(eventually([&] { return remarks().size() == 1 && clock_->sleepers() == 1; }));
  // The task would go on polling, and the functions it calls refer to this fixture. The runtime is
  // stopped while the fixture's members still exist.
  rt_.stop();
}

}  // namespace
}  // namespace dozez::announcer
