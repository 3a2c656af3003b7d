/*
 * Runs the nonce-search kernel as a Vulkan compute shader and finds the devices it can run on. A
 * DeviceSource lists the devices and opens one as a VulkanBackend, whose constructor builds the
 * device, pipeline and buffers once for all its batches. run_until cuts a batch into pieces with
 * next_dispatch, has dispatch_once record, submit and await each, and merges their output words.
 * The time a piece took sizes the next, and the stop word is asked between pieces. Failures while
 * creating become error text in open(); those of a batch go through fail().
 */
#include "gpu/vulkan_backend.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gpu/device_listing.hpp"
#include "gpu/miner.hpp"
#include "gpu/vulkan_instance.hpp"
#include "runtime/console.hpp"

namespace dozez::gpu {

namespace {

using vulkan::Instance;
using vulkan::result_text;

// A failed step of creating the back end; its text is what open() reports.
struct CreateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// For the steps of creation only: the throw unwinds to the constructor, which takes down what was
// made so far. Calls made during a batch use fail() instead, which also prints and notes a lost
// device.
void check_create(VkResult r, const char* call) {
  if (r != VK_SUCCESS) throw CreateError(std::string(call) + " failed: " + result_text(r));
}

// A buffer with an allocation of its own. The flags are those of the memory type actually chosen,
// which can lack a preferred one; dispatch_once reads them to learn whether the readback memory is
// coherent.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkMemoryPropertyFlags flags = 0;
};

// A memory type of `bits` with every `required` flag, the one with the most `preferred` ones.
std::optional<std::uint32_t> memory_type(const VkPhysicalDeviceMemoryProperties& props, std::uint32_t bits,
                                         VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
  std::optional<std::uint32_t> chosen;
  // Starting below zero lets a type with none of the preferred flags, score 0, still be chosen.
  // Only a higher score replaces it, so the lowest index wins a tie. For the readback buffer, a
  // host-visible type that is coherent scores 1 and one that is also cached scores 2.
  int chosen_score = -1;
  for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i) {
    const VkMemoryPropertyFlags flags = props.memoryTypes[i].propertyFlags;
    // Bit i of the mask stands for memory type i, as Vulkan reports it in memoryTypeBits.
    if ((bits & (1u << i)) == 0 || (flags & required) != required) continue;
    const int score = std::popcount(flags & preferred);
    if (score > chosen_score) {
      chosen = i;
      chosen_score = score;
    }
  }
  return chosen;
}

// One device with one command buffer, one fence and one set of buffers, so only one batch may run
// at a time; GpuContext's mutex sees to that for its callers.
class VulkanBackend final : public KernelBackend {
 public:
  VulkanBackend(std::shared_ptr<const Instance> instance, VkPhysicalDevice physical, std::uint32_t count)
      : instance_(std::move(instance)), physical_(physical), count_(count) {
    // A constructor that throws never gets its destructor run, so the objects made before the
    // failure are released here.
    try {
      create();
    } catch (...) {
      destroy();
      throw;
    }
  }
  ~VulkanBackend() override { destroy(); }
  VulkanBackend(const VulkanBackend&) = delete;
  VulkanBackend& operator=(const VulkanBackend&) = delete;

  std::string name() const override { return name_; }
  bool is_gpu() const override { return true; }
  std::uint32_t count() const override { return count_; }
  Output run(const Params& params) override { return run_until(params, {}).out; }
  // The batch in dispatches sized by next_dispatch from the last one's rate; `stop` is asked
  // before each.
  BatchRun run_until(const Params& params, const StopWord& stop) override;

 private:
  void create();
  void destroy();
  // Creates `slot`'s buffer and memory; what was made stays in `slot` for destroy() on a failure.
  void make_buffer(Buffer& slot, VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
                   VkMemoryPropertyFlags preferred, const char* label);
  void name(VkObjectType type, std::uint64_t handle, const char* label) const {
    instance_->name_object(device_, type, handle, label);
  }
  // A failed call of a batch: printed, the device marked lost when it is, and thrown.
  [[noreturn]] void fail(VkResult r, const char* call);
  void record(const Params& params);
  // One dispatch of `params` to completion; its output words.
  Output dispatch_once(const Params& params);

