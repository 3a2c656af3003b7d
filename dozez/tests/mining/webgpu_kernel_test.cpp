// The shipped WGSL kernel compiled and run by a real WebGPU implementation (Dawn, through its
// Node bindings, on Mesa's software renderer: no GPU needed), batch for batch against the CPU
// kernel. scripts/install-deps installs the drivers and the bindings.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpu/kernel.hpp"
#include "kernel_support.hpp"
#include "mining/block.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using dozez::gpu::CpuImpl;
using dozez::gpu::kGpuCount;
using dozez::gpu::kNone;
using dozez::gpu::kWorkgroups;
using dozez::gpu::kWorkgroupSize;
using dozez::gpu::Output;
using dozez::gpu::Params;
using namespace dozez::gpu::test;

// dozez/tests/mining/webgpu, found from the tests' data folder beside it.
std::filesystem::path harness_dir() {
  return std::filesystem::path(DOZEZ_TEST_DATA).parent_path() / "mining" / "webgpu";
}

struct Batch {
  std::string what;
  Params params;
  std::uint32_t workgroups;  // enough for `count` invocations, or the miner's full dispatch
};

Batch batch(std::string what, const Params& p) {
  return {std::move(what), p, (p.count + kWorkgroupSize - 1) / kWorkgroupSize};
}

// The 22 words of Params in memory order, as the host writes them to "params".
std::vector<std::uint32_t> words_of(const Params& p) {
  std::vector<std::uint32_t> w(p.midstate.begin(), p.midstate.end());
  w.insert(w.end(), p.tail.begin(), p.tail.end());
  w.insert(w.end(), p.tgt.begin(), p.tgt.end());
  w.insert(w.end(), {p.base_nonce, p.count, p.iters});
  return w;
}

struct GpuRun {
  std::string adapter;
  std::vector<Output> results;
};

// Runs the batches through the harness, which sets up the device, pipeline and buffers as the
// daemon's GPU context does. Any failure of the harness fails the test with what it printed.
GpuRun run_on_webgpu(const std::vector<Batch>& batches) {
  namespace fs = std::filesystem;
  namespace platform = dozez::platform;
  GpuRun run;
  const fs::path dir = harness_dir();
  if (!fs::exists(dir / "node_modules" / "webgpu" / "package.json")) {
    ADD_FAILURE() << "the npm package webgpu is missing from " << dir << ": run scripts/install-deps";
    return run;
  }

  nlohmann::json request{{"wgsl", dozez::gpu::KERNEL_WGSL}, {"batches", nlohmann::json::array()}};
  for (const Batch& b : batches) {
    request["batches"].push_back({{"params", words_of(b.params)}, {"workgroups", b.workgroups}});
  }
  dozez::testing::TempDir tmp;
  dozez::testing::write_text(tmp / "request.json", request.dump());

  auto out = platform::FileHandle::open_append(tmp / "stdout");
  auto err = platform::FileHandle::open_append(tmp / "stderr");
  if (!out || !err) {
    ADD_FAILURE() << "cannot open the harness's output files";
    return run;
  }
  platform::SpawnOptions spawn;
  spawn.program = "node";
  spawn.args = {(dir / "run_kernel.mjs").string(), (tmp / "request.json").string()};
  spawn.out = platform::Stdio::to(std::move(*out));
  spawn.err = platform::Stdio::to(std::move(*err));
  auto child = platform::spawn(std::move(spawn));
  if (!child) {
    ADD_FAILURE() << "cannot start node: " << child.error();
    return run;
  }
  const auto status = child->wait_for(std::chrono::seconds(120));
  if (!status) {
    (void)child->kill();
    child->wait();
    ADD_FAILURE() << "the WebGPU harness took more than 120 s";
    return run;
  }

  const std::string printed = dozez::testing::read_text(tmp / "stdout");
  const auto reply = nlohmann::json::parse(printed, nullptr, false);
  if (!status->success() || reply.is_discarded() || reply.contains("error")) {
    ADD_FAILURE() << "the WebGPU harness failed (exit " << status->code.value_or(-1) << "): " << printed << "\n"
                  << dozez::testing::read_text(tmp / "stderr");
    return run;
  }
  const auto& adapter = reply["adapter"];
  run.adapter = adapter["backend"].get<std::string>() + ", " + adapter["device"].get<std::string>() + ", " +
                adapter["description"].get<std::string>();
  for (const auto& r : reply["results"]) {
    run.results.push_back(Output{r["found"].get<std::uint32_t>(), r["best"].get<std::uint32_t>(),
                                 r["best2"].get<std::uint32_t>()});
  }
  return run;
}

