// One batch of the miner's kernel through its Vulkan back end (gpu::dispatch on a GpuContext),
// against the same SPIR-V run by a bare Vulkan harness that does only what a batch needs: objects
// created once, then per batch record, submit, wait on a fence and read 12 bytes, the two timed in
// pairs in alternating order. The back end should run at least 0.95 of the harness's rate
// (per_bare_harness: the median of the per-pair ratios of the rates, with its range). The CPU
// back end's rate is reported beside them.
//
// Software devices are admitted here, so on a machine without a GPU both Vulkan benchmarks run on
// Mesa's lavapipe, which is no GPU: its rate says nothing of a card's. The batch is the miner's
// geometry with `kIters` iterations, fewer than the miner's 16 so that lavapipe's batches stay
// short; both sides run the same batch.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

// The harness is the reference, so it calls Vulkan as a plain program does: linked against the
// loader, with the prototypes that the daemon's own build leaves out.
#undef VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include "gpu/kernel.hpp"
#include "gpu/miner.hpp"
#include "gpu/vulkan_backend.hpp"
#include "support/pairs.hpp"

namespace {

using namespace dozez;

// Both the dispatched work and the harness's hash count use this value, so the two sides stay
// comparable when it changes.
constexpr std::uint32_t kIters = 2;

// Work that finds nothing: the zero target, so `found` is never written and only best and
// best2 are.
gpu::Params batch_params(std::uint32_t base) {
  gpu::Params p;
  p.midstate = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  p.tail = {0x4b1e5e4a, 0x29ab5f49, 0xffff001d};
  // The one field that differs between calls; the rest of the work is the same for each batch.
  p.base_nonce = base;
  p.count = gpu::kGpuCount;
  p.iters = kIters;
  return p;
}

// Anything but VK_SUCCESS throws, including positive status codes such as VK_TIMEOUT and
// VK_INCOMPLETE. Calls for which those are acceptable must test the result themselves.
void check(VkResult r, const char* what) {
  if (r != VK_SUCCESS) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(r));
}

