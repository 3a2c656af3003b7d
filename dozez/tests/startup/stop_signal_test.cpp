// A stop signal while an on-chain act waits for its broadcast's answer: the daemon refuses to
// start another act, lets the one under way finish and record, then exits with status 0; and a
// stop signal leaves the mining switch as it was. Each binds 127.0.0.1:8787, so it skips when
// another program holds the port.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "registered_vesk.hpp"
#include "http_server/test_support.hpp"
#include "store/registry.hpp"
#include "store/vesk_state.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/phrase.hpp"
#include "support/scripted_node.hpp"
#include "support/temp_dir.hpp"
#include "vault/boot.hpp"
#include "vesk/covenant.hpp"
#include "vesk/hex.hpp"
#include "vesk/seed.hpp"

namespace dozez::startup::test::stop_signal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::test::Client;

// Starts the daemon as a separate process on its fixed port, sends it SIGTERM or SIGINT, and
// checks what clients, the node and the data folder see of the stop. Each run prepares a scratch
// folder, waits for the start line, brings the daemon into the state of interest, signals it and
// waits for its exit. The first case holds a checkpoint between its broadcast and the node's
// answer, the second keeps an event stream open, the third has mining switched on in the settings.
// The voice and ASR addresses are closed local ports, so no run depends on a service there.
TEST(StopSignal, SigtermLetsTheCheckpointUnderWayRecordBeforeTheExit) {
  if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
  dozez::testing::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path home = registered_test_vesk(data);
  const std::string id = home.filename().string();
  // Anchored, its covenant where the node says it is, and a memory root the commitment lacks.
  vesk::covenant::StateCommitment commitment;
  commitment.merkle_root.fill(1);
  commitment.level = 1;
  const auto commitment_bytes = commitment.to_bytes();
  store::PersistState state;
  state.name = "Ada";
  state.anchored = true;
  state.ceremony_done = true;
  state.covenant_txid = std::string(64, 'd');
  state.covenant_category = std::string(64, 'e');
  state.covenant_commitment = vesk::hex::encode(commitment_bytes);
  state.covenant_sats = 1200;
  // Saved before the daemon starts, so that it finds the covenant already in place. The txid of 64
  // d's also serves the check after the exit: a different value there was written by the daemon.
  ASSERT_TRUE(store::save_state(home, state));

  dozez::testing::ScriptedNode node;
  node.coins({{std::string(64, '1'), 0, 80'000}});
  // The three seconds have to cover the signal, both log lines and the refused request below, and
  // they stay far under the 30 s the daemon is willing to wait.
  node.broadcast_delay(3s);  // the answer the act waits for when the signal comes
  DaemonProcess daemon({"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=node",
                        "VESKS_NODE_CONF=" + node.conf().string(), "VESKS_ALLOW_MAINNET_MINT=1",
                        "VESKS_FULCRUM_AUTOSTART=0", "VESKS_DATA_DIR=" + data.string(),
                        "VESKS_HF_HUB=" + (tmp / "hub").string(),
                        "VESKS_VOICE=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
                        "VESKS_ASR=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port())},
                       tmp.path());
  ASSERT_TRUE(daemon.until_line("dozez 2.0.0-beta.11 \u2014 http://127.0.0.1:8787 (ui: ui/dist)")) << daemon.err();

  Client c(kPort);
  const auto json = std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}};
  ASSERT_EQ(c.request("POST", "/v1/vault/create", json, std::string(R"({"passphrase":"long enough passphrase"})")).status,
            200);
  // The new vault's vesk may be listed a little after the create has answered, and the checkpoint
  // needs it, so the list is polled first.
  ASSERT_TRUE(dozez::testing::eventually([&] {
    return c.request("GET", "/v1/vesks").body.find("\"id\":\"" + id + "\"") != std::string::npos;
  }));
  // 202 only accepts the act, which goes on after the answer. The node's call count is what shows
  // that the broadcast has been sent and its delayed answer is still due.
  ASSERT_EQ(c.request("POST", "/v1/vesks/" + id + "/checkpoint").status, 202);
  ASSERT_TRUE(dozez::testing::eventually([&] { return node.calls_of("sendrawtransaction") == 1; })) << daemon.err();

  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  // Both lines are awaited before the next request; sent earlier, it could reach the daemon before
  // the signal was handled and be accepted.
  ASSERT_TRUE(daemon.until_line("dozez: autostop \u2014 SIGTERM received. Shutting down gracefully\u2026"));
  ASSERT_TRUE(daemon.until_line("dozez: waiting up to 30 s for 1 on-chain act to finish broadcast and record\u2026"));
  // The server still answers while the daemon waits for the act, so the client gets a 503 with a
  // reason and not a dropped connection.
  const auto refused = c.request("POST", "/v1/vesks/" + id + "/checkpoint");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("dozez is shutting down"), std::string::npos) << refused.body;

  EXPECT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.err();
  ASSERT_EQ(node.sent().size(), 1u);
  // Worked out from the bytes the node received, so the recorded txid is compared with the
  // transaction really sent and not with the daemon's own report.
  const std::string txid = vesk::tx::FinalTransaction::from_wire(node.sent()[0])->id().hex();
  EXPECT_EQ(store::load_state(home).covenant_txid, txid) << "recorded before the exit";
  EXPECT_EQ(node.calls_of("sendrawtransaction"), 1u) << "no second act started";
}

TEST(StopSignal, TheEventStreamEndsWithItsClosingChunk) {
  // A client of the stream (curl, a browser) told the answer is complete, not cut off.
  if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
  // Each signal gets its own folder and daemon; the wait for the exit at the end of a round frees
  // the port for the next.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    dozez::testing::TempDir tmp;
    DaemonProcess daemon({"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=sim",
                          "VESKS_FULCRUM_AUTOSTART=0", "VESKS_DATA_DIR=" + (tmp / "data").string(),
                          "VESKS_VOICE=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
                          "VESKS_ASR=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port())},
                         tmp.path());
    ASSERT_TRUE(daemon.until_banner()) << daemon.err();
    Client stream(kPort);
    stream.send(stream.build("GET", "/v1/events"));
    // Reading the whole header first makes sure the stream is open before the signal is sent.
    const std::string head = stream.read_until("\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    ASSERT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;

    ASSERT_EQ(::kill(daemon.pid(), signal), 0);
    std::string body;
    ASSERT_TRUE(stream.closed_by_server(&body));
    // A chunked body ends with a chunk of length zero. Without it a client has to treat the closed
    // connection as a broken transfer.
    EXPECT_TRUE(body.ends_with("0\r\n\r\n")) << "the stream was cut: " << body;
    EXPECT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.err();
  }
}

// A service manager's stop or a reboot is no wish to stop mining: the daemon comes back with the
// switch as it was, and the statistics of the run are saved.
TEST(StopSignal, AStopSignalKeepsTheMiningSwitchAndSavesTheStatistics) {
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    // Checked again in each round; a skip returns from the whole test, so the remaining signal is
    // not tried either.
    if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
    dozez::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    fs::create_directories(data);
    // Kept as a value because the same object is compared with the file after the exit: a changed
    // switch, a changed intensity or an added key would fail.
    const nlohmann::json mining = {{"enabled", true}, {"intensity", 0.3}};
    dozez::testing::write_text(data / "daemon.json", nlohmann::json{{"mining", mining}}.dump());
    DaemonProcess daemon({"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=sim",
                          "VESKS_FULCRUM_AUTOSTART=0", "VESKS_DATA_DIR=" + data.string(),
                          "VESKS_HF_HUB=" + (tmp / "hub").string(),
                          "VESKS_VOICE=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
                          "VESKS_ASR=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port())},
                         tmp.path());
    ASSERT_TRUE(daemon.until_banner()) << daemon.out() << daemon.err();
    // Absent while the daemon runs, so finding the file after the exit shows that it was written
    // during the stop.
    EXPECT_FALSE(fs::exists(data / "mining-stats.json"));

    ASSERT_EQ(::kill(daemon.pid(), signal), 0);
    // The output and the files are read only after the exit, when the daemon can no longer change
    // them.
    ASSERT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.out() << daemon.err();
    EXPECT_NE(daemon.out().find("dozez: autostop \u2014 " + name + " received. Shutting down gracefully\u2026\n"),
              std::string::npos)
        << daemon.out();
    EXPECT_EQ(nlohmann::json::parse(dozez::testing::read_text(data / "daemon.json"))["mining"], mining);
    EXPECT_TRUE(fs::exists(data / "mining-stats.json"));
  }
}

}  // namespace
}  // namespace dozez::startup::test::stop_signal
