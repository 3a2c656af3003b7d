// The incoming-payment watcher over a queue the test fills, against a fake node found through
// injected discovery: change told from money received by the first eight inputs, the node's watch
// wallet deciding where parents cannot be read, the daemon's own broadcasts never reported, the
// queue kept while no Vesk is loaded, one life event a minute however many payments arrive, and
// the first pass five seconds after the start.
#include "acts/incoming_payments.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acts_world.hpp"
#include "fakes/fake_node.hpp"
#include "fakes/manual_clock.hpp"
#include "fakes/run_for.hpp"
#include "node/registries.hpp"
#include "runtime/clock.hpp"
#include "support/eventually.hpp"
#include "support/node_dir.hpp"

namespace dozez::acts {
namespace {

using fakes::NodeAnswer;
using nlohmann::json;
using namespace std::chrono_literals;

// Pays the parents that are not the Vesk's own, and also stands as the sighted address in the case
// where no loaded Vesk matches.
constexpr const char* kStranger = "bitcoincash:qqstrangerxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

// A txid of 64 hex digits, `tag` at its head, so that cases never share one (labels and own
// broadcasts are process-wide).
std::string txid_of(std::string_view tag) { return std::string(tag) + std::string(64 - tag.size(), '0'); }

// A change leaves only a label on the transaction. An incoming payment leaves a label, a line and
// a chain.tx event. Nothing leaves none of the three.
enum class Outcome { change, incoming, nothing };

// Joins a fake node, a queue and a hand-moved clock to one watcher. A test fills the node's
// answers with add_payment() and wallet_knows(), queues a sighting with sight(), runs pass(), then
// checks the traces with expect(). The node's answer handler reads the transaction maps under
// mutex_, so the helpers that write them take the same lock.
class Watcher : public testing::ActsWorldTest {
 protected:
  void SetUp() override {
    ActsWorldTest::SetUp();
    fresh();
  }
  // A new Vesk and a new watcher; the events so far are set aside.
  void fresh() {
    use_sim();
    // The next pass() builds a new watcher from sources_ as they then stand, so a case may still
    // alter its sources between fresh() and its first pass.
    watcher_.reset();
    // Read after use_sim(), so that events published while the new Vesk is set up are not counted
    // against the payment.
    events_before_ = published().size();
    const auto conf = home() / "bitcoin.conf";
    testing::write_text(conf, "rpcport=" + std::to_string(rpc_.port()) + "\nrpcuser=rpcuser\nrpcpassword=rpcpass\n");
    // Set again on each call, which also undoes a no_node() from the case before.
    sources_.reads.node_dir = testing::node_dir_at(conf.string());
    sources_.reads.node_client.timeouts.connect = 1s;
    sources_.reads.node_client.timeouts.total = 2s;
    // Looks at loaded_ each time it is called, so a test can unload and reload the Vesk between
    // passes of one watcher.
    sources_.worlds = [this] { return loaded_ ? std::vector<world::WorldPtr>{world_} : std::vector<world::WorldPtr>{}; };
    sources_.sightings = &queue_;
    sources_.clock = watch_clock_;
    rpc_.answer_with([this](const fakes::NodeCall& call) -> std::optional<NodeAnswer> {
      std::lock_guard lock(mutex_);
      // A call whose first parameter is not a string looks up the empty id, finds no entry and
      // gets the error below.
      const std::string id = call.params.is_array() && !call.params.empty() && call.params[0].is_string()
                                 ? call.params[0].get<std::string>()
                                 : std::string();
      // The watch wallet has a map of its own, so a payment can be known to the node yet unknown
      // to the wallet, as in the "wallet silent" case.
      auto& known = call.method == "gettransaction" && call.wallet == "vesks-watch" ? wallet_txs_ : txs_;
      const auto it = known.find(id);
      if (it == known.end()) return NodeAnswer::error(-5, "No such mempool or blockchain transaction");
      return NodeAnswer::result(it->second);
    });
  }

  void no_node() { sources_.reads.node_dir = testing::node_dir_at((home() / "missing" / "bitcoin.conf").string()); }