  // Held so that the instance outlives the device made from it: destroy() runs in the destructor's
  // body, before this member lets go.
  std::shared_ptr<const Instance> instance_;
  vulkan::DeviceFunctions vk_;  // the device's entry points, once it exists
  VkPhysicalDevice physical_;
  std::uint32_t count_;
  std::string name_;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkShaderModule shader_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  Buffer params_;
  Buffer out_;
  Buffer readback_;
  const std::uint32_t* mapped_ = nullptr;  // "readback", mapped for the back end's life
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  std::optional<std::string> lost_;  // the text of the device loss, once it happened
  // Hashes per second of the last dispatch, which sizes the next; 0 before the first.
  double rate_ = 0;
};

void VulkanBackend::create() {
  // The upper bound is 65,535 workgroups of 256 invocations, and 65,535 is the workgroup count per
  // dimension that every Vulkan device must support.
  if (count_ == 0 || count_ > kGpuCount) throw CreateError("invocations per iteration must be 1 to 16,776,960");
  name_ = instance_->describe(physical_).name;
  const auto family = instance_->compute_queue_family(physical_);
  if (!family) throw CreateError("no compute queue");

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = *family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  check_create(instance_->fn().vkCreateDevice(physical_, &device_info, nullptr, &device_), "vkCreateDevice");
  if (auto missing = vk_.load(instance_->fn(), device_)) {
    // Nothing else was made through the table: the device alone goes, when it can.
    if (vk_.vkDestroyDevice != nullptr) vk_.vkDestroyDevice(device_, nullptr);
    // Back to null so that the destroy() called by the constructor returns at once; it would
    // otherwise call through a table with gaps in it.
    device_ = VK_NULL_HANDLE;
    throw CreateError("the Vulkan device has no " + *missing);
  }
  name(VK_OBJECT_TYPE_DEVICE, reinterpret_cast<std::uint64_t>(device_), "vesks-miner");
  vk_.vkGetDeviceQueue(device_, *family, 0, &queue_);
  name(VK_OBJECT_TYPE_QUEUE, reinterpret_cast<std::uint64_t>(queue_), "vesks-miner");

  const std::span<const std::uint32_t> spirv = kernel_spirv();
  VkShaderModuleCreateInfo shader_info{};
  shader_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  shader_info.codeSize = spirv.size_bytes();
  shader_info.pCode = spirv.data();
  check_create(vk_.vkCreateShaderModule(device_, &shader_info, nullptr, &shader_), "vkCreateShaderModule");
  name(VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<std::uint64_t>(shader_), "sha256d");

  // Binding 0 "params" (read-only in the kernel) and binding 1 "out", both storage buffers.
  std::array<VkDescriptorSetLayoutBinding, 2> bindings{};
  for (std::uint32_t i = 0; i < bindings.size(); ++i) {
    bindings[i].binding = i;
    bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo set_layout_info{};
  set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_layout_info.bindingCount = bindings.size();
  set_layout_info.pBindings = bindings.data();
  check_create(vk_.vkCreateDescriptorSetLayout(device_, &set_layout_info, nullptr, &set_layout_),
               "vkCreateDescriptorSetLayout");
  name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, reinterpret_cast<std::uint64_t>(set_layout_), "vesks-miner-bgl");

  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout_;
  check_create(vk_.vkCreatePipelineLayout(device_, &layout_info, nullptr, &pipeline_layout_), "vkCreatePipelineLayout");

  VkComputePipelineCreateInfo pipeline_info{};
  pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline_info.stage.module = shader_;
  pipeline_info.stage.pName = "main";
  pipeline_info.layout = pipeline_layout_;
  check_create(vk_.vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline_),
               "vkCreateComputePipelines");
  name(VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<std::uint64_t>(pipeline_), "vesks-miner-pipeline");

  // The CPU never maps this buffer or "out": both are written and read by commands and the shader
  // alone. No memory flag is therefore required, and device-local memory is merely preferred.
  make_buffer(params_, sizeof(Params), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, 0,
              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, "params");
  make_buffer(out_, sizeof(Output),
              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0,
              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, "out");
  // The only buffer the CPU reads, so host-visible memory is a must. Coherent memory spares an
  // invalidate after each dispatch, and cached memory makes the CPU's reads quicker.
  make_buffer(readback_, sizeof(Output), VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
              VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, "readback");
  void* mapped = nullptr;
  check_create(vk_.vkMapMemory(device_, readback_.memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory");
  mapped_ = static_cast<const std::uint32_t*>(mapped);

  // Room for exactly the one set allocated below, with its two storage buffers.
  VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
  VkDescriptorPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &pool_size;
  check_create(vk_.vkCreateDescriptorPool(device_, &pool_info, nullptr, &descriptor_pool_), "vkCreateDescriptorPool");
  VkDescriptorSetAllocateInfo set_info{};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = descriptor_pool_;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &set_layout_;
  check_create(vk_.vkAllocateDescriptorSets(device_, &set_info, &set_), "vkAllocateDescriptorSets");
  // Each buffer bound whole.
  const std::array<VkDescriptorBufferInfo, 2> buffers{{{params_.buffer, 0, VK_WHOLE_SIZE},
                                                       {out_.buffer, 0, VK_WHOLE_SIZE}}};
  std::array<VkWriteDescriptorSet, 2> writes{};
  for (std::uint32_t i = 0; i < writes.size(); ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = set_;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &buffers[i];
  }
  // Written once, since the buffers stay the same for the back end's life; record() only has to
  // bind the set.
  vk_.vkUpdateDescriptorSets(device_, writes.size(), writes.data(), 0, nullptr);

  VkCommandPoolCreateInfo command_pool_info{};
  command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // record() resets the one command buffer by itself before each dispatch, which Vulkan allows
  // only for a pool created with this flag.
  command_pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  command_pool_info.queueFamilyIndex = *family;
  check_create(vk_.vkCreateCommandPool(device_, &command_pool_info, nullptr, &command_pool_), "vkCreateCommandPool");
  VkCommandBufferAllocateInfo command_info{};
  command_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  command_info.commandPool = command_pool_;
  command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  command_info.commandBufferCount = 1;
  check_create(vk_.vkAllocateCommandBuffers(device_, &command_info, &commands_), "vkAllocateCommandBuffers");
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Created unsignalled, as the first submit needs it; dispatch_once resets it after each wait to
  // keep that so.
  check_create(vk_.vkCreateFence(device_, &fence_info, nullptr, &fence_), "vkCreateFence");
}

void VulkanBackend::make_buffer(Buffer& slot, VkDeviceSize size, VkBufferUsageFlags usage,
                                VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred, const char* label) {
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  check_create(vk_.vkCreateBuffer(device_, &info, nullptr, &slot.buffer), "vkCreateBuffer");
  name(VK_OBJECT_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(slot.buffer), label);

  VkMemoryRequirements needs{};
  // The size, alignment and usable memory types are the driver's to say and are known only once
  // the buffer exists. The size can be larger than the one asked for, so the allocation goes by
  // needs.size.
  vk_.vkGetBufferMemoryRequirements(device_, slot.buffer, &needs);
  VkPhysicalDeviceMemoryProperties props{};
  instance_->fn().vkGetPhysicalDeviceMemoryProperties(physical_, &props);
  const auto type = memory_type(props, needs.memoryTypeBits, required, preferred);
  if (!type) throw CreateError(std::string("no memory type for the buffer \"") + label + "\"");
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = needs.size;
  alloc.memoryTypeIndex = *type;
  check_create(vk_.vkAllocateMemory(device_, &alloc, nullptr, &slot.memory), "vkAllocateMemory");
  slot.flags = props.memoryTypes[*type].propertyFlags;
  // Offset 0 meets any alignment, because each buffer has its allocation to itself.
  check_create(vk_.vkBindBufferMemory(device_, slot.buffer, slot.memory, 0), "vkBindBufferMemory");
}

// Also takes down a back end that was only partly created, hence the null check on each handle.
// The children go before the device, which Vulkan requires.
void VulkanBackend::destroy() {
  if (device_ == VK_NULL_HANDLE) return;
  // Nothing may be in flight when its objects go; a lost device answers at once.
  (void)vk_.vkDeviceWaitIdle(device_);
  if (fence_ != VK_NULL_HANDLE) vk_.vkDestroyFence(device_, fence_, nullptr);
  // This frees the command buffer too, as the descriptor pool's end below frees its set, so
  // neither has a call of its own.
  if (command_pool_ != VK_NULL_HANDLE) vk_.vkDestroyCommandPool(device_, command_pool_, nullptr);
  if (descriptor_pool_ != VK_NULL_HANDLE) vk_.vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
  for (Buffer* b : {&params_, &out_, &readback_}) {
    if (b->buffer != VK_NULL_HANDLE) vk_.vkDestroyBuffer(device_, b->buffer, nullptr);
    if (b->memory != VK_NULL_HANDLE) vk_.vkFreeMemory(device_, b->memory, nullptr);  // unmaps "readback"
  }
  if (pipeline_ != VK_NULL_HANDLE) vk_.vkDestroyPipeline(device_, pipeline_, nullptr);
  if (pipeline_layout_ != VK_NULL_HANDLE) vk_.vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
  if (set_layout_ != VK_NULL_HANDLE) vk_.vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
  if (shader_ != VK_NULL_HANDLE) vk_.vkDestroyShaderModule(device_, shader_, nullptr);
  vk_.vkDestroyDevice(device_, nullptr);
  // Makes a second call do nothing.
  device_ = VK_NULL_HANDLE;
}

void VulkanBackend::fail(VkResult r, const char* call) {
  std::string text = std::string(call) + " failed: " + result_text(r);
  if (r == VK_ERROR_DEVICE_LOST) {
    text = "the GPU device was lost (" + text + "); mining on it needs a restart of the daemon";
    // Kept for good: run_until throws this text for each later batch before it touches the device.
    // Other failures leave it unset, so the next batch tries again.
    lost_ = text;
  }
  on_error(text);
  throw std::runtime_error(text);
}

// Records one whole dispatch: upload the parameters, clear the output, run the kernel, copy the
// result out. The barriers between the steps are needed because Vulkan may otherwise overlap
// commands of one buffer. The previous submission must have finished, which dispatch_once ensures
// by waiting on the fence.
void VulkanBackend::record(const Params& params) {
  if (const VkResult r = vk_.vkResetCommandBuffer(commands_, 0); r != VK_SUCCESS) fail(r, "vkResetCommandBuffer");
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (const VkResult r = vk_.vkBeginCommandBuffer(commands_, &begin); r != VK_SUCCESS) fail(r, "vkBeginCommandBuffer");

  // The bytes are copied into the command buffer while recording, so params need not live until
  // the GPU runs it.
  vk_.vkCmdUpdateBuffer(commands_, params_.buffer, 0, sizeof(Params), &params);
  // Sets each output word to kNone, so that nothing of the previous dispatch's result is left in
  // the buffer.
  vk_.vkCmdFillBuffer(commands_, out_.buffer, 0, sizeof(Output), kNone);
  const auto barrier = [&](VkPipelineStageFlags from, VkAccessFlags written, VkPipelineStageFlags to,
                           VkAccessFlags read) {
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = written;
    b.dstAccessMask = read;
    vk_.vkCmdPipelineBarrier(commands_, from, to, 0, 1, &b, 0, nullptr, 0, nullptr);
  };
  // Both transfers must be done and visible before the kernel starts. Write access is included
  // because the shader writes to the words that the fill has just set; without it the fill could
  // land on top of a result.
  barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
  vk_.vkCmdBindPipeline(commands_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
  vk_.vkCmdBindDescriptorSets(commands_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout_, 0, 1, &set_, 0, nullptr);
  // One invocation per `count`: 65,535 workgroups of 256 for the miner's batches.
  vk_.vkCmdDispatch(commands_, (params.count + kWorkgroupSize - 1) / kWorkgroupSize, 1, 1);
  // The copy must see the kernel's finished words, not the cleared ones.
  barrier(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_TRANSFER_READ_BIT);
  const VkBufferCopy copy{0, 0, sizeof(Output)};
  vk_.vkCmdCopyBuffer(commands_, out_.buffer, readback_.buffer, 1, &copy);
  // Makes the copied words available to the CPU. Waiting on the fence shows that the copy has
  // ended but does not by itself make its writes visible to host reads.
  barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
          VK_ACCESS_HOST_READ_BIT);
  if (const VkResult r = vk_.vkEndCommandBuffer(commands_); r != VK_SUCCESS) fail(r, "vkEndCommandBuffer");
}

// The returned hashes count only finished pieces, so after a stop they match the nonces that the
// merged output covers. A batch of zero iterations returns at once with none tried. A failed piece
// throws, and the results of the pieces before it are lost with it.
BatchRun VulkanBackend::run_until(const Params& params, const StopWord& stop) {
  if (lost_) throw std::runtime_error(*lost_);
  if (params.count == 0 || params.count > kGpuCount) {
    throw std::invalid_argument("a batch of 1 to 16,776,960 invocations per iteration");
  }
  BatchRun ran;
  // Widened before multiplying: at 16,776,960 invocations, 257 iterations already pass 2^32.
  const std::uint64_t total = std::uint64_t{params.count} * params.iters;
  while (ran.hashes < total) {
    // A dispatch already submitted runs to its end, so a stop waits for one piece at most.
    if (stop && stop()) break;
    const Params piece = next_dispatch(params, ran.hashes, rate_);
    const auto start = std::chrono::steady_clock::now();
    merge(ran.out, dispatch_once(piece));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t hashes = std::uint64_t{piece.count} * piece.iters;
    // The time covers recording, submitting and waiting as well as the kernel itself. The floor of
    // a microsecond avoids dividing by zero when the clock shows no progress. The rate outlives
    // the batch, so the next one starts with a fitting size.
    rate_ = static_cast<double>(hashes) / std::max(took, 1e-6);
    ran.hashes += hashes;
  }
  return ran;
}

Output VulkanBackend::dispatch_once(const Params& params) {
  record(params);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands_;
  if (const VkResult r = vk_.vkQueueSubmit(queue_, 1, &submit, fence_); r != VK_SUCCESS) fail(r, "vkQueueSubmit");
  // No time-out of our own: a GPU that hangs is reset by its driver, which then reports the
  // device lost here.
  if (const VkResult r = vk_.vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX); r != VK_SUCCESS) {
    fail(r, "vkWaitForFences");
  }
  // A fence must be unsignalled when it is submitted again.
  if (const VkResult r = vk_.vkResetFences(device_, 1, &fence_); r != VK_SUCCESS) fail(r, "vkResetFences");
  // Without coherent memory the CPU's cache may still hold the previous dispatch's words; the
  // invalidate makes the reads below fetch the new ones.
  if ((readback_.flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0) {
    const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, readback_.memory, 0, VK_WHOLE_SIZE};
    if (const VkResult r = vk_.vkInvalidateMappedMemoryRanges(device_, 1, &range); r != VK_SUCCESS) {
      fail(r, "vkInvalidateMappedMemoryRanges");
    }
  }
  // Returned by value, since the next dispatch overwrites the mapped memory.
  return Output{mapped_[0], mapped_[1], mapped_[2]};
}

