// The daemon on a machine whose Vulkan loader is missing or broken: it starts, mines on the CPU
// back end, says why in one console line, and its mining status answers with the CPU named and
// no GPU claimed. It binds 127.0.0.1:8787, so it skips when another program holds the port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "http_server/test_support.hpp"
#include "support/loopback.hpp"
#include "support/scripted_node.hpp"
#include "support/temp_dir.hpp"

namespace dozez::startup::test::vulkan_loader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::test::Client;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(VulkanLoader, WithoutAUsableLoaderTheDaemonRunsAndMinesOnTheCpu) {
  struct Case {
    const char* what;
    std::string env;  // what makes the loader unusable
    std::string why;  // what the console line gives as the reason
  };
  dozez::testing::TempDir tmp;
  const std::string missing = (tmp / "no-such-folder" / "libvulkan.so.1").string();
  // A file by the loader's name that the system finds first: a program linked against the loader
  // does not even start.
  const fs::path broken = tmp / "broken";
  fs::create_directories(broken);
  dozez::testing::write_text(broken / "libvulkan.so.1", std::string(200, 'x'));
  const Case cases[] = {
      {"a loader that is not there", "VESKS_VULKAN_LOADER=" + missing,
       missing + ": cannot open shared object file: No such file or directory"},
      {"a broken loader where the system looks for it", "LD_LIBRARY_PATH=" + broken.string(),
       (broken / "libvulkan.so.1").string() + ": invalid ELF header"},
      {"a library that is no Vulkan loader", "VESKS_VULKAN_LOADER=libc.so.6", "libc.so.6 has no vkGetInstanceProcAddr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
    const fs::path data = tmp / "data";
    fs::remove_all(data);
    dozez::testing::ScriptedNode node;
    DaemonProcess daemon({"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=node",
                          "VESKS_NODE_CONF=" + node.conf().string(), "VESKS_FULCRUM_AUTOSTART=0",
                          "VESKS_DATA_DIR=" + data.string(), "VESKS_HF_HUB=" + (tmp / "hub").string(),
                          "VESKS_VOICE=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
                          "VESKS_ASR=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
                          c.env},
                         tmp.path());
    ASSERT_TRUE(daemon.until_banner()) << daemon.err();

    // The miner thread publishes what mines every couple of seconds while it is switched off.
    Client client(kPort);
    nlohmann::json status;
    const auto deadline = Clock::now() + kGenerousWait;
    while (Clock::now() < deadline) {
      const auto r = client.request("GET", "/v1/mining");
      ASSERT_EQ(r.status, 200) << r.body;
      status = nlohmann::json::parse(r.body);
      if (!status["gpuName"].is_null()) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(status["gpuName"].is_string()) << status.dump() << daemon.err();
    EXPECT_TRUE(status["gpuName"].get<std::string>().starts_with("CPU (")) << status.dump();
    EXPECT_EQ(status["gpuAvailable"], false) << status.dump();

    // Its whole console, read to the end.
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    ASSERT_TRUE(daemon.wait_exit(kGenerousWait)) << daemon.err();
    const std::string line = "dozez: cannot load Vulkan (" + c.why + ") — the miner runs on the CPU\n";
    EXPECT_EQ(count_of(daemon.err(), line), 1u) << daemon.err();
    EXPECT_EQ(count_of(daemon.err(), "Vulkan"), 1u) << daemon.err();
  }
}

}  // namespace
}  // namespace dozez::startup::test::vulkan_loader
