// The Vulkan devices listed in a child (the built daemon run with its listing argument): the
// answer line both ways, what a run of the child gives, the machine's own drivers, and a stand-in
// driver that hangs, aborts or crashes in the loader.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "gpu/device_listing.hpp"
#include "support/eventually.hpp"
#include "support/fake_vulkan_driver.hpp"
#include "support/leftover_processes.hpp"
#include "support/scoped_env.hpp"
#include "vulkan_support.hpp"

namespace dozez::gpu::listing_test {
namespace {

using platform::BoundedRun;
using platform::ExitStatus;
using platform::Overrun;

DeviceInfo device(std::string name, DeviceKind kind, std::optional<std::string> unusable = std::nullopt) {
  return DeviceInfo{std::move(name), kind, std::move(unusable)};
}

DeviceListing none(std::string why, bool fault = true) {
  DeviceListing listing;
  listing.why_none = std::move(why) + " \u2014 the miner runs on the CPU";
  listing.fault = fault;
  return listing;
}

TEST(DeviceListingAnswer, ReadsBackAsWritten) {
  const std::vector<DeviceListing> listings = {
      {},
      {{device("GeForce RTX 3080", DeviceKind::Discrete), device("GeForce RTX 3080", DeviceKind::Discrete),
        device("Intel(R) UHD \"630\"", DeviceKind::Integrated, "no compute queue"),
        device("virgl", DeviceKind::Virtual), device("odd", DeviceKind::Other),
        device("llvmpipe (LLVM 15.0.6, 256 bits)", DeviceKind::Cpu, "at most 1024 workgroups per dispatch")},
       std::nullopt,
       false},
      none("cannot load Vulkan (libvulkan.so.1: cannot open shared object file)"),
      none("no Vulkan driver is installed", false),
  };
  for (const DeviceListing& listing : listings) {
    const std::string line = listing_answer(listing);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(read_listing_answer(line), listing);
  }
  // A name that is no UTF-8 arrives repaired.
  const DeviceListing bad_name{{device("bad \xff name", DeviceKind::Discrete)}, std::nullopt, false};
  const auto read = read_listing_answer(listing_answer(bad_name));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->devices.size(), 1u);
  EXPECT_EQ(read->devices[0].name, "bad \xEF\xBF\xBD name");
}

TEST(DeviceListingAnswer, AnythingElseIsNoAnswer) {
  const char* const lines[] = {
      "",
      "mesa: warning",
      "[]",
      R"({})",
      R"({"devices":{}})",
      R"({"devices":[{"name":1,"kind":"cpu","unusable":null}]})",
      R"({"devices":[{"name":"x","kind":"quantum","unusable":null}]})",
      R"({"devices":[{"name":"x","kind":"cpu"}]})",
      R"({"devices":[{"name":"x","kind":"cpu","unusable":false}]})",
      R"({"devices":["x"]})",
      R"({"none":"why"})",
      R"({"none":3,"fault":true})",
      R"({"none":"why","fault":"yes"})",
      R"({"devices":[)",
  };
  for (const char* line : lines) {
    EXPECT_EQ(read_listing_answer(line), std::nullopt) << line;
  }
}

TEST(DeviceListingRun, TheAnswerWhenItReadsElseWhyThereIsNone) {
  const std::string answer = listing_answer({{device("Radeon", DeviceKind::Discrete)}, std::nullopt, false});
  const DeviceListing listed{{device("Radeon", DeviceKind::Discrete)}, std::nullopt, false};
  const auto run = [](std::string out, ExitStatus status, std::optional<Overrun> overrun = std::nullopt) {
    return std::expected<BoundedRun, std::string>(BoundedRun{status, std::move(out), overrun});
  };
  const ExitStatus exited{0, 0};
  const ExitStatus killed{std::nullopt, SIGKILL};
  struct Case {
    const char* what;
    std::expected<BoundedRun, std::string> run;
    DeviceListing expected;
  };
  const Case cases[] = {
      {"the answer", run("\n" + answer + "\n", exited), listed},
      {"after a driver's own lines", run("mesa: warning\npartial line\n" + answer + "\n", exited), listed},
      {"written before a crash", run("\n" + answer + "\n", {std::nullopt, SIGSEGV}), listed},
      {"a machine without a driver", run(listing_answer(none("no Vulkan driver is installed", false)), exited),
       none("no Vulkan driver is installed", false)},
      {"stalled", run("", killed, Overrun::stalled),
       none("a Vulkan driver stopped answering while the devices were listed (no progress for 5 s)")},
      {"spinning", run("", killed, Overrun::spent),
       none("a Vulkan driver kept a core busy while the devices were listed (over 10 s of CPU)")},
      {"outlasting", run("", killed, Overrun::outlasted), none("listing the Vulkan devices took over 60 s")},
      {"aborted", run("", {std::nullopt, SIGABRT}),
       none("a Vulkan driver crashed while the devices were listed (SIGABRT)")},
      {"crashed after a half answer", run(answer.substr(0, 10), {std::nullopt, SIGSEGV}),
       none("a Vulkan driver crashed while the devices were listed (SIGSEGV)")},
      {"failed", run("", {3, 0}), none("listing the Vulkan devices failed (exit status 3)")},
      {"a crash its warden tells", run("", {128 + SIGSEGV, 0}),
       none("a Vulkan driver crashed while the devices were listed (SIGSEGV)")},
      {"silent", run("", exited), none("listing the Vulkan devices gave no answer")},
      {"not started", std::unexpected(std::string("No such file or directory")),
       none("cannot list the Vulkan devices (No such file or directory)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listing_of(c.run, kListingLimits), c.expected);
  }
}

TEST(ListingInAChild, FindsTheDevicesThisProcessFinds) {
  testing::TestChildren children;
  const DeviceListing listing = list_in_child(DOZEZ_BINARY);
  EXPECT_EQ(listing.why_none, std::nullopt);
  const auto reported = test::reported_devices();
  ASSERT_FALSE(reported.empty()) << "no Vulkan device: is mesa-vulkan-drivers (lavapipe) installed?";
  ASSERT_EQ(listing.devices.size(), reported.size());
  for (std::size_t i = 0; i < reported.size(); ++i) {
    EXPECT_EQ(listing.devices[i].name, reported[i].name);
    EXPECT_EQ(listing.devices[i].kind == DeviceKind::Cpu, reported[i].software()) << reported[i].name;
  }
}

// Whatever the driver does in the loader's calls, the caller gets why there is no device, and
// nothing of the child is left running.
TEST(ListingInAChild, ADriverThatHangsAbortsOrCrashesEndsTheChildAndSaysWhy) {
  struct Case {
    const char* misbehaviour;
    DeviceListing expected;
  };
  const Case cases[] = {
      {"hang@vk_icdGetInstanceProcAddr",
       none("a Vulkan driver stopped answering while the devices were listed (no progress for 5 s)")},
      {"abort@vkCreateInstance", none("a Vulkan driver crashed while the devices were listed (SIGABRT)")},
      {"crash@vkEnumeratePhysicalDevices", none("a Vulkan driver crashed while the devices were listed (SIGSEGV)")},
      {"", DeviceListing{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.misbehaviour);
    testing::TestChildren children;
    const testing::FakeVulkanDriver driver(c.misbehaviour);
    const auto set = driver.set_here();
    EXPECT_EQ(list_in_child(DOZEZ_BINARY), c.expected);
  }
}

// The processes a test's mark is on that run now, one line each; empty when none does.
std::string left_running(const testing::TestChildren& children) {
  std::string named;
  for (const auto& p : testing::processes_marked(children.entry())) named += testing::describe(p) + "\n";
  return named;
}

// A driver that starts a process of its own, which stays its child or is started as a daemon
// starts itself (out of the listing's group, the child of none of it): nothing of it outlives the
// listing, whether the listing ends or is ended at its limit.
TEST(ListingInAChild, NothingADriverStartsOutlivesTheListing) {
  using namespace std::chrono_literals;
  const platform::RunLimits short_stall{1s, 10.0, 60s};
  const DeviceListing stalled = none(
      "a Vulkan driver stopped answering while the devices were listed (no progress for 1 s)");
  struct Case {
    const char* misbehaviour;
    platform::RunLimits limits;
    DeviceListing expected;
  };
  const Case cases[] = {
      {"fork@vk_icdNegotiateLoaderICDInterfaceVersion", kListingLimits, DeviceListing{}},
      {"double-fork@vk_icdNegotiateLoaderICDInterfaceVersion", kListingLimits, DeviceListing{}},
      {"fork@vk_icdNegotiateLoaderICDInterfaceVersion,hang@vkCreateInstance", short_stall, stalled},
      {"double-fork@vk_icdNegotiateLoaderICDInterfaceVersion,hang@vkCreateInstance", short_stall, stalled},
      {"double-fork@vkCreateInstance,crash@vkEnumeratePhysicalDevices", kListingLimits,
       none("a Vulkan driver crashed while the devices were listed (SIGSEGV)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.misbehaviour);
    testing::TestChildren children;
    const testing::FakeVulkanDriver driver(c.misbehaviour);
    const auto set = driver.set_here();
    EXPECT_EQ(list_in_child(DOZEZ_BINARY, c.limits), c.expected);
    // Ended ones may take a moment to go; one still there after the wait was left running.
    std::string left;
    EXPECT_TRUE(testing::eventually([&] { return (left = left_running(children)).empty(); }))
        << "the listing left running:\n" << left;
  }
}

// A driver's work is judged by the CPU of every process it runs in, under the warden that waits.
TEST(ListingInAChild, ADriverThatSpinsIsEndedAtItsCpu) {
  using namespace std::chrono_literals;
  testing::TestChildren children;
  const testing::FakeVulkanDriver driver("spin@vkCreateInstance");
  const auto set = driver.set_here();
  EXPECT_EQ(list_in_child(DOZEZ_BINARY, {600s, 0.3, 600s}),
            none("a Vulkan driver kept a core busy while the devices were listed (over 0.3 s of CPU)"));
}

TEST(ListingInAChild, AMachineWithoutADriverIsSaidCalmly) {
  testing::TestChildren children;
  const testing::TempDir empty;
  const testing::ScopedEnv drivers("VK_DRIVER_FILES", (empty / "none.json").string());
  const testing::ScopedEnv old_drivers("VK_ICD_FILENAMES", (empty / "none.json").string());
  EXPECT_EQ(list_in_child(DOZEZ_BINARY), none("no Vulkan driver is installed", false));
}

}  // namespace
}  // namespace dozez::gpu::listing_test
