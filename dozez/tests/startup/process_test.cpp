// The daemon as a process: what it prints and in which order, how it ends, and the bind with its
// retries. It always binds 127.0.0.1:8787, so tests that need the port skip when another program
// holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <climits>
#include <functional>
#include <fstream>
#include <memory>

#include <poll.h>
#include <sched.h>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "daemon_start.hpp"
#include "registered_vesk.hpp"
#include "download/unzip.hpp"
#include "http_server/test_support.hpp"
#include "runtime/runtime.hpp"
#include "store/files.hpp"
#include "store/keystore_files.hpp"
#include "store/registry.hpp"
#include "store/vesk_settings.hpp"
#include "support/keystore_file.hpp"
#include "support/loopback.hpp"
#include "support/phrase.hpp"
#include "support/temp_dir.hpp"
#include "ui_folder.hpp"
#include "vault/boot.hpp"

namespace dozez::startup::test {
namespace {

using namespace std::chrono_literals;
using http::test::Client;

const std::string kBindFailure = "dozez: cannot bind 127.0.0.1:8787: Address already in use (already running?)\n";

TEST(DaemonProcess, ADataDirectoryThatCannotBeMadeEndsWithStatus1BeforeAnythingElse) {
  dozez::testing::TempDir tmp;
  dozez::testing::write_text(tmp / "plain-file", "x");
  const std::string data = (tmp / "plain-file" / "data").string();
  DaemonProcess daemon(daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + data}), tmp.path());
  EXPECT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(1));
  EXPECT_EQ(daemon.err(), "dozez: cannot open data dir " + data + "\n");
  EXPECT_EQ(daemon.out(), "");
}

// A keystore.vk that can be no keystore (what a full disk or a crash leaves) used to start in
// silence: the owner learnt of it only from an unlock that blamed the passphrase.
TEST(DaemonProcess, NamesAKeystoreThatCanBeNoneOnceAtStart) {
  REQUIRE_PORT_FREE();
  dozez::testing::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  dozez::testing::write_text(data / "keystore.vk", "");
  DaemonProcess daemon(daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + data.string()}), tmp.path());
  ASSERT_EQ(state_line(daemon), std::optional<std::string>("dozez: vault state = locked")) << daemon.err();
  EXPECT_BANNER(daemon, "ui/dist");
  ::kill(daemon.pid(), SIGTERM);
  ASSERT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.err();

  const std::string line = "dozez: keystore file is damaged: " + (data / "keystore.vk").string() +
                           " is empty — to restore, move it out of the data folder, write the 24 words of "
                           "your recovery phrase to seed.phrase there and create the vault again\n";
  const std::string err = daemon.err();
  const auto at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("keystore file is damaged", at + line.size()), std::string::npos) << "said once: " << err;
  EXPECT_TRUE(fs::is_regular_file(data / "keystore.vk"));
  EXPECT_EQ(fs::file_size(data / "keystore.vk"), 0u);
}

TEST(DaemonProcess, ReportsTheVaultStateThenTheBannerAndServesTheUi) {
  REQUIRE_PORT_FREE();
  dozez::testing::TempDir tmp;
  UiFolder ui;
  const fs::path data = tmp / "vault data";
  fs::create_directories(data);
  dozez::testing::write_text(data / "keystore.vk", dozez::testing::unopened_keystore());  // the vault is locked
  DaemonProcess daemon(
      daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + data.string(), "VESKS_UI_DIST=" + ui.root().string()}),
      tmp.path());

  auto first = state_line(daemon);
  ASSERT_EQ(first, std::optional<std::string>("dozez: vault state = locked")) << daemon.err();
  EXPECT_BANNER(daemon, ui.root().string());

  Client c(kPort);
  auto r = c.request("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>home</html>");
  EXPECT_EQ(c.request("GET", "/assets/x.js").body, "console.log(1)");
  EXPECT_EQ(c.request("GET", "/v1/no-such-route").status, 404);
  EXPECT_EQ(c.request("GET", "/", {{"Host", "rebind.example:8787"}}).status, 403);
  EXPECT_EQ(daemon.err(), "");
}