  // A transaction with `inputs` inputs, each spending output 1 of a parent of its own; the one at
  // `own` (if any) spends a coin that paid `own_form`. Parents are known to the node only when
  // `parents_readable`.
  void add_payment(const std::string& txid, std::size_t inputs, std::optional<std::size_t> own,
                   const std::string& own_form, bool parents_readable = true) {
    json vin = json::array();
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < inputs; ++i) {
      // 60 characters of the payment's txid, "p" and three digits make 64 again. Keeping the head
      // means parents of different payments differ, and starting at 100 keeps the number three
      // digits wide.
      const std::string parent = txid.substr(0, 60) + "p" + std::to_string(100 + i);
      vin.push_back({{"txid", parent}, {"vout", 1}});
      // An empty `own` equals no index, so then every parent's output 1 pays the stranger.
      const std::string paid = own == i ? own_form : kStranger;
      // Output 0 pays the Vesk in every parent: only the output actually spent may count.
      if (parents_readable) {
        txs_[parent] = {{"vout", json::array({{{"scriptPubKey", {{"addresses", {address_}}}}},
                                              {{"scriptPubKey", {{"address", paid}}}}})}};
      }
    }
    // Stored even when the parents are not: the node can then list the inputs but answers each
    // parent with an error, which is what sends the watcher to the wallet.
    txs_[txid] = {{"txid", txid}, {"vin", vin}};
  }
  void wallet_knows(const std::string& txid, std::string category) {
    std::lock_guard lock(mutex_);
    wallet_txs_[txid] = {{"details", json::array({{{"category", std::move(category)}}})}};
  }

  void sight(const std::string& txid, std::uint64_t sats, std::optional<std::string> address = std::nullopt) {
    queue_.push(node::MempoolSighting{address.value_or(address_), sats, txid});
  }
  void pass() {
    // Built on the first pass and kept for later ones, so a test can see what carries over between
    // passes, such as the minute between life events.
    if (!watcher_) watcher_.emplace(sources_);
    fakes::run_for(rt_, watcher_->pass());
    settle();
  }

  std::vector<std::string> received_lines() {
    std::vector<std::string> out;
    for (auto& [text, kind] : act_lines()) {
      if (text.starts_with("received ") && kind == Kind::System) out.push_back(text);
    }
    return out;
  }
  std::size_t node_reads(std::string_view method) {
    std::size_t n = 0;
    for (const auto& call : rpc_.calls()) n += call.method == method;
    return n;
  }

  // Checks what the watcher made of the payment `txid` of `sats`.
  void expect(Outcome outcome, const std::string& txid, std::uint64_t sats) {
    const std::string amount = std::to_string(sats);
    const auto all = published();
    std::vector<json> events;  // beside the memory's own updates
    for (std::size_t i = events_before_; i < all.size(); ++i) {
      if (all[i].at("kind") != "memory.update") events.push_back(all[i]);
    }
    switch (outcome) {
      case Outcome::change:
        EXPECT_EQ(node::tx_label(txid), "Ada · change returned · " + amount + " sats");
        EXPECT_TRUE(received_lines().empty());
        EXPECT_TRUE(events.empty());
        break;
      case Outcome::incoming:
        EXPECT_EQ(node::tx_label(txid), "Ada · received · " + amount + " sats");
        EXPECT_EQ(received_lines(), std::vector<std::string>{"received " + amount + " sats · txid=" + txid.substr(0, 12)});
        // Guards events[0] below. A failure here leaves only this helper; the calling test goes
        // on.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (json{{"kind", "chain.tx"}, {"veskId", testing::kActsVeskId},
                                   {"label", "received · " + amount + " sats"}, {"txid", txid}}));
        break;
      case Outcome::nothing:
        EXPECT_EQ(node::tx_label(txid), std::nullopt);
        EXPECT_TRUE(received_lines().empty());
        EXPECT_TRUE(events.empty());
        break;
    }
  }

  fakes::FakeNode rpc_;
  node::IncomingPaymentQueue queue_;
  // Moves only when a test advances it, so the limits of a minute and of five seconds are met
  // exactly.
  std::shared_ptr<fakes::ManualClock> watch_clock_ = std::make_shared<fakes::ManualClock>();
  WatcherSources sources_;
  std::optional<IncomingPaymentWatcher> watcher_;
  bool loaded_ = true;
  std::size_t events_before_ = 0;

 private:
  std::mutex mutex_;
  std::map<std::string, json> txs_;
  std::map<std::string, json> wallet_txs_;
};

