// GPU telemetry read from a stand-in management library loaded by path, and the engines' own
// memory readings.
#include <gtest/gtest.h>

#include <string>

#include "fakes/http_server.hpp"
#include "fakes/run_for.hpp"
#include "platform/shared_library.hpp"
#include "runtime/runtime.hpp"
#include "vram/engine_readings.hpp"
#include "vram/gpu_stats.hpp"

namespace dozez::vram {
namespace {

// Keeps the stand-in loaded so that its script survives between the telemetry's own loads.
struct FakeNvml : ::testing::Test {
  // Declared first because the pointers below are looked up in it. If the library cannot be
  // opened, value() throws and the test fails before its body runs.
  platform::SharedLibrary lib = platform::SharedLibrary::open(DOZEZ_FAKE_NVML).value();
  void (*reset)() = lib.function<void (*)()>("fake_nvml_reset");
  void (*fail)(const char*) = lib.function<void (*)(const char*)>("fake_nvml_fail");
  // Lets a test check that a reading which initialised the library also shut it down.
  int (*shutdowns)() = lib.function<int (*)()>("fake_nvml_shutdowns");

  // The script is shared by all tests that use the loaded library, so each test starts by clearing
  // it.
  void SetUp() override { reset(); }
};

GpuStats full() {
  GpuStats s;
  s.available = true;
  s.name = "Fake GPU 4090";
  s.util_pct = 37;
  s.temp_c = 64;
  s.power_w = 215.5;
  s.fan_pct = 55;
  s.core_mhz = 2520;
  s.mem_mhz = 10501;
  s.pcie_rx_mbps = 1.234;
  s.pcie_tx_mbps = 0.567;
  s.vram_used_bytes = 3221225472ull;
  s.vram_total_bytes = 25769803776ull;
  return s;
}

TEST_F(FakeNvml, EveryFieldMappedAndShutDown) {
  EXPECT_EQ(gpu_stats(DOZEZ_FAKE_NVML), full());
  EXPECT_EQ(shutdowns(), 1);
  // The text fixes the names and the order of the keys, which follows the fields and is not
  // alphabetical.
  EXPECT_EQ(full().to_json().dump(),
            R"({"available":true,"name":"Fake GPU 4090","utilPct":37,"tempC":64,"powerW":215.5,"fanPct":55,)"
            R"("coreMhz":2520,"memMhz":10501,"pcieRxMbps":1.234,"pcieTxMbps":0.567,"vramUsedBytes":3221225472,)"
            R"("vramTotalBytes":25769803776})");
}

// One failing query must not spoil the rest of the reading. A query that feeds two fields, such as
// the clocks or the memory, clears both.
TEST_F(FakeNvml, FailedQueryZeroesOnlyItsFigures) {
  struct Case {
    const char* query;
    void (*clear)(GpuStats&);
  };
  const Case cases[] = {
      {"nvmlDeviceGetFanSpeed_v2", [](GpuStats& s) { s.fan_pct = 0; }},
      {"nvmlDeviceGetName", [](GpuStats& s) { s.name.clear(); }},
      {"nvmlDeviceGetClockInfo", [](GpuStats& s) { s.core_mhz = s.mem_mhz = 0; }},
      {"nvmlDeviceGetMemoryInfo", [](GpuStats& s) { s.vram_used_bytes = s.vram_total_bytes = 0; }},
  };
  for (const auto& c : cases) {
    // There is no reset inside the loop, while want starts from full figures each time. The
    // comparison thus needs each call to replace the failure set before it.
    fail(c.query);
    GpuStats want = full();
    c.clear(want);
    EXPECT_EQ(gpu_stats(DOZEZ_FAKE_NVML), want) << c.query;
  }
}

// Without a GPU the library was still initialised, so it must be shut down once. The reset in
// between brings the GPU back, which leaves the failed initialisation as the sole cause of the
// second result.
TEST_F(FakeNvml, NoGpuOrNoInitIsUnavailable) {
  lib.function<void (*)()>("fake_nvml_no_gpu")();
  EXPECT_EQ(gpu_stats(DOZEZ_FAKE_NVML), GpuStats{});
  EXPECT_EQ(shutdowns(), 1);
  reset();
  lib.function<void (*)()>("fake_nvml_fail_init")();
  EXPECT_EQ(gpu_stats(DOZEZ_FAKE_NVML), GpuStats{});
}

// A library that cannot be loaded gives the default reading and no error, and its name is an empty
// string in the JSON.
TEST(GpuStats, NoLibraryIsUnavailable) {
  EXPECT_EQ(gpu_stats("/no/such/libnvidia-ml.so.1"), GpuStats{});
  const GpuStats none = gpu_stats("/no/such/libnvidia-ml.so.1");
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.to_json()["name"], "");
  EXPECT_EQ(std::string(kNvmlLibrary), "libnvidia-ml.so.1");
}

// Reserved memory is given in MiB, so 3221225472 / 1048576 = 3072, while allocated memory stays in
// bytes. The status matters for the second only: a 500 still yields the reserved figure. Negative
// numbers, strings, fractions and a repeated key give no value at all.
TEST(EngineReadings, ReservedAndAllocated) {
  runtime::Runtime rt{2};
  fakes::HttpServer peer;
  const std::string endpoint = "127.0.0.1:" + std::to_string(peer.port());
  struct Case {
    fakes::Reply reply;
    std::optional<std::uint64_t> reserved_mib;
    std::optional<std::uint64_t> allocated;
  };
  const Case cases[] = {
      {fakes::Reply::json(200, R"({"reserved_bytes":3221225472,"allocated_bytes":5})"), 3072, 5},
      {fakes::Reply::json(500, R"({"reserved_bytes":3221225472,"allocated_bytes":5})"), 3072, std::nullopt},
      {fakes::Reply::json(200, R"({"reserved_bytes":-1})"), std::nullopt, std::nullopt},
      {fakes::Reply::json(200, R"({"reserved_bytes":"3"})"), std::nullopt, std::nullopt},
      {fakes::Reply::json(200, R"({"allocated_bytes":5,"allocated_bytes":6})"), std::nullopt, std::nullopt},
      {fakes::Reply::json(200, R"({"allocated_bytes":1.5})"), std::nullopt, std::nullopt},
      {fakes::Reply::json(200, "nope"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Capturing c by reference is enough, as both requests finish within this pass and the next
    // pass installs a new handler.
    peer.on("/vram", [&c](const fakes::RecordedRequest&) { return c.reply; });
    EXPECT_EQ(fakes::run_for(rt, reserved_mib(endpoint)), c.reserved_mib) << c.reply.body;
    EXPECT_EQ(fakes::run_for(rt, allocated_bytes(endpoint)), c.allocated) << c.reply.body;
  }
}

}  // namespace
}  // namespace dozez::vram
