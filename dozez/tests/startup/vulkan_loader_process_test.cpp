// The daemon on a machine whose Vulkan loader is missing or broken, or whose driver hangs, aborts
// or crashes while the devices are listed: it serves, mines on the CPU back end, says why in one
// console line, and its mining status answers with the CPU named and no GPU claimed. It binds
// 127.0.0.1:8787, so it skips when another program holds the port.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "http_server/test_support.hpp"
#include "support/eventually.hpp"
#include "support/fake_vulkan_driver.hpp"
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

// A daemon on the simulated chain, in `tmp`, with no speech engine to reach.
std::vector<std::string> sim_env(const dozez::testing::TempDir& tmp) {
  return {"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=sim", "VESKS_FULCRUM_AUTOSTART=0",
          "VESKS_DATA_DIR=" + (tmp / "data").string(), "VESKS_HF_HUB=" + (tmp / "hub").string(),
          "VESKS_VOICE=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
          "VESKS_ASR=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port())};
}

// sim_env with `driver` as the only Vulkan driver.
std::vector<std::string> sim_env(const dozez::testing::TempDir& tmp, const dozez::testing::FakeVulkanDriver& driver) {
  std::vector<std::string> env = sim_env(tmp);
  for (std::string& e : driver.env()) env.push_back(std::move(e));
  return env;
}

// What a daemon in chain mode "node" with `env` on top of the test's own shows: its mining status
// once its miner thread names what mines, and its whole console once SIGTERM has ended it.
struct OnTheCpu {
  nlohmann::json status;
  std::optional<int> exit;
  std::string out;
  std::string err;
};

void run_until_the_miner_is_named(const std::vector<std::string>& env, OnTheCpu& seen) {
  dozez::testing::TempDir tmp;
  dozez::testing::ScriptedNode node;
  std::vector<std::string> all = {"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=node",
                                  "VESKS_NODE_CONF=" + node.conf().string(), "VESKS_FULCRUM_AUTOSTART=0",
                                  "VESKS_DATA_DIR=" + (tmp / "data").string(),
                                  "VESKS_HF_HUB=" + (tmp / "hub").string(),
                                  "VESKS_VOICE=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port()),
                                  "VESKS_ASR=127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port())};
  all.insert(all.end(), env.begin(), env.end());
  DaemonProcess daemon(all, tmp.path());
  ASSERT_TRUE(daemon.until_banner()) << daemon.err();

  // The miner thread publishes what mines every couple of seconds while it is switched off.
  Client client(kPort);
  const auto deadline = Clock::now() + kGenerousWait;
  while (Clock::now() < deadline) {
    const auto r = client.request("GET", "/v1/mining");
    ASSERT_EQ(r.status, 200) << r.body;
    seen.status = nlohmann::json::parse(r.body);
    if (!seen.status["gpuName"].is_null()) break;
    std::this_thread::sleep_for(100ms);
  }
  // Nothing the listing started outlives it: only the daemon carries its mark now.
  EXPECT_TRUE(dozez::testing::eventually([&] {
    const auto marked = dozez::testing::processes_marked(daemon.mark());
    return std::ranges::all_of(marked, [&](const auto& p) { return p.pid == daemon.pid(); });
  })) << "the listing's child is still running";

  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  seen.exit = daemon.wait_exit(kGenerousWait);
  seen.out = daemon.out();
  seen.err = daemon.err();
}

void expect_the_cpu_named(const OnTheCpu& seen) {
  ASSERT_TRUE(seen.status["gpuName"].is_string()) << seen.status.dump() << seen.err;
  EXPECT_TRUE(seen.status["gpuName"].get<std::string>().starts_with("CPU (")) << seen.status.dump();
  EXPECT_EQ(seen.status["gpuAvailable"], false) << seen.status.dump();
  EXPECT_EQ(seen.exit, std::optional<int>(0)) << seen.err;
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
    OnTheCpu seen;
    ASSERT_NO_FATAL_FAILURE(run_until_the_miner_is_named({c.env}, seen));
    expect_the_cpu_named(seen);
    const std::string line = "dozez: cannot load Vulkan (" + c.why + ") \u2014 the miner runs on the CPU\n";
    EXPECT_EQ(count_of(seen.err, line), 1u) << seen.err;
    EXPECT_EQ(count_of(seen.err + seen.out, "Vulkan"), 1u) << seen.err;
  }
}

// The machine's only Vulkan driver hangs, aborts or crashes in the loader's calls while the
// devices are listed (or there is no driver at all): the daemon serves all the same, its miner
// runs on the CPU and the console says why once, and a stop signal still ends it in order.
TEST(VulkanDriver, ADriverThatHangsAbortsOrCrashesLeavesTheDaemonServingOnTheCpu) {
  struct Case {
    const char* misbehaviour;  // of the stand-in driver; none: no driver at all
    std::string line;
    bool failure;  // on standard error, else standard output
  };
  const std::string cpu = " \u2014 the miner runs on the CPU\n";
  const Case cases[] = {
      {"hang@vk_icdGetInstanceProcAddr",
       "dozez: a Vulkan driver stopped answering while the devices were listed (no progress for 5 s)" + cpu, true},
      {"abort@vkCreateInstance", "dozez: a Vulkan driver crashed while the devices were listed (SIGABRT)" + cpu, true},
      {"crash@vkEnumeratePhysicalDevices",
       "dozez: a Vulkan driver crashed while the devices were listed (SIGSEGV)" + cpu, true},
      {nullptr, "dozez: no Vulkan driver is installed" + cpu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.misbehaviour ? c.misbehaviour : "no driver");
    if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
    dozez::testing::TempDir tmp;
    std::vector<std::string> env = {"VK_DRIVER_FILES=" + (tmp / "none.json").string(),
                                    "VK_ICD_FILENAMES=" + (tmp / "none.json").string()};
    std::optional<dozez::testing::FakeVulkanDriver> driver;
    if (c.misbehaviour) {
      driver.emplace(c.misbehaviour);
      env = driver->env();
    }
    OnTheCpu seen;
    ASSERT_NO_FATAL_FAILURE(run_until_the_miner_is_named(env, seen));
    expect_the_cpu_named(seen);
    EXPECT_EQ(count_of(c.failure ? seen.err : seen.out, c.line), 1u) << seen.out << seen.err;
    EXPECT_EQ(count_of(seen.err + seen.out, "Vulkan"), 1u) << seen.out << seen.err;
  }
}

// A stop signal while a driver hangs in the listing: the orderly exit, and the hanging child
// ends with the daemon.
TEST(VulkanDriver, AStopSignalWhileADriverHangsEndsTheDaemonInOrder) {
  if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
  dozez::testing::TempDir tmp;
  const dozez::testing::FakeVulkanDriver driver("hang@vkCreateInstance");
  DaemonProcess daemon(sim_env(tmp, driver), tmp.path());
  ASSERT_TRUE(daemon.until_banner()) << daemon.err();
  ASSERT_TRUE(dozez::testing::eventually([&] {
    const auto marked = dozez::testing::processes_marked(daemon.mark());
    return std::ranges::any_of(marked, [](const auto& p) {
      return std::ranges::find(p.command_line, "--list-vulkan-devices") != p.command_line.end();
    });
  })) << "the listing never started";
  // Its mining status answers meanwhile, the miner waiting for the listing.
  EXPECT_EQ(Client(kPort).request("GET", "/v1/mining").status, 200);

  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.err();
  // The destructor fails the test for anything the daemon left running.
}

// A driver that starts a process of its own while the devices are listed, one that stays its
// child or one started as a daemon starts itself (out of the listing's group, the child of none of
// it), then hangs: nothing of it outlives the daemon, whether a stop signal ends the daemon in
// order or SIGKILL ends it at once.
TEST(VulkanDriver, NothingADriverStartsOutlivesTheDaemon) {
  const char* const misbehaviours[] = {"fork@vk_icdNegotiateLoaderICDInterfaceVersion,hang@vkCreateInstance",
                                       "double-fork@vk_icdNegotiateLoaderICDInterfaceVersion,hang@vkCreateInstance"};
  for (const char* misbehaviour : misbehaviours) {
    for (const int signal : {SIGTERM, SIGKILL}) {
      SCOPED_TRACE(std::string(misbehaviour) + (signal == SIGTERM ? ", SIGTERM" : ", SIGKILL"));
      if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
      dozez::testing::TempDir tmp;
      const dozez::testing::FakeVulkanDriver driver(misbehaviour);
      DaemonProcess daemon(sim_env(tmp, driver), tmp.path());
      ASSERT_TRUE(daemon.until_banner()) << daemon.err();
      ASSERT_TRUE(dozez::testing::eventually([&] {
        const auto marked = dozez::testing::processes_marked(daemon.mark());
        return std::ranges::any_of(marked, [](const auto& p) { return p.name == dozez::testing::kFakeDriverForked; });
      })) << "the driver started nothing";

      ASSERT_EQ(::kill(daemon.pid(), signal), 0);
      ASSERT_TRUE(daemon.wait_exit(kGenerousWait)) << daemon.err();
      std::string left;
      EXPECT_TRUE(dozez::testing::eventually([&] {
        left.clear();
        for (const auto& p : dozez::testing::processes_marked(daemon.mark())) {
          left += dozez::testing::describe(p) + "\n";
        }
        return left.empty();
      })) << "the daemon left running:\n" << left;
    }
  }
}

}  // namespace
}  // namespace dozez::startup::test::vulkan_loader