TEST(DaemonProcess, DefaultFoldersAndAUiFolderMissingAtStart) {
  REQUIRE_PORT_FREE();
  dozez::testing::TempDir tmp;  // the working folder: no "data", no "ui/dist"
  DaemonProcess daemon(daemon_env(tmp.path()), tmp.path());

  ASSERT_EQ(state_line(daemon), std::optional<std::string>("dozez: vault state = setup")) << daemon.err();
  EXPECT_BANNER(daemon, "ui/dist");
  EXPECT_TRUE(fs::is_directory(tmp / "data"));

  Client c(kPort);
  for (const std::string target : {"/", "/index.html", "/v1/"}) EXPECT_EQ(c.request("GET", target).status, 404) << target;
  EXPECT_EQ(c.request("POST", "/index.html", {}, std::string("x")).status, 405);

  // The default folder is ui/dist under the working folder, looked up afresh on every request.
  fs::create_directories(tmp / "ui" / "dist" / "assets");
  dozez::testing::write_text(tmp / "ui" / "dist" / "index.html", "<html>late</html>");
  dozez::testing::write_text(tmp / "ui" / "dist" / "assets" / "x.js", "js");
  EXPECT_EQ(c.request("GET", "/").body, "<html>late</html>");
  EXPECT_EQ(c.request("GET", "/assets/x.js").body, "js");
  EXPECT_EQ(c.request("GET", "/assets/y.js").status, 404);
}

// The simulated chain runs no miner: switched on, the status says so instead of a silent zero
// rate, and the switch is kept for a start in node mode.
TEST(DaemonProcess, OnTheSimulatedChainTheSwitchedOnMinerSaysWhyNothingIsMined) {
  REQUIRE_PORT_FREE();
  dozez::testing::TempDir tmp;
  DaemonProcess daemon(daemon_env(tmp.path()), tmp.path());
  ASSERT_EQ(state_line(daemon), std::optional<std::string>("dozez: vault state = setup")) << daemon.err();
  EXPECT_BANNER(daemon, "ui/dist");

  Client c(kPort);
  const auto r = c.request("POST", "/v1/mining/toggle", {{"Content-Type", "application/json"}},
                           std::string(R"({"enabled":true})"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto s = nlohmann::json::parse(r.body);
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["lastError"],
            "mining needs chain mode node — this daemon runs on the simulated chain; the switch is kept for the next "
            "start in node mode");
  const auto saved = nlohmann::json::parse(store::read_file(tmp / "data" / "daemon.json", store::kRecordLimit).value_or("{}"));
  EXPECT_EQ(saved["mining"]["enabled"], true);
}

TEST(DaemonProcess, AHeldPortIsTried41Times150msApartThenStatus1) {
  auto holder = PortHolder::take(kPort);
  if (!holder) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
  dozez::testing::TempDir tmp;
  DaemonProcess daemon(daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + (tmp / "d").string()}), tmp.path());

  // The attempts begin once the vault state is out. Beside them this test sleeps the same 40
  // pauses of 150 ms: on a busy machine each pause ends late by the wait for a CPU, so the
  // attempts' time is bounded by what the pauses take on this machine now, not on an idle one.
  ASSERT_EQ(state_line(daemon), std::optional<std::string>("dozez: vault state = setup")) << daemon.err();
  const auto attempting = Clock::now();
  std::optional<Clock::duration> paused;
  std::thread pauses([&] {
    for (int i = 0; i < 40; ++i) std::this_thread::sleep_for(150ms);
    paused = Clock::now() - attempting;
  });
  const auto status = daemon.wait_exit(kGenerousWait);
  const auto attempted = Clock::now() - attempting;
  pauses.join();
  ASSERT_EQ(status, std::optional<int>(1)) << daemon.err();
  // No banner, no retry lines.
  EXPECT_EQ(daemon.out(), "dozez: wrote " + (tmp / "d" / "daemon.json").string() + kLanesWritten +
                              "\ndozez: vault state = setup\n");
  EXPECT_EQ(daemon.err(), kBindFailure);
  // 40 pauses of 150 ms between 41 attempts: 6 s, and not a 41st pause plus much more.
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  EXPECT_GE(ms(daemon.run_time()), 6000ms);
  EXPECT_LT(ms(attempted), ms(*paused) + 3000ms) << "the test's own 40 pauses took " << ms(*paused).count() << " ms";
}

TEST(DaemonProcess, APortFreedDuringTheRetriesLetsTheStartFinish) {
  auto holder = PortHolder::take(kPort);
  if (!holder) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
  dozez::testing::TempDir tmp;
  DaemonProcess daemon(daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + (tmp / "d").string()}), tmp.path());

  ASSERT_EQ(state_line(daemon), std::optional<std::string>("dozez: vault state = setup")) << daemon.err();
  std::this_thread::sleep_for(1s);  // several retries fail meanwhile
  holder->release();
  EXPECT_BANNER(daemon, "ui/dist");
  EXPECT_EQ(daemon.err(), "");
  Client c(kPort);
  EXPECT_EQ(c.request("GET", "/").status, 404);
}

