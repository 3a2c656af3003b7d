// The daemon killed (SIGKILL) just after the node took a transaction of a melt, as a power cut or
// a crash would stop it, on a node that keeps its ledger as Bitcoin Cash Node does. Restarted, the
// melt is still under way: no genesis is made for the Vesk, funded again; the next melt finishes
// and buries it, its answer, its grave and the daemon's own transactions naming what the melt
// sent. Each binds 127.0.0.1:8787, so it skips when another program holds the port.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "http_server/test_support.hpp"
#include "registered_vesk.hpp"
#include "store/vesk_state.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/scripted_node.hpp"
#include "support/temp_dir.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"

namespace dozez::startup::test::melt_cut_short {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using http::test::Client;
using vesk::tx::FinalTransaction;

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};
constexpr std::string_view kPassphrase = R"({"passphrase":"long enough passphrase"})";
constexpr std::string_view kMeltUnfinished = "ask me to melt again to finish.";

class MeltCutShort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
    state_.name = "Ada";
    state_.ceremony_done = true;
    ASSERT_TRUE(store::save_state(home_, state_));
    node_.keep_ledger();
  }
  void TearDown() override {
    node_.around_calls(nullptr);
    daemon_.reset();
  }

  // The daemon started on the node, the mint gate as `gate` says, the vault created (the first
  // time) or unlocked, and the Vesk loaded.
  void start(bool gate) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + tmp_.path().string(), "VESKS_CHAIN=node",
                                    "VESKS_NODE_CONF=" + node_.conf().string(), "VESKS_FULCRUM_AUTOSTART=0",
                                    "VESKS_DATA_DIR=" + data_.string(), "VESKS_HF_HUB=" + (tmp_ / "hub").string(),
                                    "VESKS_VOICE=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
                                    "VESKS_ASR=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port())};
    if (gate) env.emplace_back("VESKS_ALLOW_MAINNET_MINT=1");
    client_.reset();
    daemon_.emplace(env, tmp_.path());
    ASSERT_TRUE(daemon_->until_banner()) << daemon_->err();
    const std::string vault = std::exchange(created_, true) ? "/v1/vault/unlock" : "/v1/vault/create";
    ASSERT_EQ(client().request("POST", vault, kJson, std::string(kPassphrase)).status, 200);
    ASSERT_TRUE(dozez::testing::eventually(
        [&] { return client().request("GET", "/v1/vesks").body.find("\"id\":\"" + id_ + "\"") != std::string::npos; }))
        << daemon_->err();
  }

  // A connection to the daemon running now.
  Client& client() {
    if (!client_) client_.emplace(kPort);
    return *client_;
  }
  Json get(const std::string& path) {
    const auto reply = client().request("GET", path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return Json::parse(reply.body, nullptr, false);
  }
  Json wallet() { return get("/v1/vesks/" + id_ + "/wallet"); }

  // Pays `sats` to the Vesk in a block of the node's, once it holds nothing; until the Vesk has
  // seen it.
  void pay(std::uint64_t sats) {
    const auto script = vesk::identity::address_to_script(wallet()["address"].get<std::string>());
    ASSERT_TRUE(script);
    const std::string txid =
        vesk::hex::encode(vesk::crypto::sha256(vesk::as_bytes("a payment " + std::to_string(++payments_))));
    node_.pay({txid, 0, sats, *script, std::nullopt, true});
    node_.mine();
    // Not the sum itself: a Vesk that mints at once holds its change by then.
    ASSERT_TRUE(dozez::testing::eventually([&] { return wallet()["operatingSats"] != 0; })) << daemon_->err();
  }

  // What the Vesk said in its chat.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (const auto& entry : get("/v1/vesks/" + id_ + "/chat/history")) {
      if (entry.contains("text") && entry["text"].is_string()) out.push_back(entry["text"].get<std::string>());
    }
    return out;
  }
  bool said_to_melt_again() {
    const auto lines = said();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(kMeltUnfinished); });
  }

  // The owner asks for the melt; the daemon is killed the moment the node has taken the melt's
  // `nth` transaction (from 1), before its answer comes back.
  void melt_killed_at(std::size_t nth) {
    const std::size_t before = node_.sent().size();
    const pid_t pid = daemon_->pid();
    node_.around_calls([before, nth, pid, this](const fakes::NodeCall& call, bool answered) -> std::optional<fakes::NodeAnswer> {
      if (answered && call.method == "sendrawtransaction" && node_.sent().size() == before + nth) ::kill(pid, SIGKILL);
      return std::nullopt;
    });
    Client melter(kPort);
    melter.send(melter.build("POST", "/v1/vesks/" + id_ + "/melt", kJson, melt_body()));
    EXPECT_EQ(daemon_->wait_exit(dozez::testing::kGenerousWait), std::optional<int>(128 + SIGKILL));
    node_.around_calls(nullptr);
    client_.reset();
    ASSERT_EQ(node_.sent().size(), before + nth);
    node_.mine();
  }
  std::string melt_body() const { return Json{{"address", owner_}, {"eulogy", "so long"}, {"lastWords", "bye"}}.dump(); }

  // The melt that finishes: its answer's txid, the Vesk buried.
  std::string melt_to_the_end() {
    const auto reply = client().request("POST", "/v1/vesks/" + id_ + "/melt", kJson, melt_body());
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json answer = Json::parse(reply.body, nullptr, false);
    EXPECT_EQ(client().request("GET", "/v1/vesks").body.find(id_), std::string::npos) << "buried";
    return answer.value("txid", std::string("(none)"));
  }
  std::string death_txid() {
    const Json graves = get("/v1/graveyard");
    EXPECT_EQ(graves.size(), 1u) << graves.dump();
    return graves.empty() ? std::string() : graves[0].value("deathTxid", std::string("(none)"));
  }
  // The label /v1/own-txs gives `txid`, or "" when it lists none.
  std::string own_label(const std::string& txid) {
    for (const auto& row : get("/v1/own-txs")) {
      if (row.value("txid", std::string()) == txid) return row.value("label", std::string());
    }
    return {};
  }
  std::string txid_of(std::size_t sent) { return FinalTransaction::from_wire(node_.sent().at(sent))->id().hex(); }

  dozez::testing::TempDir tmp_;
  const fs::path data_ = tmp_ / "data";
  const fs::path home_ = registered_test_vesk(data_);
  const std::string id_ = home_.filename().string();
  store::PersistState state_;
  dozez::testing::ScriptedNode node_;
  std::optional<DaemonProcess> daemon_;
  std::optional<Client> client_;
  bool created_ = false;
  int payments_ = 0;
  const std::string owner_ = vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key());
};