// An instance of the process's loader; null when there is none (the loader missing or broken,
// which the console hears of, or no Vulkan driver at all: no GPU for the miner).
std::shared_ptr<Instance> new_instance() {
  auto loader = vulkan::process_loader();
  if (!loader) {
    console::failure("cannot load Vulkan (" + loader.error() + ") — the miner runs on the CPU");
    return nullptr;
  }
  auto made = Instance::create(std::move(*loader));
  return made ? std::move(*made) : nullptr;
}

// The machine's devices over an instance of the source's own.
class VulkanDevices final : public DeviceSource {
 public:
  explicit VulkanDevices(std::uint32_t count) : count_(count) {}

  std::vector<DeviceInfo> devices() override {
    // Made on the first listing and then reused; if making it failed, the next call tries again.
    if (!instance_) instance_ = new_instance();
    if (!instance_) return {};
    // Replaced on each listing, so an index given to open() refers to the latest devices() call.
    // Before the first such call there is no instance and open() refuses any index.
    physical_ = instance_->physical_devices();
    std::vector<DeviceInfo> out;
    out.reserve(physical_.size());
    for (VkPhysicalDevice d : physical_) out.push_back(instance_->describe(d));
    return out;
  }

  std::expected<std::unique_ptr<KernelBackend>, std::string> open(std::size_t index) override {
    if (!instance_ || index >= physical_.size()) return std::unexpected("no such device");
    try {
      // The back end shares the instance, so it may outlive this source.
      return std::make_unique<VulkanBackend>(instance_, physical_[index], count_);
    } catch (const CreateError& e) {
      return std::unexpected(e.what());
    }
  }

