// The miner's Vulkan back end: the device choice over tables of device lists, the fallback to the
// CPU when a device fails to open, the SPIR-V kernel batch for batch against the CPU kernel on a
// real Vulkan device (lavapipe here), and errors that reach gpu::on_error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "gpu/device_source.hpp"
#include "gpu/miner.hpp"
#include "gpu/vulkan_backend.hpp"
#include "gpu/vulkan_instance.hpp"
#include "kernel_support.hpp"
#include "support/scoped_env.hpp"
#include "vulkan_support.hpp"

namespace dozez::gpu {
namespace {

using test::KernelBatch;
using test::open_vulkan;

DeviceInfo device(std::string name, DeviceKind kind, std::optional<std::string> unusable = std::nullopt) {
  return DeviceInfo{std::move(name), kind, std::move(unusable)};
}

TEST(GpuDeviceChoice, PrefersDiscreteThenIntegratedThenVirtualAndAdmitsSoftwareOnlyBySwitch) {
  using K = DeviceKind;
  struct Case {
    const char* what;
    std::vector<DeviceInfo> devices;
    bool allow_software;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"none", {}, false, std::nullopt},
      {"none, switch on", {}, true, std::nullopt},
      {"integrated listed before discrete", {device("iGPU", K::Integrated), device("dGPU", K::Discrete)}, false, 1},
      {"discrete listed before integrated", {device("dGPU", K::Discrete), device("iGPU", K::Integrated)}, false, 0},
      {"integrated alone", {device("iGPU", K::Integrated)}, false, 0},
      {"CPU alone", {device("llvmpipe", K::Cpu)}, false, std::nullopt},
      {"CPU alone, switch on", {device("llvmpipe", K::Cpu)}, true, 0},
      {"a GPU beats the CPU even with the switch", {device("llvmpipe", K::Cpu), device("iGPU", K::Integrated)}, true, 1},
      {"virtual before other", {device("other", K::Other), device("vGPU", K::Virtual)}, false, 1},
      {"other before CPU", {device("llvmpipe", K::Cpu), device("other", K::Other)}, true, 1},
      {"the first of two discrete", {device("a", K::Discrete), device("b", K::Discrete)}, false, 0},
      {"an unusable discrete is passed over",
       {device("dGPU", K::Discrete, "no compute queue"), device("iGPU", K::Integrated)}, false, 1},
      {"nothing usable", {device("dGPU", K::Discrete, "at most 128 invocations per workgroup")}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_device(c.devices, c.allow_software), c.chosen) << c.what;
  }
}

// A back end whose kernel finds nothing, whatever the target.
class FindsNothing final : public KernelBackend {
 public:
  std::string name() const override { return "finds nothing"; }
  bool is_gpu() const override { return true; }
  std::uint32_t count() const override { return kGpuCount; }
  Output run(const Params&) override { return {kNone, 0, 0x0019d668}; }
};

// A scripted device list; opening fails with `open_error` when set, else gives a CPU back end
// that says it is the GPU, or with `computes_wrong` one that finds nothing.
class ScriptedDevices final : public DeviceSource {
 public:
  explicit ScriptedDevices(std::vector<DeviceInfo> devices) : devices_(std::move(devices)) {}
  std::vector<DeviceInfo> devices() override { return devices_; }
  std::expected<std::unique_ptr<KernelBackend>, std::string> open(std::size_t index) override {
    opened.push_back(index);
    if (open_error) return std::unexpected(*open_error);
    if (computes_wrong) return std::make_unique<FindsNothing>();
    return std::make_unique<CpuBackend>(256, 1, CpuImpl::Portable);
  }
  std::optional<std::string> open_error;
  bool computes_wrong = false;
  std::vector<std::size_t> opened;

