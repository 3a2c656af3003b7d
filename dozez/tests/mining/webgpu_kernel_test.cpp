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
#include "support/generous_wait.hpp"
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
GpuRun run_on_webgpu(const std::vector<KernelBatch>& batches) {
  namespace fs = std::filesystem;
  namespace platform = dozez::platform;
  GpuRun run;
  const fs::path dir = harness_dir();
  if (!fs::exists(dir / "node_modules" / "webgpu" / "package.json")) {
    ADD_FAILURE() << "the npm package webgpu is missing from " << dir << ": run scripts/install-deps";
    return run;
  }

  nlohmann::json request{{"wgsl", dozez::gpu::KERNEL_WGSL}, {"batches", nlohmann::json::array()}};
  for (const KernelBatch& b : batches) {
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
  const auto status = child->wait_for(dozez::testing::kGenerousWait);
  if (!status) {
    (void)child->kill();
    child->wait();
    ADD_FAILURE() << "the WebGPU harness took more than " << dozez::testing::kGenerousWait.count() << " s";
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

TEST(WebGpuKernel, CompilesAndRunsTheBatchTableAsTheCpuKernelDoes) {
  const std::vector<KernelBatch> batches = kernel_batches();
  ASSERT_EQ(std::uint64_t{kWorkgroups} * kWorkgroupSize, kGpuCount);

  const auto started = std::chrono::steady_clock::now();
  const GpuRun gpu = run_on_webgpu(batches);
  ASSERT_EQ(gpu.results.size(), batches.size());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "[ webgpu   ] " << gpu.adapter << "; " << took.count() << " ms\n";

  expect_as_cpu_kernel(batches, gpu.results);
}

}  // namespace