 private:
  std::uint32_t count_;
  std::shared_ptr<Instance> instance_;
  std::vector<VkPhysicalDevice> physical_;
};

// The process's own instance, made when the miner first opens a listed device and never destroyed:
// making it loads every driver and destroying it unloads them, calls that nothing ends halfway,
// which a switch-off would otherwise wait on again.
const std::expected<std::shared_ptr<Instance>, std::string>& process_instance() {
  // A local static is initialised once even when several threads arrive together. A failure is
  // kept as well, so later calls get the same error and make no new attempt.
  static const auto* const made = new std::expected<std::shared_ptr<Instance>, std::string>(
      []() -> std::expected<std::shared_ptr<Instance>, std::string> {
        auto loader = vulkan::process_loader();
        if (!loader) return std::unexpected("cannot load Vulkan (" + loader.error() + ")");
        auto instance = Instance::create(std::move(*loader));
        if (!instance) return std::unexpected(std::move(instance.error().text));
        return std::move(*instance);
      }());
  return *made;
}

// The devices the process's listing found (a child of the daemon's loaded the drivers, not the
// daemon); only the opening of one loads them here.
class ListedDevices final : public DeviceSource {
 public:
  explicit ListedDevices(StopWord stop) : stop_(std::move(stop)) {}

  std::vector<DeviceInfo> devices() override {
    auto listed = process_listing(stop_);
    // Without a listing the list is empty, and open() then refuses any index before it asks for
    // the process's instance.
    listed_ = listed ? std::move(listed->devices) : std::vector<DeviceInfo>{};
    return listed_;
  }