 private:
  std::vector<DeviceInfo> devices_;
};

TEST(GpuDeviceChoice, ADeviceThatFailsToOpenIsPrintedAndTheCpuMines) {
  ScriptedDevices devices({device("llvmpipe", DeviceKind::Cpu), device("Radeon RX 7600", DeviceKind::Discrete)});
  devices.open_error = "vkCreateDevice failed: VK_ERROR_INITIALIZATION_FAILED";
  ::testing::internal::CaptureStderr();
  const auto ctx = init_miner(devices, false);
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(devices.opened, std::vector<std::size_t>{1});
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(ctx->is_gpu());
  EXPECT_TRUE(ctx->name().starts_with("CPU (")) << ctx->name();
  EXPECT_EQ(console,
            "dozez: gpu error — cannot open Radeon RX 7600: vkCreateDevice failed: VK_ERROR_INITIALIZATION_FAILED\n");
}

// A device whose kernel misses the known answer (a driver that miscompiles it) would lose every
// block it found: it is named, and the CPU mines. A sound one is taken without a line.
TEST(GpuDeviceChoice, ADeviceThatMissesTheKnownAnswerIsNamedAndTheCpuMines) {
  for (const bool wrong : {true, false}) {
    SCOPED_TRACE(wrong);
    ScriptedDevices devices({device("Radeon RX 7600", DeviceKind::Discrete)});
    devices.computes_wrong = wrong;
    ::testing::internal::CaptureStderr();
    const auto ctx = init_miner(devices, false);
    const std::string console = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(devices.opened, std::vector<std::size_t>{0});
    if (wrong) {
      EXPECT_FALSE(ctx->is_gpu());
      EXPECT_TRUE(ctx->name().starts_with("CPU (")) << ctx->name();
      EXPECT_EQ(console,
                "dozez: the GPU kernel on Radeon RX 7600 missed its known answer and is not used — the miner runs on "
                "the CPU\n");
    } else {
      EXPECT_EQ(ctx->count(), 256u) << "the scripted back end";
      EXPECT_EQ(console, "");
    }
  }
}

TEST(GpuDeviceChoice, NoDeviceToChooseOpensNothingAndPrintsNothing) {
  ScriptedDevices devices({device("llvmpipe", DeviceKind::Cpu)});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(open_gpu_backend(devices, false), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(devices.opened.empty());
}

TEST(VulkanDevices, ThisMachinesSoftwareDeviceOpensOnlyWithTheTestSwitch) {
  std::vector<std::string> hardware, software;
  for (const auto& d : test::reported_devices()) (d.software() ? software : hardware).push_back(d.name);
  ASSERT_FALSE(hardware.empty() && software.empty())
      << "no Vulkan device: is mesa-vulkan-drivers (lavapipe) installed?";
  {
    testing::ScopedEnv unset("VESKS_GPU_ALLOW_SOFTWARE", std::nullopt);
    EXPECT_FALSE(software_devices_allowed());
    const auto backend = open_gpu_backend();
    EXPECT_EQ(backend != nullptr, !hardware.empty());
    if (backend) {
      EXPECT_THAT(hardware, ::testing::Contains(backend->name()));
    }
  }
  for (const char* not_one : {"0", "yes", " 1", ""}) {
    testing::ScopedEnv set("VESKS_GPU_ALLOW_SOFTWARE", not_one);
    EXPECT_FALSE(software_devices_allowed()) << '"' << not_one << '"';
  }
  testing::ScopedEnv on("VESKS_GPU_ALLOW_SOFTWARE", "1");
  EXPECT_TRUE(software_devices_allowed());
  const auto backend = open_gpu_backend();
  ASSERT_NE(backend, nullptr);
  EXPECT_TRUE(backend->is_gpu());
  // A GPU still comes before a software device.
  EXPECT_THAT(hardware.empty() ? software : hardware, ::testing::Contains(backend->name()));
  EXPECT_EQ(backend->count(), kGpuCount);
}

TEST(VulkanBackend, RunsTheBatchTableAsTheCpuKernelDoes) {
  const auto backend = open_vulkan();
  ASSERT_NE(backend, nullptr);
  const std::vector<KernelBatch> batches = test::kernel_batches();

  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  std::vector<Output> got;
  for (const KernelBatch& b : batches) got.push_back(backend->run(b.params));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::string console = ::testing::internal::GetCapturedStderr();
  std::cout << "[ vulkan   ] " << backend->name() << "; " << took.count() << " ms\n";
  // Nothing the driver or the validation layer objected to.
  EXPECT_EQ(console.find("gpu error"), std::string::npos) << console;

  test::expect_as_cpu_kernel(batches, got);
}

// The miner's own geometry: 65,535 workgroups of 256 and a count of 16,776,960.
TEST(VulkanBackend, TheMinersBatchRunsEveryInvocation) {
  auto backend = open_vulkan();
  ASSERT_NE(backend, nullptr);
  GpuContext ctx(std::move(backend));
  ASSERT_TRUE(ctx.is_gpu());
  ASSERT_EQ(ctx.count(), kGpuCount);
  std::array<std::uint8_t, 32> all_ff;
  all_ff.fill(0xFF);
  const Params p = test::params_for(test::genesis_header(), 0, 1, 1, test::kAllFF);
  // Every nonce qualifies, and only the last invocation's nonce wraps to 0, the lowest of all.
  const auto base = static_cast<std::uint32_t>((std::uint64_t{1} << 32) - kGpuCount + 1);
  ::testing::internal::CaptureStderr();
  const BatchOutcome outcome = dispatch(ctx, p.midstate, p.tail, all_ff, base, 1);
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(console.find("gpu error"), std::string::npos) << console;
  EXPECT_TRUE(outcome.found);
  EXPECT_EQ(outcome.nonce, 0u);
  EXPECT_EQ(outcome.hashes, kGpuCount);
  EXPECT_GT(outcome.seconds, 0.0);
}

// A batch of the miner's size in hashes runs in dispatches of whole iterations, each about a
// quarter of a second on this device, and a stop word ends it between them: the outcome is that
// of the iterations dispatched, a run of consecutive nonces.
TEST(VulkanBackend, AStopWordEndsTheBatchBetweenDispatches) {
  constexpr std::uint32_t kCount = 65'536;
  constexpr std::uint32_t kIters = 4'096;
  auto backend = open_vulkan(kCount);
  ASSERT_NE(backend, nullptr);
  const std::array<std::uint32_t, 8> tgt = {0x00ffffff, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  const Params p = test::params_for(test::genesis_header(), 0xFFFE0000, kCount, kIters, tgt);
  ::testing::internal::CaptureStderr();
  int asked = 0;
  const BatchRun ran = backend->run_until(p, [&] { return ++asked > 1; });
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(console.find("gpu error"), std::string::npos) << console;
  EXPECT_EQ(asked, 2);
  ASSERT_GT(ran.hashes, 0u);
  ASSERT_LT(ran.hashes, std::uint64_t{kCount} * kIters);
  ASSERT_EQ(ran.hashes % kCount, 0u);
  Params dispatched = p;
  dispatched.iters = static_cast<std::uint32_t>(ran.hashes / kCount);
  const Output expected = test::run(dispatched, best_cpu_impl());
  EXPECT_EQ(ran.out.found, expected.found);
  EXPECT_EQ(ran.out.best, expected.best);
  EXPECT_EQ(ran.out.best2, expected.best2);
}

TEST(VulkanErrors, AValidationErrorReachesOnError) {
  test::validate_vulkan();
  const auto loader = test::loader();
  ASSERT_NE(loader, nullptr);
  auto instance = vulkan::Instance::create(loader);
  ASSERT_TRUE(instance) << instance.error();
  const auto physical = (*instance)->physical_devices();
  ASSERT_FALSE(physical.empty());
  const auto family = (*instance)->compute_queue_family(physical[0]);
  ASSERT_TRUE(family);
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = *family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  VkDevice dev = VK_NULL_HANDLE;
  ASSERT_EQ((*instance)->fn().vkCreateDevice(physical[0], &info, nullptr, &dev), VK_SUCCESS);
  vulkan::DeviceFunctions vk;
  ASSERT_EQ(vk.load((*instance)->fn(), dev), std::nullopt);

  // A buffer of no bytes breaks a rule of the API that the driver itself does not check.
  VkBufferCreateInfo empty{};
  empty.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  empty.size = 0;
  empty.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  ::testing::internal::CaptureStderr();
  const VkResult r = vk.vkCreateBuffer(dev, &empty, nullptr, &buffer);
  const std::string console = ::testing::internal::GetCapturedStderr();
  if (r == VK_SUCCESS) vk.vkDestroyBuffer(dev, buffer, nullptr);
  vk.vkDestroyDevice(dev, nullptr);

  EXPECT_TRUE(console.starts_with("dozez: gpu error — Validation Error: [ VUID-VkBufferCreateInfo-size-00912 ]"))
      << console;
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
}

}  // namespace
}  // namespace dozez::gpu