// What the start-up sets up before serving: the reconciliation removes the temporary files a
// crash left, and a Vesk whose voice is on opens although no voice engine is there.
TEST(DaemonProcess, StartsCleanAndOpensAVeskWhoseVoiceIsOnWithoutAVoiceEngine) {
  REQUIRE_PORT_FREE();
  dozez::testing::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path home = registered_test_vesk(data);
  const std::string id = home.filename().string();
  store::StoredSettings settings;
  settings.voice_enabled = true;
  ASSERT_TRUE(store::save_settings(home, settings));
  // A writer that has ended.
  const fs::path leftovers[] = {store::atomic_temp_path(store::keystore_path(data), INT_MAX, 0),
                                store::atomic_temp_path(home / "state.json", INT_MAX, 1)};
  for (const fs::path& t : leftovers) dozez::testing::write_text(t, "half written");

  DaemonProcess daemon(daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + data.string()}), tmp.path());
  ASSERT_EQ(state_line(daemon), std::optional<std::string>("dozez: vault state = setup")) << daemon.err();
  EXPECT_BANNER(daemon, "ui/dist");
  for (const fs::path& t : leftovers) EXPECT_FALSE(fs::exists(t)) << t;

  Client c(kPort);
  const auto created = c.request("POST", "/v1/vault/create", {{"Content-Type", "application/json"}},
                                 std::string(R"({"passphrase":"long enough passphrase"})"));
  EXPECT_EQ(created.status, 200) << created.body;
  // No engine anywhere: nothing to download, nothing to launch.
  const std::string refusal = "dozez: voice engine not started at unlock — the tts engine isn't running and isn't managed";
  for (auto until = Clock::now() + kGenerousWait;
       daemon.err().find(refusal) == std::string::npos && Clock::now() < until;) {
    daemon.next_line(100ms);
  }
  EXPECT_NE(daemon.err().find(refusal), std::string::npos) << daemon.err();
  const auto listed = c.request("GET", "/v1/vesks");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"id\":\"" + id + "\""), std::string::npos) << listed.body;
}

// A seed.phrase beside a keystore is the recovery phrase in plain text: the start names it.
TEST(DaemonProcess, NamesASeedPhraseBesideTheKeystoreAtStart) {
  REQUIRE_PORT_FREE();
  dozez::testing::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  dozez::testing::write_text(data / "keystore.vk", dozez::testing::unopened_keystore());
  dozez::testing::write_text(data / "seed.phrase", dozez::testing::kTestPhrase + "\n");
  DaemonProcess daemon(daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + data.string()}), tmp.path());
  ASSERT_EQ(state_line(daemon), std::optional<std::string>("dozez: vault state = locked")) << daemon.err();
  EXPECT_BANNER(daemon, "ui/dist");
  ::kill(daemon.pid(), SIGTERM);
  ASSERT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.err();
  EXPECT_NE(daemon.err().find("dozez: seed.phrase lies in plain text beside the keystore: " +
                              (data / "seed.phrase").string() + " — "),
            std::string::npos)
      << daemon.err();
  EXPECT_EQ(daemon.err().find("abandon"), std::string::npos) << daemon.err();
}

// The threads of a process that carry `name`.
int threads_named(pid_t pid, const std::string& name) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++count;
  }
  return count;
}

// Pinned to one CPU (as by `taskset -c 0`), the daemon serves from one I/O thread.
TEST(DaemonProcess, PinnedToOneCpuItRunsOneIoThread) {
  REQUIRE_PORT_FREE();
  dozez::testing::TempDir tmp;
  std::unique_ptr<DaemonProcess> daemon;
  // The child takes the affinity of the thread that starts it.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    daemon = std::make_unique<DaemonProcess>(
        daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + (tmp / "data").string()}), tmp.path());
  }).join();
  ASSERT_TRUE(daemon);
  ASSERT_EQ(state_line(*daemon), std::optional<std::string>("dozez: vault state = setup")) << daemon->err();
  EXPECT_BANNER(*daemon, "ui/dist");
  Client c(kPort);
  EXPECT_EQ(c.request("GET", "/v1/system/status").status, 200);
  EXPECT_EQ(threads_named(daemon->pid(), runtime::kIoThreadName), 1);
}