  std::expected<std::unique_ptr<KernelBackend>, std::string> open(std::size_t index) override {
    if (index >= listed_.size()) return std::unexpected("no such device");
    const auto& instance = process_instance();
    if (!instance) return std::unexpected(instance.error());
    // The same device here: the n-th of its name, as in the listing (two cards of one model share
    // their name; a device that came or went between the two listings moves the others).
    const std::string& name = listed_[index].name;
    // Counts the devices of this name ahead of the index. With the names A, B, A and index 2 that
    // gives 1, so the loop below passes over the first A and opens the second.
    const auto nth = std::count_if(listed_.begin(), listed_.begin() + static_cast<std::ptrdiff_t>(index),
                                   [&](const DeviceInfo& d) { return d.name == name; });
    std::ptrdiff_t seen = 0;
    for (VkPhysicalDevice d : (*instance)->physical_devices()) {
      // The order of the two tests matters: seen goes up only for a device of the right name, and
      // its value before the increment is what is compared.
      if ((*instance)->describe(d).name != name || seen++ != nth) continue;
      try {
        return std::make_unique<VulkanBackend>(*instance, d, kGpuCount);
      } catch (const CreateError& e) {
        return std::unexpected(e.what());
      }
    }
    return std::unexpected("the device is no longer there");
  }

