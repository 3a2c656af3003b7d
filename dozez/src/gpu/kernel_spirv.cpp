// The kernel's SPIR-V, generated from gpu/kernel.comp by glslangValidator at build time.
#include <cstdint>

#include "gpu/kernel.hpp"
#include "gpu/kernel_spv.h"

namespace dozez::gpu {

std::span<const std::uint32_t> kernel_spirv() { return kKernelSpirv; }

}  // namespace dozez::gpu