// Designated initialisers must follow the order of these fields. `expect` has no default of its
// own and would become `change` if left out, so each case names it.
struct Case {
  const char* name;
  std::size_t inputs = 1;
  std::optional<std::size_t> own{};  // the input that spends the Vesk's coin
  enum Form { stored, bare_upper } form = stored;
  bool parents_readable = true;
  std::optional<std::string> wallet{};  // what the watch wallet says of the payment
  bool own_broadcast = false;
  bool node = true;
  bool vesk_address = true;  // the sighting names the Vesk's address
  Outcome expect;
};

TEST_F(Watcher, TellsChangeFromMoneyReceived) {
  using O = Outcome;
  // `own` counts from 0: `.own = 8` is the ninth input, one past the eight examined, so that
  // payment is reported as incoming although it spends the Vesk's coin. With no node the answer is
  // incoming too, whatever the inputs are.
  const Case cases[] = {
      {.name = "first input own", .inputs = 3, .own = 0, .expect = O::change},
      {.name = "ninth input own", .inputs = 9, .own = 8, .expect = O::incoming},
      {.name = "no input own", .inputs = 2, .expect = O::incoming},
      {.name = "bare upper-case form", .inputs = 1, .own = 0, .form = Case::bare_upper, .expect = O::change},
      {.name = "address no Vesk has", .own = 0, .vesk_address = false, .expect = O::nothing},
      {.name = "no node", .own = 0, .node = false, .expect = O::incoming},
      {.name = "parents unreadable, wallet sent", .own = 0, .parents_readable = false, .wallet = "send",
       .expect = O::change},
      {.name = "parents unreadable, wallet received", .own = 0, .parents_readable = false, .wallet = "receive",
       .expect = O::incoming},
      {.name = "parents unreadable, wallet silent", .own = 0, .parents_readable = false, .expect = O::incoming},
      {.name = "own broadcast, parents unreadable", .own = 0, .parents_readable = false, .own_broadcast = true,
       .expect = O::nothing},
  };
  char tag = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp() has already called fresh() for the first case; each later one ends the World before
    // it and starts anew.
    if (&c != &cases[0]) {
      finish();
      fresh();
    }
    const std::string txid = txid_of(std::string(1, tag++));
    std::string own_form = address_;
    if (c.form == Case::bare_upper) {
      // Drops the prefix up to the colon. Without a colon, rfind gives npos, npos + 1 wraps to 0
      // and the whole address is kept.
      own_form = own_form.substr(own_form.rfind(':') + 1);
      for (char& ch : own_form) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    add_payment(txid, c.inputs, c.own, own_form, c.parents_readable);
    if (c.wallet) wallet_knows(txid, *c.wallet);
    // Must come before the pass. The case before it has the same unreadable parents and silent
    // wallet and is reported as incoming, so only this note can account for the silence.
    if (c.own_broadcast) node::note_own_broadcast(txid);
    if (!c.node) no_node();
    sight(txid, 7'000, c.vesk_address ? std::nullopt : std::optional<std::string>(kStranger));
    pass();
    expect(c.expect, txid, 7'000);
    EXPECT_TRUE(queue_.take().empty()) << "every sighting is handled once";
  }
}

TEST_F(Watcher, ExaminesNoMoreThanEightInputs) {
  const std::string txid = txid_of("b9");
  add_payment(txid, 12, 11, address_);
  sight(txid, 1'234);
  pass();
  expect(Outcome::incoming, txid, 1'234);
  // One read for the payment itself and one for each of the first eight parents: nine, though it
  // has twelve inputs.
  EXPECT_EQ(node_reads("getrawtransaction"), 1u + kInputsExamined);
  EXPECT_EQ(node_reads("gettransaction"), 0u) << "every parent was read";
}

TEST_F(Watcher, KeepsTheQueueWhileNoVeskIsLoaded) {
  const std::string txid = txid_of("c1");
  add_payment(txid, 1, std::nullopt, address_);
  sight(txid, 2'500);
  loaded_ = false;
  pass();
  expect(Outcome::nothing, txid, 2'500);
  EXPECT_TRUE(rpc_.calls().empty());

  loaded_ = true;
  // The sighting was pushed only once, so this pass can report it only if the earlier one left it
  // in the queue.
  pass();
  expect(Outcome::incoming, txid, 2'500);
}

TEST_F(Watcher, OneLifeEventAMinuteHoweverManyPaymentsArrive) {
  give_mind();
  // Without a node each sighting counts as incoming, so no transactions need to be set up.
  no_node();
  for (int i = 0; i < 32; ++i) sight(txid_of("d" + std::to_string(100 + i)), 1 + i);
  pass();
  EXPECT_EQ(received_lines().size(), 32u) << "every payment keeps its line";
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(node::tx_label(txid_of("d" + std::to_string(100 + i))), "Ada · received · " + std::to_string(1 + i) + " sats");
  }
  auto asked = streamed_requests();
  ASSERT_EQ(asked.size(), 1u) << "one life event for the mind";
  // The first sighting is the one told: 1 satoshi, and the first twelve characters of "d100"
  // padded with zeros.
  EXPECT_NE(asked[0].dump().find("Real money just arrived at your address: 1 satoshis, in transaction d10000000000"),
            std::string::npos)
      << asked[0].dump();

  watch_clock_->advance(59s);
  sight(txid_of("e1"), 10);
  pass();
  EXPECT_EQ(streamed_requests().size(), 1u) << "still within the minute";
  // Sixty seconds after the first life event but only one after e1, so a payment that was not told
  // must not restart the minute.
  watch_clock_->advance(1s);
  sight(txid_of("e2"), 20);
  pass();
  EXPECT_EQ(streamed_requests().size(), 2u) << "a minute on, the next payment is told";
}

TEST(PaymentLifeEvent, NamesTheAmountAndTheShortTxid) {
  EXPECT_EQ(payment_life_event(42, std::string(12, 'f') + std::string(52, '0')),
            "Real money just arrived at your address: 42 satoshis, in transaction ffffffffffff… just seen in the "
            "mempool. You did not send this — someone or something out there topped you up. It adds to your "
            "operating balance once it settles.");
}

TEST_F(Watcher, PassesComeEveryFiveSecondsFromTheStart) {
  no_node();
  const std::string txid = txid_of("f1");
  sight(txid, 3'000);
  // Leaves room for passes at 5 and 10 seconds.
  const auto stop_at = watch_clock_->now() + 12s;
  // Runs until the watch clock passes stop_at, which ends the watcher's sleep.
  std::thread task([&] {
    fakes::run_for(rt_, runtime::with_deadline(*watch_clock_, incoming_payment_watcher(sources_), stop_at));
  });
  // Time may move only once both are asleep; otherwise the watcher would count its five seconds
  // from a clock already advanced.
  ASSERT_TRUE(watch_clock_->wait_for_sleepers(2)) << "the watcher and its deadline";
  watch_clock_->advance(4s);
  ASSERT_TRUE(watch_clock_->wait_for_sleepers(2));
  // Real time, to let a pass that came too early show itself before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(received_lines().empty()) << "no pass before five seconds";
  watch_clock_->advance(1s);
  EXPECT_TRUE(testing::eventually([&] { return received_lines().size() == 1; }));

  const std::string later = txid_of("f2");
  // Waits until the watcher sleeps again, so the second payment is left for the pass at 10
  // seconds.
  ASSERT_TRUE(watch_clock_->wait_for_sleepers(2));
  sight(later, 4'000);
  watch_clock_->advance(5s);
  EXPECT_TRUE(testing::eventually([&] { return received_lines().size() == 2; }));
  ASSERT_TRUE(watch_clock_->wait_for_sleepers(2));
  // Brings the clock to 15 seconds, past the stop at 12, so the run ends and join() can return.
  watch_clock_->advance(5s);
  task.join();
  settle();
}

}  // namespace
}  // namespace dozez::acts
