// The daemon run short of file descriptors (its limit lowered from outside, as `prlimit --nofile`
// does): it answers what it can, waits with what it cannot, and goes on serving once descriptors
// are back. It binds 127.0.0.1:8787, so it skips when another program holds the port.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "http_server/test_support.hpp"
#include "support/descriptor_limit.hpp"
#include "support/temp_dir.hpp"

namespace dozez::startup::test::descriptors {
namespace {

using namespace std::chrono_literals;
using http::test::Client;

TEST(DaemonShortOfDescriptors, KeepsServingAndAnswersOnceDescriptorsAreBack) {
  if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
  dozez::testing::TempDir tmp;
  DaemonProcess daemon({"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=sim",
                        "VESKS_FULCRUM_AUTOSTART=0", "VESKS_DATA_DIR=" + (tmp / "data").string()},
                       tmp.path());
  if (!daemon.until_banner() && daemon.err().find("cannot bind") != std::string::npos)
    GTEST_SKIP() << "127.0.0.1:8787 was taken by another program during the test";
  // Limited once the start's listing of the Vulkan devices has let its descriptors go.
  ASSERT_TRUE(daemon.until_devices_listed());
  dozez::testing::DescriptorLimit limit(daemon.pid());

  // One descriptor free, as a limit set to what the daemon holds leaves when one number below it
  // is unused: each connection in turn takes it, and each goes to the next I/O thread.
  ASSERT_TRUE(limit.leave_free(1));
  for (int i = 0; i < 4; ++i) {
    Client c(kPort);
    const int status = c.request("GET", "/v1/system/status").status;
    EXPECT_TRUE(status == 200 || status == 503) << "request " << i << ": " << status << "\n" << daemon.err();
  }

  // None free: the next connection waits, unserved, and the daemon with it.
  ASSERT_TRUE(limit.leave_free(0));
  Client waiting(kPort);
  waiting.send(waiting.build("GET", "/v1/system/status"));
  EXPECT_EQ(daemon.wait_exit(1500ms), std::nullopt) << "the daemon ended with no descriptor free:\n" << daemon.err();

  limit.restore();
  EXPECT_EQ(waiting.read().status, 200) << daemon.err();
  Client after(kPort);
  EXPECT_EQ(after.request("GET", "/v1/system/status").status, 200);
  EXPECT_EQ(daemon.err().find("server error"), std::string::npos) << daemon.err();
}

// A settings write the daemon cannot read daemon.json for is its passing want, not the request's
// fault nor the file's: 503 with the sentence, and the file as it was. Once descriptors are back
// a write changes its own setting alone, and a restart finds every other as it was.
TEST(DaemonShortOfDescriptors, ASettingsWriteIs503AndEverySettingOutlivesARestart) {
  if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
  dozez::testing::TempDir tmp;
  const std::filesystem::path data = tmp / "data";
  std::filesystem::create_directories(data);
  nlohmann::json stored = {
      {"announceBlocks", false},
      {"chainWindow", {{"electrumServer", "127.0.0.1:50001"}, {"mode", "electrum"}}},
      {"mining", {{"beneficiary", "v1"}, {"enabled", false}, {"intensity", 0.3}}},
      {"owner", {{"username", "ada"}}}};
  const std::string text = stored.dump(2);
  dozez::testing::write_text(data / "daemon.json", text);
  const std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=sim",
                                     "VESKS_FULCRUM_AUTOSTART=0", "VESKS_DATA_DIR=" + data.string(),
                                     "VESKS_HF_HUB=" + (tmp / "hub").string()};
  const auto json = std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}};
  const std::string sentence = "The daemon is out of file descriptors just now; try again in a moment";
  {
    DaemonProcess daemon(env, tmp.path());
    if (!daemon.until_banner() && daemon.err().find("cannot bind") != std::string::npos)
      GTEST_SKIP() << "127.0.0.1:8787 was taken by another program during the test";
    ASSERT_TRUE(daemon.until_devices_listed());
    dozez::testing::DescriptorLimit limit(daemon.pid());
    ASSERT_TRUE(limit.leave_free(1));
    Client c(kPort);  // takes the one descriptor left
    const auto owner = c.request("PUT", "/v1/owner", json, std::string(R"({"username":"bo"})"));
    EXPECT_EQ(owner.status, 503) << owner.body;
    EXPECT_EQ(owner.body, sentence);
    const auto toggle = c.request("POST", "/v1/mining/toggle", json, std::string(R"({"enabled":true})"));
    EXPECT_EQ(toggle.status, 503) << toggle.body;
    EXPECT_EQ(toggle.body, sentence);
    limit.restore();
    EXPECT_EQ(dozez::testing::read_text(data / "daemon.json"), text);
    EXPECT_FALSE(std::filesystem::exists(data / "daemon.json.damaged"));

    Client after(kPort);
    EXPECT_EQ(after.request("PUT", "/v1/owner", json, std::string(R"({"username":"bo"})")).status, 202);
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    ASSERT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.err();
    EXPECT_NE(daemon.err().find("dozez: PUT /v1/owner failed: cannot read daemon.json: Too many open files\n"),
              std::string::npos)
        << daemon.err();
    EXPECT_EQ(daemon.err().find("damaged"), std::string::npos) << daemon.err();
  }
  stored["owner"]["username"] = "bo";

  DaemonProcess again(env, tmp.path());
  ASSERT_TRUE(again.until_banner()) << again.err();
  Client c(kPort);
  EXPECT_EQ(nlohmann::json::parse(c.request("GET", "/v1/owner").body)["username"], "bo");
  EXPECT_EQ(c.request("GET", "/v1/announcer").body, R"({"enabled":false})");
  EXPECT_EQ(c.request("GET", "/v1/mining/beneficiary").body, R"({"veskId":"v1"})");
  const auto file = nlohmann::json::parse(dozez::testing::read_text(data / "daemon.json"));
  for (const auto& [key, value] : stored.items()) EXPECT_EQ(file.value(key, nlohmann::json()), value) << key;
  ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
  EXPECT_EQ(again.wait_exit(kGenerousWait), std::optional<int>(0)) << again.err();
}

}  // namespace
}  // namespace dozez::startup::test::descriptors
