// A reply that memory.vmem takes nothing of (a full disk from the moment the mind is asked) when
// the daemon ends: by SIGTERM with no browser open, so that the orderly exit's line in the chat
// reaches nobody, or by SIGKILL, which leaves no chance to write anything. The next start tells
// the owner in the chat history why the line stands unanswered. Each binds 127.0.0.1:8787, so it
// skips when another program holds the port.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "registered_vesk.hpp"
#include "fakes/model_server.hpp"
#include "http_server/test_support.hpp"
#include "store/memory_file.hpp"
#include "store/registry.hpp"
#include "support/loopback.hpp"
#include "support/phrase.hpp"
#include "support/refused_writes.hpp"
#include "support/temp_dir.hpp"
#include "vault/boot.hpp"
#include "vesk/seed.hpp"

namespace dozez::startup::test::memory_loss {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::test::Client;
using json = nlohmann::json;

// Each case runs the daemon twice over one data folder. The first run answers a chat message
// through a fake model whose callback starts refusing writes to the memory file, so the owner's
// message is kept and the reply is held in the daemon. The test waits for that state to show on
// standard error and in state.json, then sends the signal. With writes allowed again, the second
// run unlocks the vault and its chat history must hold the message and the line explaining the
// loss.
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};
const std::string kPassphrase = R"({"passphrase":"long enough passphrase"})";

// Both runs of a case get the same folders from here, so the second finds what the first left. The
// voice and speech addresses point at closed ports, where nothing answers.
std::vector<std::string> daemon_env(const fs::path& tmp, const fs::path& data) {
  return {"PATH=/usr/bin:/bin", "HOME=" + tmp.string(), "VESKS_CHAIN=sim", "VESKS_FULCRUM_AUTOSTART=0",
          "VESKS_DATA_DIR=" + data.string(), "VESKS_HF_HUB=" + (tmp / "hub").string(),
          "VESKS_VOICE=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
          "VESKS_ASR=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port())};
}

// Reads the daemon's output until its standard error holds `text`; false when it does not in time.
bool until_error(DaemonProcess& daemon, const std::string& text) {
  // Each next_line waits at most 100 ms, so the deadline is checked again even when the daemon
  // prints nothing.
  for (const auto until = Clock::now() + kGenerousWait; Clock::now() < until;) {
    if (daemon.err().find(text) != std::string::npos) return true;
    daemon.next_line(100ms);
  }
  // One last look, for text that came in during the final wait.
  return daemon.err().find(text) != std::string::npos;
}

TEST(MemoryLossProcess, AReplyLostWhenTheDaemonEndsIsToldInTheChatAtTheNextStart) {
  struct Case {
    std::string what;
    int signal;
    std::string told;
  };
  // The orderly exit can count what it loses and name the cause, so its line has both; after
  // SIGKILL the next start can say only that something was waiting.
  const std::vector<Case> cases = {
      {"SIGTERM", SIGTERM, "1 memory entry never reached memory.vmem (No space left on device) and is lost."},
      {"SIGKILL", SIGKILL,
       "What I said while memory.vmem took nothing was still waiting for it when the daemon stopped, and is "
       "lost."},
  };
  // The refusal has to be the one that fails with "No space left on device", as the expected texts
  // quote that error.
  const dozez::testing::WriteRefusal full = dozez::testing::write_refusals()[1];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
    dozez::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path home = registered_test_vesk(data);
    const std::string id = home.filename().string();
    dozez::testing::write_text(home / "state.json",
                               R"({"name":"Pip","ceremony_done":true,"chain_synced":true,"reflected_at_blocks":1000000})");

    fakes::FakeModelServer model;
    // Declared outside the daemon's block so that the refusal lasts through its shutdown; released
    // earlier, the held reply could still be written at exit.
    std::optional<dozez::testing::RefusedWrites> refusing;
    // Refusing only once the model is asked lets "hi" reach the file first, which the history's
    // first row relies on.
    model.answer_with([&](const fakes::RecordedRequest&) {
      refusing.emplace(home / store::kMemoryFile, full);
      return fakes::stream_reply(fakes::WireForm::openai, std::vector<std::string>{"Hello"}, fakes::Millis{0});
    });
    {
      DaemonProcess daemon(daemon_env(tmp.path(), data), tmp.path());
      ASSERT_TRUE(daemon.until_banner()) << daemon.err();
      Client client(kPort);
      ASSERT_EQ(client.request("POST", "/v1/vault/create", kJson, kPassphrase).status, 200);
      const json mind = {{"preset", "openai"}, {"baseUrl", model.base_url()}, {"model", "m"}, {"apiKey", "k"}};
      ASSERT_EQ(client.request("PUT", "/v1/vesks/" + id + "/settings", kJson, mind.dump()).status, 202);
      ASSERT_EQ(client.request("POST", "/v1/vesks/" + id + "/chat", kJson, std::string(R"({"text":"hi"})")).status,
                202);
      // The chat request is answered with 202 before the reply is dealt with, so this line is the
      // sign that the reply is held.
      ASSERT_TRUE(until_error(daemon, "memory entry held until memory.vmem takes it (1 waiting)")) << daemon.err();
      ASSERT_TRUE(refusing && refusing->holds());
      // Marked as waiting in state.json, which takes records.
      const auto marked = [&] {
        return json::parse(dozez::testing::read_text(home / "state.json")).value("memory_held_at", json()).is_number();
      };
      // The kill must not come before the mark is on disk: SIGKILL gives the daemon no later
      // moment to write it.
      for (const auto until = Clock::now() + kGenerousWait; !marked() && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(marked());
      ::kill(daemon.pid(), c.signal);
      // The exit status is left unchecked because it differs by signal; the wait keeps the second
      // daemon from meeting the first on the port and the data folder.
      daemon.wait_exit(kGenerousWait);
      if (c.signal == SIGTERM) {
        EXPECT_NE(daemon.err().find("1 memory entry never written to memory.vmem — lost with this exit (No space "
                                    "left on device)"),
                  std::string::npos)
            << daemon.err();
      }
    }
    // Lifted before the second start, so that the new daemon finds a memory file that takes
    // writes.
    refusing.reset();

    DaemonProcess again(daemon_env(tmp.path(), data), tmp.path());
    ASSERT_TRUE(again.until_banner()) << again.err();
    Client client(kPort);
    // Unlock, not create: the first run already made the vault in this folder.
    ASSERT_EQ(client.request("POST", "/v1/vault/unlock", kJson, kPassphrase).status, 200);
    const auto history = client.request("GET", "/v1/vesks/" + id + "/chat/history");
    ASSERT_EQ(history.status, 200);
    const json rows = json::parse(history.body);
    // Exactly two rows: the lost reply "Hello" must not reappear, and the explanation must be told
    // once.
    ASSERT_EQ(rows.size(), 2u) << history.body;
    EXPECT_EQ(rows[0]["text"], "hi");
    EXPECT_EQ(rows[1]["role"], "vesk");
    EXPECT_EQ(rows[1]["text"], c.told);
    EXPECT_EQ(again.err().find("fails verification"), std::string::npos) << again.err();
    ::kill(again.pid(), SIGTERM);
    EXPECT_EQ(again.wait_exit(kGenerousWait), std::optional<int>(0)) << again.err();
  }
}

}  // namespace
}  // namespace dozez::startup::test::memory_loss
