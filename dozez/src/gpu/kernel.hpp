#pragma once
// The nonce-search kernel's interface: its WGSL source, the host records that match its two
// buffers, and the batch geometry. One invocation tries `iters` nonces of one block header by
// double SHA-256, continuing from the header's midstate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dozez::gpu {

inline constexpr std::uint32_t kWorkgroupSize = 256;
inline constexpr std::uint32_t kWorkgroups = 65'535;
// Invocations of one GPU dispatch; each takes every `count`-th nonce of the batch.
inline constexpr std::uint32_t kGpuCount = kWorkgroups * kWorkgroupSize;  // 16,776,960
static_assert(kGpuCount == 0xFFFF00);

// Binding 0, read-only storage: 88 bytes, every field a little-endian 32-bit word.
struct Params {
  std::array<std::uint32_t, 8> midstate{};  // SHA-256 state after the header's first 64 bytes
  std::array<std::uint32_t, 3> tail{};      // header words 16..18 (Merkle root end, time, bits)
  std::array<std::uint32_t, 8> tgt{};       // target as big-endian words, word 0 most significant
  std::uint32_t base_nonce = 0;             // first nonce of the batch
  std::uint32_t count = 0;                  // invocations per iteration
  std::uint32_t iters = 0;                  // nonces tried by each invocation
};
static_assert(sizeof(Params) == 88);
static_assert(offsetof(Params, tail) == 32);
static_assert(offsetof(Params, tgt) == 44);
static_assert(offsetof(Params, base_nonce) == 76);
static_assert(offsetof(Params, count) == 80);
static_assert(offsetof(Params, iters) == 84);

inline constexpr std::uint32_t kNone = 0xFFFF'FFFF;

// Binding 1, read-write storage: three words, each lowered by atomic minimum. All start at kNone.
struct Output {
  std::uint32_t found = kNone;  // lowest nonce whose hash met the target
  std::uint32_t best = kNone;   // smallest first display word of any hash
  std::uint32_t best2 = kNone;  // smallest second display word among hashes whose first is zero
};
static_assert(sizeof(Output) == 12);

// Lowers `into` by every word of `from`, as the kernel's atomic minimums would.
inline void merge(Output& into, const Output& from) {
  if (from.found < into.found) into.found = from.found;
  if (from.best < into.best) into.best = from.best;
  if (from.best2 < into.best2) into.best2 = from.best2;
}

// The kernel's WGSL source: entry point "main", workgroup size 256, group 0 with the two
// bindings above.
extern const std::string_view KERNEL_WGSL;

// The same kernel for Vulkan: a GLSL port (gpu/kernel.comp) compiled to SPIR-V at build time.
std::span<const std::uint32_t> kernel_spirv();

// A small batch whose outcome is known, which a kernel must give before it is trusted: the
// Bitcoin genesis header over 256 nonces around its own (in the last lane of every vector
// width), one iteration, with the genesis block's own hash as the target, so that it is met by
// equality alone and every word of the comparison counts.
Params known_answer_batch();
// Whether `out` is that batch's outcome: the genesis nonce found, best 0, best2 0x0019d668.
bool is_known_answer(const Output& out);

// The 32-byte big-endian target as the kernel's `tgt` words.
std::array<std::uint32_t, 8> target_words(const std::array<std::uint8_t, 32>& target);

}  // namespace dozez::gpu