// The bare harness on the device at `index` of the loader's list (the back end's choice),
// host-visible coherent memory for all three buffers.
class BareVulkan {
 public:
  // Builds everything a batch needs in dependency order, from instance to fence, so that run()
  // creates no Vulkan object and its time is that of recording, submitting, waiting and reading.
  explicit BareVulkan(std::uint32_t index) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    check(vkCreateInstance(&ici, nullptr, &instance_), "vkCreateInstance");
    std::array<VkPhysicalDevice, 16> listed{};
    std::uint32_t n = listed.size();
    // Errors are negative, so this comparison lets VK_INCOMPLETE pass: with more than 16 devices
    // the first 16 are used. The call sets n to the number written, which makes the index check
    // also cover an empty list.
    if (vkEnumeratePhysicalDevices(instance_, &n, listed.data()) < VK_SUCCESS || index >= n) {
      throw std::runtime_error("no such Vulkan device");
    }
    const VkPhysicalDevice physical = listed[index];
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical, &props);
    name_ = props.deviceName;
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::array<VkQueueFamilyProperties, 16> family{};
    // The first call gives the count; it is capped to the array's 16 places before the second call
    // fills them.
    families = std::min<std::uint32_t>(families, family.size());
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, family.data());
    // Takes the lowest-numbered family that offers compute. Reaching the count means that none
    // does.
    std::uint32_t qf = 0;
    while (qf < families && (family[qf].queueFlags & VK_QUEUE_COMPUTE_BIT) == 0) ++qf;
    if (qf == families) throw std::runtime_error("no compute queue");

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = qf;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    check(vkCreateDevice(physical, &dci, nullptr, &device_), "vkCreateDevice");
    vkGetDeviceQueue(device_, qf, 0, &queue_);

    const auto spirv = gpu::kernel_spirv();
    VkShaderModuleCreateInfo smci{};
    smci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the code size in bytes although pCode points to 32-bit words, hence
    // size_bytes() and not size().
    smci.codeSize = spirv.size_bytes();
    smci.pCode = spirv.data();
    check(vkCreateShaderModule(device_, &smci, nullptr, &shader_), "vkCreateShaderModule");
    std::array<VkDescriptorSetLayoutBinding, 2> bindings{};
    for (std::uint32_t i = 0; i < 2; ++i) {
      // Binding 0 is the parameter buffer and binding 1 the output buffer. The descriptor writes
      // further down use the same numbers, and the kernel must agree with them.
      bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo dslci{};
    dslci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    dslci.bindingCount = 2;
    dslci.pBindings = bindings.data();
    check(vkCreateDescriptorSetLayout(device_, &dslci, nullptr, &set_layout_), "vkCreateDescriptorSetLayout");
    VkPipelineLayoutCreateInfo plci{};
    plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &set_layout_;
    check(vkCreatePipelineLayout(device_, &plci, nullptr, &layout_), "vkCreatePipelineLayout");
    VkComputePipelineCreateInfo cpci{};
    cpci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cpci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                  shader_, "main", nullptr};
    cpci.layout = layout_;
    check(vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &cpci, nullptr, &pipeline_),
          "vkCreateComputePipelines");

    VkPhysicalDeviceMemoryProperties mem{};
    vkGetPhysicalDeviceMemoryProperties(physical, &mem);
    // In the order parameters, output, readback. The output buffer needs both transfer directions,
    // since it is filled before the dispatch and copied from after it; the readback buffer only
    // receives that copy.
    const VkBufferUsageFlags usage[3] = {
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
        VK_BUFFER_USAGE_TRANSFER_DST_BIT};
    const VkDeviceSize sizes[3] = {sizeof(gpu::Params), sizeof(gpu::Output), sizeof(gpu::Output)};
    for (int i = 0; i < 3; ++i) {
      VkBufferCreateInfo bci{};
      bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
      bci.size = sizes[i];
      bci.usage = usage[i];
      check(vkCreateBuffer(device_, &bci, nullptr, &buffers_[i]), "vkCreateBuffer");
      VkMemoryRequirements req;
      vkGetBufferMemoryRequirements(device_, buffers_[i], &req);
      // Host-visible so that the readback buffer can be mapped, coherent so that reading it needs
      // no invalidate call.
      const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      std::uint32_t type = 0;
      // Finds the first memory type that the buffer allows and that has both wanted properties.
      // With memoryTypeBits 0b110, type 0 is passed over whatever its flags, and type 1 is taken
      // if it is visible and coherent.
      while (type < mem.memoryTypeCount &&
             ((req.memoryTypeBits & (1u << type)) == 0 || (mem.memoryTypes[type].propertyFlags & want) != want)) {
        ++type;
      }
      if (type == mem.memoryTypeCount) throw std::runtime_error("no host-visible memory");
      VkMemoryAllocateInfo mai{};
      mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
      mai.allocationSize = req.size;
      mai.memoryTypeIndex = type;
      check(vkAllocateMemory(device_, &mai, nullptr, &memory_[i]), "vkAllocateMemory");
      check(vkBindBufferMemory(device_, buffers_[i], memory_[i], 0), "vkBindBufferMemory");
    }
    void* mapped = nullptr;
    // Mapped once and left so for the object's life; freeing the memory in the destructor also
    // ends the mapping.
    check(vkMapMemory(device_, memory_[2], 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory");
    readback_ = mapped;

    // Room for exactly the one set with its two storage buffers; a second set or a third binding
    // needs a larger pool.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
    VkDescriptorPoolCreateInfo dpci{};
    dpci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dpci.maxSets = 1;
    dpci.poolSizeCount = 1;
    dpci.pPoolSizes = &size;
    check(vkCreateDescriptorPool(device_, &dpci, nullptr, &pool_), "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo dsai{};
    dsai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    dsai.descriptorPool = pool_;
    dsai.descriptorSetCount = 1;
    dsai.pSetLayouts = &set_layout_;
    check(vkAllocateDescriptorSets(device_, &dsai, &set_), "vkAllocateDescriptorSets");
    const VkDescriptorBufferInfo infos[2] = {{buffers_[0], 0, VK_WHOLE_SIZE}, {buffers_[1], 0, VK_WHOLE_SIZE}};
    VkWriteDescriptorSet writes[2] = {};
    for (std::uint32_t i = 0; i < 2; ++i) {
      writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set_, i, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                   nullptr, &infos[i], nullptr};
    }
    // Written once, because the set keeps naming the same buffers; batches change what is in them,
    // not which they are.
    vkUpdateDescriptorSets(device_, 2, writes, 0, nullptr);

    VkCommandPoolCreateInfo cpoolci{};

    cpoolci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Without this flag run() could not reset its command buffer by itself, only the pool as a
    // whole.
    cpoolci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cpoolci.queueFamilyIndex = qf;
    check(vkCreateCommandPool(device_, &cpoolci, nullptr, &command_pool_), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo cbai{};
    cbai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cbai.commandPool = command_pool_;
    cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbai.commandBufferCount = 1;
    check(vkAllocateCommandBuffers(device_, &cbai, &commands_), "vkAllocateCommandBuffers");
    VkFenceCreateInfo fci{};
    // Created unsignalled, as a fence must be when it is handed to vkQueueSubmit.
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    check(vkCreateFence(device_, &fci, nullptr, &fence_), "vkCreateFence");
  }

  // Waits for the device first, since objects in use may not be destroyed. Then the device's
  // children go before the device, and the device before the instance. The command buffer and the
  // descriptor set are freed with their pools.
  ~BareVulkan() {
    vkDeviceWaitIdle(device_);
    vkDestroyFence(device_, fence_, nullptr);
    vkDestroyCommandPool(device_, command_pool_, nullptr);
    vkDestroyDescriptorPool(device_, pool_, nullptr);
    for (int i = 0; i < 3; ++i) {
      vkDestroyBuffer(device_, buffers_[i], nullptr);
      vkFreeMemory(device_, memory_[i], nullptr);
    }
    vkDestroyPipeline(device_, pipeline_, nullptr);
    vkDestroyPipelineLayout(device_, layout_, nullptr);
    vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
    vkDestroyShaderModule(device_, shader_, nullptr);
    vkDestroyDevice(device_, nullptr);
    vkDestroyInstance(instance_, nullptr);
  }

  const std::string& name() const { return name_; }

  // Runs one batch from recording to result and returns only when the device has finished. There
  // is one command buffer, one fence and one set of buffers, so calls must not overlap.
  gpu::Output run(const gpu::Params& p) {
    vkResetCommandBuffer(commands_, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands_, &begin);
    // The parameters are copied into the command buffer while recording, so p need not outlive the
    // call. Vulkan limits such an update to 65,536 bytes, in multiples of 4.
    vkCmdUpdateBuffer(commands_, buffers_[0], 0, sizeof p, &p);
    // Sets each output word to the largest 32-bit value, so that a batch starts from the same
    // state and cannot show results left by the one before.
    vkCmdFillBuffer(commands_, buffers_[1], 0, sizeof(gpu::Output), 0xFFFFFFFFu);
    // The kernel reads the parameters just written and both reads and writes the output just
    // filled, so both kinds of shader access must wait for the transfers.
    barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    vkCmdBindPipeline(commands_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
    vkCmdBindDescriptorSets(commands_, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set_, 0, nullptr);
    vkCmdDispatch(commands_, gpu::kWorkgroups, 1, 1);
    // Without this the copy could read the output before the kernel's writes have reached it.
    barrier(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_READ_BIT);
    const VkBufferCopy copy{0, 0, sizeof(gpu::Output)};
    vkCmdCopyBuffer(commands_, buffers_[1], buffers_[2], 1, &copy);
    // The fence tells the host that the work is done, but it takes this barrier to make the copied
    // bytes visible to host reads.
    barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_ACCESS_HOST_READ_BIT);
    vkEndCommandBuffer(commands_);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands_;
    check(vkQueueSubmit(queue_, 1, &submit, fence_), "vkQueueSubmit");
    // No practical time limit: a batch may be slow on a software device, and the commands and
    // buffers cannot be reused while it runs.
    check(vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    // The wait leaves the fence signalled; the next submit needs it unsignalled.
    vkResetFences(device_, 1, &fence_);
    gpu::Output out;
    std::memcpy(&out, readback_, sizeof out);
    return out;
  }

 private:
  // A global memory barrier, so it covers each of the three buffers without naming them. It is
  // recorded into the open command buffer and takes effect at that point in the order.
  void barrier(VkPipelineStageFlags from, VkAccessFlags written, VkPipelineStageFlags to, VkAccessFlags read) {
    VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, written, read};
    vkCmdPipelineBarrier(commands_, from, to, 0, 1, &b, 0, nullptr, 0, nullptr);
  }

  VkInstance instance_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  std::string name_;
  VkShaderModule shader_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  // Index 0 holds the parameters, 1 the kernel's output, 2 the host's copy of it; memory_ follows
  // the same order.
  VkBuffer buffers_[3] = {};
  VkDeviceMemory memory_[3] = {};
  // Points into memory_[2] and is valid until that is freed.
  const void* readback_ = nullptr;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
};

// Counters: hps and ref_hps (the medians of the two sides' hashes per second), per_bare_harness.
void BM_VulkanBackEndVsBareHarness(benchmark::State& state) {
  const auto devices = gpu::vulkan_devices();
  auto backend = gpu::open_gpu_backend(*devices, true);
  // Asked with the same list and flag as the back end above. The harness applies this index to a
  // listing from its own instance, so it depends on the loader giving the same order there.
  const auto chosen = gpu::choose_device(devices->devices(), true);
  if (!backend || !chosen) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  gpu::GpuContext ctx(std::move(backend));
  // Held by pointer so that it can be made inside the try: a constructor that throws becomes a
  // skipped benchmark with its message, not an aborted run.
  std::unique_ptr<BareVulkan> bare;
  try {
    bare = std::make_unique<BareVulkan>(static_cast<std::uint32_t>(*chosen));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const gpu::Params p = batch_params(0);
  std::array<std::uint8_t, 32> zero{};
  std::uint32_t base = 0;
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.take(
        [&] {
          gpu::BatchOutcome out;
          const double ms =
              bench_support::millis_of([&] { out = gpu::dispatch(ctx, p.midstate, p.tail, zero, base, kIters); });
          benchmark::DoNotOptimize(out.best);
          // Rates rather than times, so higher is better and a ratio below 1 means the back end is
          // slower. 2,000,000 hashes in 50 ms give 40,000,000 per second.
          return static_cast<double>(out.hashes) * 1000 / ms;
        },
        [&] {
          gpu::Output out;
          const double ms = bench_support::millis_of([&] { out = bare->run(batch_params(base)); });
          benchmark::DoNotOptimize(out.best);
          // The harness has no early stop, so its hash count is fixed by the geometry. The product
          // is taken in 64 bits so that it cannot overflow 32.
          return static_cast<double>(std::uint64_t{kIters} * gpu::kGpuCount) * 1000 / ms;
        });
    // Moved on only after both sides have run, so a pair hashes the same nonces. The sum wraps as
    // unsigned arithmetic does: it is 0xFFFF0000 after 16 rounds and 0x0FFEF000 after 17.
    base += 0x0FFFF000u;
  }
  pairs.report(state, "hps", "per_bare_harness");
  // Both device names are shown, so a run in which the two sides used different devices can be
  // spotted.
  state.SetLabel(ctx.name() + " / " + bare->name());
}
// Real time, because the harness's thread spends the batch waiting on a fence, which its CPU time
// would hardly show.
BENCHMARK(BM_VulkanBackEndVsBareHarness)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// For comparison: the back end a machine without a usable GPU mines on.
void BM_CpuBackEndBatch(benchmark::State& state) {
  gpu::GpuContext ctx(gpu::CpuBackend::calibrated());
  const gpu::Params p = batch_params(0);
  std::array<std::uint8_t, 32> zero{};
  std::uint32_t base = 0;
  std::uint64_t hashes = 0;
  for (auto _ : state) {
    // Uses 16 iterations where the Vulkan pair uses kIters, so the time per batch is not
    // comparable with theirs; the hash rate is.
    const gpu::BatchOutcome out = gpu::dispatch(ctx, p.midstate, p.tail, zero, base, 16);
    benchmark::DoNotOptimize(out.best);
    // Adds up what the back end says it hashed instead of assuming a batch size.
    hashes += out.hashes;
    // Moves on by the hashes done, cut to 32 bits, so the base wraps round on a long run.
    base += static_cast<std::uint32_t>(out.hashes);
  }
  // Reported as items per second, which here means hashes per second, the figure to set beside
  // hps.
  state.SetItemsProcessed(static_cast<std::int64_t>(hashes));
  state.SetLabel(ctx.name());
}
BENCHMARK(BM_CpuBackEndBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