// The README's restore, followed as an owner would: a Vesk minted and backed up in one data
// folder comes back in an empty one from its archive and the 24 words the mint showed, under a
// new passphrase, with its memory whole. The old folder's sim-ledger.json is not carried over,
// so the new folder's simulated chain starts with the balance the Vesk saved.
TEST(DaemonProcess, AVeskComesBackFromItsBackupArchiveAndTheRecoveryPhrase) {
  REQUIRE_PORT_FREE();
  dozez::testing::TempDir tmp;
  const auto json_body = std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}};
  std::string words, id, memory, archive;
  {
    DaemonProcess first(daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + (tmp / "old").string()}), tmp.path());
    ASSERT_EQ(state_line(first), std::optional<std::string>("dozez: vault state = setup")) << first.err();
    EXPECT_BANNER(first, "ui/dist");
    Client c(kPort);
    settle_mind_and_name(c);
    const auto minted = c.request("POST", "/v1/prebirth/mint", json_body,
                                  std::string(R"({"passphrase":"correct horse battery staple"})"));
    ASSERT_EQ(minted.status, 200) << minted.body;
    const auto seed = nlohmann::json::parse(minted.body).at("seed");
    for (const auto& word : seed) {
      words += (words.empty() ? "" : " ") + word.get<std::string>();
    }
    ASSERT_EQ(seed.size(), 24u);
    const auto listed = nlohmann::json::parse(c.request("GET", "/v1/vesks").body);
    ASSERT_EQ(listed.size(), 1u);
    id = listed[0].at("id").get<std::string>();
    EXPECT_EQ(c.request("POST", "/v1/vesks/" + id + "/demo-fund").status, 202);
    std::uint64_t held = 0;
    for (const auto until = Clock::now() + kGenerousWait; held != 150'000 && Clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      held = nlohmann::json::parse(c.request("GET", "/v1/vesks/" + id + "/wallet").body).at("operatingSats");
    }
    ASSERT_EQ(held, 150'000u) << "the demo funding was recorded";
    memory = c.request("GET", "/v1/vesks/" + id + "/memory").body;
    const auto backup = c.request("GET", "/v1/vesks/" + id + "/backup");
    ASSERT_EQ(backup.status, 200);
    archive = backup.body;
    ::kill(first.pid(), SIGTERM);
    ASSERT_EQ(first.wait_exit(kGenerousWait), std::optional<int>(0)) << first.err();
  }

  // The steps: the words on one line, the archive unzipped, its registry row as the registry.
  const fs::path data = tmp / "new";
  fs::create_directories(data);
  dozez::testing::write_text(data / "seed.phrase", words + "\n");
  dozez::testing::write_text(tmp / "backup.zip", archive);
  ASSERT_TRUE(download::extract_zip(tmp / "backup.zip", data));
  dozez::testing::write_text(data / "vesks.json", "[" + dozez::testing::read_text(data / "REGISTRY-ENTRY.json") + "]");
  fs::remove(data / "REGISTRY-ENTRY.json");
  fs::remove(data / "README.txt");

  DaemonProcess second(daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + data.string()}), tmp.path());
  ASSERT_EQ(state_line(second), std::optional<std::string>("dozez: vault state = setup")) << second.err();
  EXPECT_BANNER(second, "ui/dist");
  Client c(kPort);
  EXPECT_EQ(c.request("GET", "/v1/vault").body, R"({"state":"setup","migrating":true})");
  const auto created =
      c.request("POST", "/v1/vault/create", json_body, std::string(R"({"passphrase":"a new passphrase"})"));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_FALSE(fs::exists(data / "seed.phrase"));
  const auto listed = nlohmann::json::parse(c.request("GET", "/v1/vesks").body);
  ASSERT_EQ(listed.size(), 1u) << second.err();
  EXPECT_EQ(listed[0].at("id"), id);
  EXPECT_EQ(c.request("GET", "/v1/vesks/" + id + "/memory").body, memory);
  EXPECT_EQ(second.err().find("fails verification"), std::string::npos) << second.err();
  // The new folder's simulated chain holds the balance the Vesk saved, paid to its address.
  const auto wallet = nlohmann::json::parse(c.request("GET", "/v1/vesks/" + id + "/wallet").body);
  const auto ledger = nlohmann::json::parse(dozez::testing::read_text(data / "sim-ledger.json"));
  ASSERT_EQ(ledger.at("coins").size(), 1u);
  EXPECT_EQ(ledger.at("coins")[0].at("address"), wallet.at("address"));
  EXPECT_EQ(ledger.at("coins")[0].at("value"), 150'000);
  // From now on the vault opens with the new passphrase.
  ::kill(second.pid(), SIGTERM);
  ASSERT_EQ(second.wait_exit(kGenerousWait), std::optional<int>(0)) << second.err();
  DaemonProcess third(daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + data.string()}), tmp.path());
  ASSERT_EQ(state_line(third), std::optional<std::string>("dozez: vault state = locked")) << third.err();
  EXPECT_BANNER(third, "ui/dist");
  Client again(kPort);
  EXPECT_EQ(again.request("POST", "/v1/vault/unlock", json_body, std::string(R"({"passphrase":"a new passphrase"})"))
                .status,
            200);
  EXPECT_EQ(again.request("GET", "/v1/vesks/" + id + "/memory").body, memory);
}

}  // namespace
}  // namespace dozez::startup::test