// Funded but never anchored (the mint held, its gate off), melted: killed once its sweep went.
// Restarted with the gate on and funded again, the Vesk mints no genesis and says to melt again;
// the next melt sweeps the new coins home and buries it.
TEST_F(MeltCutShort, AVeskNeverAnchoredMintsNoGenesisAfterTheRestartAndTheNextMeltBuriesIt) {
  start(false);
  pay(150'000);
  melt_killed_at(1);
  EXPECT_TRUE(store::load_state(home_).melt_begun);

  start(true);
  ASSERT_TRUE(dozez::testing::eventually([&] { return wallet()["operatingSats"] == 0; })) << "its coins swept";
  const std::size_t sent = node_.sent().size();
  pay(90'000);
  // The birth watcher proposes the mint at the new funding: refused, or (the fault) sent.
  ASSERT_TRUE(dozez::testing::eventually([&] { return said_to_melt_again() || node_.sent().size() > sent; }))
      << daemon_->out() << daemon_->err();
  EXPECT_EQ(node_.sent().size(), sent) << "no genesis";
  EXPECT_TRUE(said_to_melt_again());
  EXPECT_NE(get("/v1/vesks/" + id_ + "/quests")["mint"], "anchored");

  const std::string txid = melt_to_the_end();
  ASSERT_EQ(node_.sent().size(), sent + 1) << "the sweep of the new coins";
  EXPECT_EQ(txid, txid_of(sent));
  EXPECT_EQ(death_txid(), txid);
}

// The same cut, then the next melt with nothing left to move: its answer and the grave name the
// sweep the run cut short sent, never "", and so does the daemon's list of its transactions.
TEST_F(MeltCutShort, TheNextMeltOfAVeskNeverAnchoredNamesTheSweepTheRunCutShortSent) {
  start(false);
  pay(150'000);
  melt_killed_at(1);
  const std::string sweep = txid_of(node_.sent().size() - 1);

  start(false);
  const std::size_t sent = node_.sent().size();
  EXPECT_EQ(melt_to_the_end(), sweep);
  EXPECT_EQ(node_.sent().size(), sent) << "nothing left to move";
  EXPECT_EQ(death_txid(), sweep);
  EXPECT_EQ(own_label(sweep), "Ada · melt · estate swept home");
}

// Anchored (its genesis minted by the daemon, the gate on), melted: killed once its covenant melt
// went. The next melt sweeps the melt's output home; its answer and the grave name that sweep,
// and the daemon's own transactions list both.
TEST_F(MeltCutShort, TheNextMeltOfAnAnchoredVeskNamesTheTransactionsOfTheMelt) {
  start(true);
  pay(150'000);
  ASSERT_TRUE(dozez::testing::eventually([&] { return get("/v1/vesks/" + id_ + "/quests")["mint"] == "anchored"; }))
      << daemon_->out() << daemon_->err();
  node_.mine();
  melt_killed_at(1);
  const std::string covenant_melt = txid_of(node_.sent().size() - 1);

  start(true);
  const std::size_t sent = node_.sent().size();
  const std::string txid = melt_to_the_end();
  ASSERT_EQ(node_.sent().size(), sent + 1) << "the sweep, and no second covenant melt";
  EXPECT_EQ(txid, txid_of(sent));
  EXPECT_EQ(death_txid(), txid);
  EXPECT_EQ(own_label(covenant_melt), "Ada · melt · reserve reclaimed");
  EXPECT_EQ(own_label(txid), "Ada · melt · estate swept home");
}

}  // namespace
}  // namespace dozez::startup::test::melt_cut_short