 private:
  StopWord stop_;
  std::vector<DeviceInfo> listed_;
};

}  // namespace

// Sizes the next piece to take about `seconds` at the given rate. It needs `done` to be below
// count × iters, as run_until's loop keeps it, because the subtraction is unsigned and would wrap.
// The piece has either whole iterations at the batch's count or one iteration at a smaller count,
// and it never goes past the batch's end.
Params next_dispatch(const Params& batch, std::uint64_t done, double rate, double seconds) {
  const std::uint64_t left = std::uint64_t{batch.count} * batch.iters - done;
  // No rate is known before the first dispatch, so that one has a fixed size. The result is
  // compared with what is left while still a double, because converting one too large for 64 bits
  // to an integer is undefined.
  const double wanted = rate > 0 ? rate * seconds : double{kFirstDispatchNonces};
  // At least one workgroup, at most what is left.
  const std::uint64_t nonces =
      wanted >= static_cast<double>(left)
          ? left
          : std::min(left, std::max<std::uint64_t>(static_cast<std::uint64_t>(wanted), kWorkgroupSize));
  Params piece = batch;
  // For example, base 4,294,967,000 with 512 done gives 216.
  piece.base_nonce = static_cast<std::uint32_t>(batch.base_nonce + done);  // wraps past 2^32 by design
  if (nonces >= batch.count) {
    // Rounded down to whole iterations: with 40,000,000 nonces wanted and a count of 16,776,960
    // this gives 2 iterations, or 33,553,920 nonces. The rest is left to later pieces.
    piece.iters = static_cast<std::uint32_t>(nonces / batch.count);
  } else {
    // Rounded down to full workgroups, so that no invocations are dispatched beyond the piece:
    // 1,000 nonces become 768, three groups of 256.
    const std::uint64_t whole_groups = std::max<std::uint64_t>(nonces / kWorkgroupSize * kWorkgroupSize, kWorkgroupSize);
    // The other two bounds matter when less than a full group remains or the batch's own count is
    // under one: with 100 nonces left the piece has a count of 100, not 256.
    piece.count = static_cast<std::uint32_t>(std::min({whole_groups, left, std::uint64_t{batch.count}}));
    piece.iters = 1;
  }
  return piece;
}

// Listing through this source loads the drivers into the calling process, and its back ends use
// the caller's count. The source made by process_vulkan_devices reads the process's listing
// instead and opens its devices with kGpuCount.
std::unique_ptr<DeviceSource> vulkan_devices(std::uint32_t count) { return std::make_unique<VulkanDevices>(count); }

std::unique_ptr<DeviceSource> process_vulkan_devices(StopWord stop) {
  return std::make_unique<ListedDevices>(std::move(stop));
}

}  // namespace dozez::gpu