TEST(WebGpuKernel, CompilesAndRunsTwelveBatchesAsTheCpuKernelDoes) {
  std::mt19937 rng(2027);
  const std::array<std::uint32_t, 8> easy = {0x00ffffff, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  const std::array<std::uint32_t, 8> hard = {0x0000ffff, 0, 0, 0, 0, 0, 0, 0};
  const auto difficulty1 = dozez::gpu::target_words(dozez::mining::bits_to_target(0x1d00ffff));

  // The smallest hash of a small batch, exactly, and one below it: the target is met by equality
  // alone, then by nothing.
  const Header exact_header = random_header(rng);
  std::uint32_t exact_nonce = 0;
  auto exact_hash = display_words(with_nonce(exact_header, 0));
  for (std::uint32_t n = 1; n < 512; ++n) {
    const auto rr = display_words(with_nonce(exact_header, n));
    if (rr < exact_hash) {
      exact_hash = rr;
      exact_nonce = n;
    }
  }
  auto below_exact = exact_hash;
  for (int i = 7; i >= 0; --i) {
    if (below_exact[i]-- != 0) break;  // borrow from the next word up only past zero
  }

  std::vector<Batch> batches = {
      batch("genesis: its nonce, best 0 and best2 past 32 zero bits",
            params_for(genesis_header(), kGenesisNonce - 1'000, 256, 8, difficulty1)),
      batch("a few qualify, the count fills no whole workgroup", params_for(random_header(rng), 0, 1'000, 3, easy)),
      batch("none qualifies", params_for(random_header(rng), 12'345, 257, 5, hard)),
      batch("the nonces wrap past 2^32", params_for(random_header(rng), 0xFFFFFF00, 256, 3, easy)),
      batch("every nonce qualifies across the wrap", params_for(random_header(rng), 0xFFFFFF00, 256, 3, kAllFF)),
      batch("every nonce qualifies, no wrap", params_for(random_header(rng), 77, 333, 2, kAllFF)),
      batch("a lone nonce 0xFFFFFFFF", params_for(random_header(rng), 0xFFFFFFFF, 1, 1, kAllFF)),
      batch("a hash equal to the target", params_for(exact_header, 0, 512, 1, exact_hash)),
      batch("the target one below that hash", params_for(exact_header, 0, 512, 1, below_exact)),
      batch("sixteen iterations wrapping mid-batch", params_for(random_header(rng), 0xFFFF0000, 4'352, 16, easy)),
      batch("sixteen iterations of 4,099", params_for(random_header(rng), rng(), 4'099, 16, easy)),
  };
  // The miner's own dispatch of 65,535 workgroups: the invocations past `count` must do nothing.
  Batch full = batch("the full dispatch over a small count", params_for(random_header(rng), rng(), 2'048, 2, easy));
  full.workgroups = kWorkgroups;
  batches.push_back(full);
  ASSERT_EQ(batches.size(), 12u);
  ASSERT_EQ(std::uint64_t{kWorkgroups} * kWorkgroupSize, kGpuCount);

  const auto started = std::chrono::steady_clock::now();
  const GpuRun gpu = run_on_webgpu(batches);
  ASSERT_EQ(gpu.results.size(), batches.size());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "[ webgpu   ] " << gpu.adapter << "; " << took.count() << " ms\n";

  for (std::size_t i = 0; i < batches.size(); ++i) {
    const Output expected = run(batches[i].params, CpuImpl::Portable);
    const Output& got = gpu.results[i];
    EXPECT_EQ(got.found, expected.found) << batches[i].what;
    EXPECT_EQ(got.best, expected.best) << batches[i].what;
    EXPECT_EQ(got.best2, expected.best2) << batches[i].what;
  }

  // What the batches were built to show, whatever the CPU kernel says.
  EXPECT_EQ(gpu.results[0].found, kGenesisNonce);
  EXPECT_EQ(gpu.results[0].best, 0u);
  EXPECT_EQ(gpu.results[0].best2, 0x0019d668u);
  EXPECT_EQ(gpu.results[2].found, kNone);
  EXPECT_EQ(gpu.results[4].found, 0u);
  EXPECT_EQ(gpu.results[5].found, 77u);
  EXPECT_EQ(gpu.results[6].found, kNone);
  EXPECT_EQ(gpu.results[7].found, exact_nonce);
  EXPECT_EQ(gpu.results[8].found, kNone);
}

}  // namespace
